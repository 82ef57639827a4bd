// Start-up of the real binary up to the connect: configuration failures, the broker override and a
// connect that fails. Nothing here needs a broker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/e2e/e2e_support.hpp"

namespace kestrix::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A configuration that points both brokers at a loopback port nobody listens on.
constexpr const char* unreachable_config = R"(
[broker]
broker_type = "dxtrade"
base_url = "http://127.0.0.1:9"
gateway_address = "127.0.0.1:9"
client_id = 7
)";

class CliStartupE2e : public ::testing::Test {
protected:
    TempHome home;
};

TEST_F(CliStartupE2e, ConfigurationErrorsEndWithStatus1) {
    std::string missing = home.config_path().string();
    RunResult r = home.run({"status"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error loading config: config error: Config file not found: " + missing +
                         ". Copy config.example.toml to " + missing + "\n");

    // --config is taken literally, and is checked before --broker.
    r = home.run({"-c", "~/nowhere.toml", "-b", "IBKR", "accounts"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error loading config: config error: Config file not found: ~/nowhere.toml. Copy "
                     "config.example.toml to ~/nowhere.toml\n");

    // A directory, broken TOML, an unknown broker type in the file: each a clear message, status 1.
    std::filesystem::create_directories(home.path() / "dir.toml");
    home.write_file("broken.toml", "[broker\nbase_url = 1\n");
    home.write_file("upper.toml", "[broker]\nbroker_type = \"IBKR\"\nbase_url = \"http://x\"\n");
    home.write_file("nonutf8.toml", "[broker]\nbase_url = \"\xff\xfe\"\n");
    for (const char* name : {"dir.toml", "broken.toml", "upper.toml", "nonutf8.toml"}) {
        std::string path = (home.path() / name).string();
        r = home.run({"--config", path, "status"});
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.out, "") << name;
        EXPECT_THAT(r.err, StartsWith("Error loading config: config error: ")) << name;
        EXPECT_THAT(r.err, HasSubstr(path)) << name;
        EXPECT_EQ(r.err.find("Connecting to"), std::string::npos) << name;
    }
}

TEST_F(CliStartupE2e, UnknownBrokerOverrideIsRejectedAfterTheConfigurationLoaded) {
    home.write_config(unreachable_config);
    for (const char* typed : {"IBKR", "DXtrade", "tws"}) {
        RunResult r = home.run({"--broker", typed, "status"});
        EXPECT_EQ(r.status, 1) << typed;
        EXPECT_EQ(r.out, "") << typed;
        EXPECT_EQ(r.err, std::string("Unknown broker type '") + typed + "' (expected: dxtrade, ibkr)\n");
    }
}

TEST_F(CliStartupE2e, ConnectFailureIsReportedAfterTheConnectingLine) {
    home.write_config(unreachable_config);
    struct Case {
        std::vector<std::string> args;
        const char* connecting;
    };
    const Case cases[] = {
        {{"status"}, "Connecting to http://127.0.0.1:9 (Dxtrade)...\n"},
        // The override picks the other connector; the line still shows the configured base_url.
        {{"-b", "ibkr", "positions"}, "Connecting to http://127.0.0.1:9 (Ibkr)...\n"},
        {{"-b", "dxtrade", "locate", "request", "XYZ", "0"}, "Connecting to http://127.0.0.1:9 (Dxtrade)...\n"},
    };
    for (const auto& c : cases) {
        RunResult r = home.run(c.args);
        EXPECT_EQ(r.status, 1) << c.connecting << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_THAT(r.err, StartsWith(c.connecting));
        EXPECT_THAT(r.err, HasSubstr("Connection failed: "));
        EXPECT_EQ(r.err.back(), '\n');
    }
}

// The DXtrade connector module, with libcurl, OpenSSL and libdbus that only it uses, is loaded on the first
// DXtrade use only: help, the version, usage errors and Interactive Brokers commands start without them.
TEST_F(CliStartupE2e, OnlyADxtradeUseLoadsTheConnectorModule) {
    home.write_config(unreachable_config);
    struct Case {
        std::vector<std::string> args;
        bool loads_module;
        bool loads_screen = false;  // the screen library: only the terminal program (tui) loads it
    };
    const Case cases[] = {
        {{"--version"}, false},
        {{"--help"}, false},
        {{"status", "--no-such-option"}, false},
        {{"-b", "ibkr", "positions"}, false},
        {{"-b", "ibkr", "doctor"}, false},
        {{"status"}, true},
        {{"doctor"}, true},
        // Without a terminal on standard input the terminal program stops before it connects.
        {{"-b", "ibkr", "tui"}, false, true},
    };
    for (const auto& c : cases) {
        const std::string name = ::testing::PrintToString(c.args);
        RunResult r = home.run(c.args, Env{.set = {{"LD_DEBUG", "files"}}, .unset = {}});
        ASSERT_FALSE(r.timed_out) << name;
        ASSERT_THAT(r.err, HasSubstr("file=")) << name << ": the loader reported nothing";
        auto loaded = [&](const std::string& library) {
            return r.err.find("file=" + library) != std::string::npos ||
                   r.err.find("/" + library) != std::string::npos;
        };
        for (const char* library : {"kestrix-dxtrade.so", "libcurl", "libssl", "libdbus"})
            EXPECT_EQ(loaded(library), c.loads_module) << name << ": " << library;
        EXPECT_EQ(loaded("libncursesw"), c.loads_screen) << name;
    }
}

}  // namespace
}  // namespace kestrix::e2e
