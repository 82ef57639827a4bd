// Start-up in process: configuration load, broker override, connect and dispatch, with connectors the
// test provides.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fstream>
#include <sstream>

#include "cli/app.hpp"
#include "tests/support/support.hpp"
#include "tests/unit/cli/fake_session.hpp"

namespace kestrix::cli {
namespace {

using ::testing::HasSubstr;

// Runs the front end with connectors that only take notes. Each test gets a new fixture, so the
// directory, both streams and the call record start empty; tests that loop clear what they compare
// again.
class CliStartup : public ::testing::Test {
protected:
    std::string write_config(const std::string& broker_type) {
        std::string path = dir.file("config.toml");
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the path is returned. A second call overwrites the same file.
        std::ofstream(path) << "[broker]\nbroker_type = \"" << broker_type
                            << "\"\nbase_url = \"https://trade.example.test\"\n";
        return path;
    }

    // Connectors that record which one was called with what, and answer with `answer`.
    Connectors recording(std::function<Result<BrokerConnection>()> answer) {
        // Builds one connector per name. The lambdas hold this and write to the fixture's members,
        // so they must not be called after the test has ended.
        auto make = [this, answer](const char* name) {
            return [this, answer, name](const Config& c) {
                called.push_back(name);
                seen_type = c.broker.broker_type;
                return answer();
            };
        };
        return {make("dxtrade"), make("ibkr")};
    }

    int run_cli(Cli cli, const Connectors& connectors) {
        return run(cli, {out, err}, connectors, Timings::defaults());
    }

    testsupport::TempDir dir;
    std::ostringstream out, err;
    std::vector<std::string> called;
    std::optional<BrokerType> seen_type;
};

// Lets a test get as far as connecting and stop there, with exit status 1 and without running a
// command.
Result<BrokerConnection> refused() { return fail(Error::login("bad password")); }

TEST_F(CliStartup, ConfigurationFailureComesFirst) {
    std::string missing = dir.file("missing.toml");
    // "IBKR" would be rejected as an override too, so seeing only the load error proves which
    // check comes first.
    int status = run_cli(Cli{missing, "IBKR", StatusArgs{}}, recording(refused));
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err.str(), "Error loading config: config error: Config file not found: " + missing +
                             ". Copy config.example.toml to " + missing + "\n");
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(called.empty());
}

TEST_F(CliStartup, UnknownBrokerOverrideIsRejectedAfterTheLoad) {
    // Names match exactly: other case and a trailing space are turned down, and an empty override
    // is not the same as none.
    for (const char* typed : {"IBKR", "Dxtrade", "", "ibkr "}) {
        err.str("");
        int status = run_cli(Cli{write_config("dxtrade"), typed, StatusArgs{}}, recording(refused));
        EXPECT_EQ(status, 1);
        EXPECT_EQ(err.str(), std::string("Unknown broker type '") + typed + "' (expected: dxtrade, ibkr)\n");
    }
    // Never cleared in the loop, so this covers all four attempts.
    EXPECT_TRUE(called.empty());
}

TEST_F(CliStartup, OverrideChoosesTheConnectorAndConnectingLineShowsTheConfiguredAddress) {
    struct Case {
        const char* file_type;
        std::optional<std::string> override_type;
        const char* connector;
        BrokerType type;
        const char* shown;
    };
    // In the last two cases the file and the override disagree, and the override decides both the
    // connector and the name shown.
    const Case cases[] = {
        {"dxtrade", std::nullopt, "dxtrade", BrokerType::Dxtrade, "Dxtrade"},
        {"ibkr", std::nullopt, "ibkr", BrokerType::Ibkr, "Ibkr"},
        {"dxtrade", "ibkr", "ibkr", BrokerType::Ibkr, "Ibkr"},
        {"ibkr", "dxtrade", "dxtrade", BrokerType::Dxtrade, "Dxtrade"},
    };
    for (const auto& c : cases) {
        err.str("");
        called.clear();
        int status = run_cli(Cli{write_config(c.file_type), c.override_type, StatusArgs{}}, recording(refused));
        EXPECT_EQ(status, 1);
        EXPECT_EQ(called, std::vector<std::string>{c.connector});
        // Checks the configuration handed to the connector, which must carry the overridden type
        // and not the file's.
        EXPECT_EQ(seen_type, c.type);
        EXPECT_EQ(err.str(), std::string("Connecting to https://trade.example.test (") + c.shown +
                                 ")...\nConnection failed: login failed: bad password\n");
    }
}

TEST_F(CliStartup, ConnectedSessionRunsTheCommand) {
    auto connected = [] {
        AppState state;
        Account a1{"A1", "DEMO", std::nullopt, std::nullopt, std::nullopt, true};
        state.apply(event::Accounts{{a1}, a1});
        return Result<BrokerConnection>(testing::make_session(std::move(state)));
    };
    // The connecting line goes to the error stream, so standard output holds just the report.
    EXPECT_EQ(run_cli(Cli{write_config("dxtrade"), std::nullopt, AccountsArgs{}}, recording(connected)), 0);
    EXPECT_EQ(out.str(), "=== Accounts ===\n  A1 (DEMO) - Paper  *\n");
    EXPECT_EQ(err.str(), "Connecting to https://trade.example.test (Dxtrade)...\n");
}

}  // namespace
}  // namespace kestrix::cli
