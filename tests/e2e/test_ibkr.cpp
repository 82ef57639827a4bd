// The real binary with `--broker ibkr` against the simulated TWS: the four reports and lookup from the demo
// scenario, the live-account refusal, no managed accounts, and TWS not running.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "tests/e2e/e2e_support.hpp"

namespace kestrix::e2e {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
namespace ts = kestrix::testsupport;

std::string config_for(const std::string& address, const std::string& extra_broker_keys = "") {
    return "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"http://127.0.0.1:9\"\ngateway_address = \"" + address +
           "\"\n" + extra_broker_keys + "\n[account]\nallow_live = false\n";
}

class IbkrE2e : public ::testing::Test {
protected:
    TempHome home;
};

TEST_F(IbkrE2e, ReportsAndLookupFromTheDemoScenario) {
    TwsSim sim(ts::source_path("sim/tws/demo.json"));
    home.write_config(config_for(sim.address()));

    RunResult r = home.run({"-b", "ibkr", "accounts"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "=== Accounts ===\n"
              "  DU1234567 (DU1234567) - Paper  *\n"
              "  DU7654321 (DU7654321) - Paper \n");
    EXPECT_THAT(r.err, HasSubstr("Connecting to http://127.0.0.1:9 (Ibkr)...\n"
                                 "[ibkr] connecting to " + sim.address() + " with client_id=2001\n"
                                 "[ibkr] connected successfully (server_version=178)\n"));

    r = home.run({"-b", "ibkr", "status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "=== Account Status ===\n"
              "Account:  DU1234567 (DU1234567)\n"
              "Type:     Paper\n"
              "Currency: USD\n"
              "\n"
              "--- Metrics ---\n"
              "Equity:            1010000.00\n"
              "Cash Balance:       512345.10\n"
              "Available Funds:    885000.86\n"
              "Open P&L:             1247.70\n"
              "Initial Margin:     125000.14\n"
              "\n"
              "Positions: 3\n"
              "Orders:    3\n");

    r = home.run({"-b", "ibkr", "positions"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("AAPL          100.0     15025.00       150.25\n"));
    EXPECT_THAT(r.out, HasSubstr("MSFT          -50.0     20505.00       410.10\n"));
    EXPECT_THAT(r.out, HasSubstr("SPY            12.5      7250.50       580.04\n"));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("TSLA")));  // size 0
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("NVDA")));  // the other account

    r = home.run({"-b", "ibkr", "orders"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("AAPL          BUY    LIMIT      0.0       0.00    WORKING\n"));
    EXPECT_THAT(r.out, HasSubstr("MSFT         SELL     STOP      0.0       0.00    PENDING\n"));
    EXPECT_THAT(r.out, HasSubstr("TSLA          BUY    TRAIL      0.0       0.00    WORKING\n"));

    r = home.run({"-b", "ibkr", "lookup", "aapl"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "=== AAPL ===\n"
              "Description: APPLE INC\n"
              "Type:        Stock\n"
              "Borrow:      --\n"
              "Price Incr:  0.01\n");
}

TEST_F(IbkrE2e, RefusedAccountsAndAMissingTws) {
    ts::TempDir dir;
    {
        std::ofstream(dir.file("live.json")) << R"({"managed_accounts": ["U1234567", "DU1234567"]})";
        TwsSim live(dir.file("live.json"));
        home.write_config(config_for(live.address(), "client_id = 7\n"));
        RunResult r = home.run({"-b", "ibkr", "status"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_THAT(r.err, EndsWith("Connection failed: live account guard: account U1234567 is not a paper account "
                                    "(paperMoney=Some(false)). Set allow_live = true to trade on live accounts.\n"));
    }
    {
        std::ofstream(dir.file("none.json")) << R"({"managed_accounts": []})";
        TwsSim none(dir.file("none.json"));
        home.write_config(config_for(none.address()));
        RunResult r = home.run({"-b", "ibkr", "accounts"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_THAT(r.err, EndsWith("Connection failed: config error: No managed accounts returned by TWS\n"));
    }
    ts::ReservedPort closed;
    std::string nowhere = closed.address();
    home.write_config(config_for(nowhere, "client_id = 7\n"));
    RunResult r = home.run({"-b", "ibkr", "positions"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("Connection failed: config error: Failed to connect to TWS/Gateway at " + nowhere +
                                 " (client_id=7): "));
    EXPECT_THAT(r.err, EndsWith(" \u2014 is TWS/Gateway running and accepting API connections?\n"));
}

}  // namespace
}  // namespace kestrix::e2e
