// Start-up of the real binary up to the connect: configuration failures, the broker override and a
// connect that fails. Nothing here needs a broker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "tests/e2e/e2e_support.hpp"

namespace kestrix::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The loader's lines (LD_DEBUG=files) of a run, each without its "PID:\t" prefix.
std::vector<std::string> loader_lines(const std::string& err) {
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        auto tab = line.find(":\t");
        if (tab != std::string::npos) lines.push_back(line.substr(tab + 2));
    }
    return lines;
}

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

// `--version` alone is answered before any initialiser runs, the program's own and libc's (the standard
// streams, the parser's validators): the loader reports the program's pre-initialiser and then nothing more.
// The line and the status are those of the parser's answer (tests/unit/cli/test_command_line.cpp); a failed
// write is tests/e2e/test_output.cpp's.
TEST_F(CliStartupE2e, VersionAloneIsAnsweredBeforeAnyInitialiser) {
    for (const char* flag : {"--version", "-V"}) {
        RunResult r = home.run({flag}, Env{.set = {{"LD_DEBUG", "files"}}, .unset = {}});
        EXPECT_EQ(r.status, 0) << flag;
        EXPECT_EQ(r.out, "kestrix-cli 0.9.341 (17f9e1d6)\n") << flag;
        std::vector<std::string> lines = loader_lines(r.err);
        auto preinit = std::find_if(lines.begin(), lines.end(),
                                    [](const std::string& l) { return l.starts_with("calling preinit: "); });
        ASSERT_NE(preinit, lines.end()) << flag << ": " << r.err;
        for (auto l = preinit + 1; l != lines.end(); ++l)
            EXPECT_FALSE(l->starts_with("calling init: ")) << flag << ": " << *l;
    }
    // With other words on the line the parser answers, after the initialisers.
    RunResult r = home.run({"-V", "status"}, Env{.set = {{"LD_DEBUG", "files"}}, .unset = {}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "kestrix-cli 0.9.341 (17f9e1d6)\n");
    EXPECT_THAT(r.err, HasSubstr("calling init: "));
}

// The release program (the sanitizer builds load their runtimes) carries the C++ runtime and the few libm
// functions it calls, so help, the version, usage errors and Interactive Brokers commands load libc alone.
// scripts/test names the program in KESTRIX_RELEASE_BIN.
TEST_F(CliStartupE2e, ReleaseProgramLoadsLibcAlone) {
    const char* release = std::getenv("KESTRIX_RELEASE_BIN");
    if (release == nullptr || !std::filesystem::exists(release))
        GTEST_SKIP() << "KESTRIX_RELEASE_BIN does not name the release program (scripts/test sets it)";
    home.write_config(unreachable_config);
    for (std::vector<std::string> args : {std::vector<std::string>{"--version"},
                                          {"--help"},
                                          {"status", "--no-such-option"},
                                          {"-b", "ibkr", "positions"}}) {
        const std::string name = ::testing::PrintToString(args);
        RunResult r = run_program(release, args, home.env(Env{.set = {{"LD_DEBUG", "files"}}, .unset = {}}));
        ASSERT_FALSE(r.timed_out) << name;
        std::vector<std::string> needed;
        for (const std::string& l : loader_lines(r.err))
            if (l.starts_with("file=") && l.find("needed by") != std::string::npos)
                needed.push_back(l.substr(5, l.find(' ') - 5));
        EXPECT_THAT(needed, ::testing::ElementsAre("libc.so.6")) << name << ": " << r.err;
    }
}

}  // namespace
}  // namespace kestrix::e2e
