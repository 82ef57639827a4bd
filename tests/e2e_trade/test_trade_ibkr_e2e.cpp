// buy, sell, cancel and close of the real binary with `--broker ibkr` against the simulated TWS (demo
// scenario: paper account DU1234567 holding 100 AAPL and -50 MSFT).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "tests/e2e/e2e_support.hpp"

namespace kestrix::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
namespace ts = kestrix::testsupport;

class IbkrTradeE2e : public ::testing::Test {
protected:
    void SetUp() override {
        sim_ = std::make_unique<ts::ChildProcess>(std::vector<std::string>{
            "/usr/bin/python3", ts::source_path("sim/tws/server.py"), "--scenario",
            ts::source_path("sim/tws/demo.json"), "--exit-on-stdin-eof"});
        int port = sim_->wait_for_port();
        home_.write_config("[broker]\nbroker_type = \"ibkr\"\nbase_url = \"http://127.0.0.1:9\"\n"
                           "gateway_address = \"127.0.0.1:" + std::to_string(port) + "\"\n\n[account]\n"
                           "id = \"DU1234567\"\nallow_live = false\n");
    }
    RunResult run(const std::vector<std::string>& args) {
        RunResult r = home_.run(args, {}, std::chrono::seconds(90));
        EXPECT_FALSE(r.timed_out);
        return r;
    }
    TempHome home_;
    std::unique_ptr<ts::ChildProcess> sim_;
};

TEST_F(IbkrTradeE2e, MarketOrderFillsAndLimitOrderIsCancelled) {
    auto buy = run({"buy", "aapl", "10", "--yes"});
    ASSERT_EQ(buy.status, 0) << buy.err;
    EXPECT_THAT(buy.err, HasSubstr("Order:   BUY 10 AAPL MARKET DAY\nAccount: DU1234567 (Paper)\n"));
    EXPECT_THAT(buy.out, MatchesRegex("Order [0-9]+ FILLED 10 @ 100\n"));

    auto limit = run({"sell", "AAPL", "5", "--limit", "250", "--yes"});
    ASSERT_EQ(limit.status, 0) << limit.err;
    EXPECT_THAT(limit.out, MatchesRegex("Order [0-9]+ accepted: WORKING\n"));
    std::string id = limit.out.substr(6, limit.out.find(' ', 6) - 6);
    auto cancel = run({"cancel", id, "--yes"});
    ASSERT_EQ(cancel.status, 0) << cancel.err;
    EXPECT_THAT(cancel.out, HasSubstr("Order " + id));
}

TEST_F(IbkrTradeE2e, CloseFromTheConnectSnapshot) {
    auto part = run({"close", "msft", "--quantity", "20", "--yes"});
    ASSERT_EQ(part.status, 0) << part.err;
    EXPECT_THAT(part.err, HasSubstr("Close:   BUY 20 MSFT MARKET (part of a position of 50)\n"));
    EXPECT_THAT(part.out, MatchesRegex("Order [0-9]+ FILLED 20 @ 100\n"));
    auto whole = run({"close", "aapl", "--yes"});
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_THAT(whole.err, HasSubstr("Close:   SELL 100 AAPL MARKET (all of a position of 100)\n"));
    EXPECT_THAT(whole.out, MatchesRegex("Order [0-9]+ FILLED 100 @ 100\n"));
    auto none = run({"close", "NVDA", "--yes"});  // held by the other account
    EXPECT_EQ(none.status, 1);
    EXPECT_THAT(none.err, HasSubstr("No open position in NVDA\n"));
}

TEST_F(IbkrTradeE2e, RefusalsBeforeAndAfterConnecting) {
    // Usage errors that need the broker type: exit 2, nothing connected.
    for (auto args : std::vector<std::vector<std::string>>{{"buy", "AAPL", "1.5", "--yes"},
                                                           {"sell", "AAPL", "1", "--tif", "fok", "--yes"},
                                                           {"close", "AAPL", "--quantity", "0.5", "--yes"}}) {
        auto r = run(args);
        EXPECT_EQ(r.status, 2) << args[1];
        EXPECT_THAT(r.err, Not(HasSubstr("Connecting to")));
    }
    // Stop orders stay refused by the connector.
    auto stop = run({"buy", "AAPL", "1", "--stop", "90", "--yes"});
    EXPECT_EQ(stop.status, 1);
    EXPECT_THAT(stop.err, HasSubstr("Unsupported order type: STOP_MARKET"));
}

}  // namespace
}  // namespace kestrix::e2e
