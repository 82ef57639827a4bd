// buy, sell, cancel, close, dry runs and quotes of the real binary with `--broker ibkr` against the simulated
// TWS (demo scenario: paper account DU1234567 holding 100 AAPL and -50 MSFT; live market data for AAPL and
// MSFT, delayed only for TSLA; orders in GME rejected).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_support.hpp"

namespace kestrix::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
namespace ts = kestrix::testsupport;

class IbkrTradeE2e : public ::testing::Test {
protected:
    RunResult run(const std::vector<std::string>& args) {
        RunResult r = home_.run(args, {}, std::chrono::seconds(90));
        EXPECT_FALSE(r.timed_out);
        return r;
    }
    std::vector<nlohmann::json> received(const std::string& name) const { return tws_.received(name); }
    TempHome home_;
    DemoTws tws_{home_};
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

TEST_F(IbkrTradeE2e, CloseSizedFromThePositionHeld) {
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
    // Stop orders too: the connector places market and limit orders only, so a stop must not be confirmed.
    for (auto args : std::vector<std::vector<std::string>>{{"buy", "AAPL", "1.5", "--yes"},
                                                           {"sell", "AAPL", "1", "--tif", "fok", "--yes"},
                                                           {"close", "AAPL", "--quantity", "0.5", "--yes"},
                                                           {"buy", "AAPL", "1", "--stop", "90", "--yes"},
                                                           {"sell", "AAPL", "1", "--stop", "90", "--limit", "89", "--yes"},
                                                           {"buy", "AAPL", "1e10", "--yes"}}) {
        auto r = run(args);
        EXPECT_EQ(r.status, 2) << args[1];
        EXPECT_THAT(r.err, Not(HasSubstr("Connecting to")));
        EXPECT_THAT(r.err, Not(HasSubstr("Send this order?")));
    }
    EXPECT_TRUE(received("placeOrder").empty());

    // At the bounds, what is shown is what TWS is sent.
    auto big = run({"buy", "AAPL", "1000000000", "--limit", "1000000", "--yes"});
    EXPECT_THAT(big.err, HasSubstr("Order:   BUY 1000000000 AAPL LIMIT limit 1000000 DAY\n"));
    auto placed = received("placeOrder");
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(placed[0]["totalQuantity"], "1000000000");
    EXPECT_EQ(placed[0]["lmtPrice"], "1000000");
}

TEST_F(IbkrTradeE2e, AnOrderTWSTookWithoutAnswerIsNoAnswerNotAFailure) {
    // TWS takes the order into its book and then says nothing, or its connection closes right after.
    for (const char* mode : {"silent", "drop"}) {
        std::ifstream demo(ts::source_path("sim/tws/demo.json"));
        nlohmann::json scenario = nlohmann::json::parse(demo);
        scenario["place_order"]["mode"] = mode;
        TwsSim tws(scenario);
        home_.write_config(ibkr_config(tws.address(), "[account]\nid = \"DU1234567\"\n"));
        auto r = run({"buy", "AAPL", "3", "--yes", "--wait", "2"});
        EXPECT_EQ(r.status, 1) << mode << r.err;
        EXPECT_THAT(r.err, HasSubstr("check `kestrix-cli orders` before sending it again\n")) << mode;
        EXPECT_THAT(r.err, HasSubstr("No answer for order ")) << mode;
        EXPECT_THAT(r.err, Not(HasSubstr("Order failed"))) << mode;
        auto placed = tws.records("placeOrder");
        ASSERT_EQ(placed.size(), 1u) << mode;  // taken once, never re-sent
        EXPECT_EQ(placed[0]["named"]["totalQuantity"], "3");
    }
}

TEST_F(IbkrTradeE2e, RejectedOrderReportsTheReason) {
    auto r = run({"buy", "gme", "5", "--yes"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.out, MatchesRegex("Order [0-9]+ REJECTED: Order rejected - reason: Insufficient buying power "
                                    "for this order\n"));
    EXPECT_EQ(received("placeOrder").size(), 1u);  // never retried

    auto j = run({"sell", "GME", "5", "--yes", "--json"});
    EXPECT_EQ(j.status, 1) << j.err;
    auto doc = nlohmann::json::parse(j.out);
    EXPECT_EQ(doc["result"], "REJECTED");
    EXPECT_THAT(doc["reason"].get<std::string>(), HasSubstr("Insufficient buying power"));
}

TEST_F(IbkrTradeE2e, DryRunSendsAWhatIfOrderOnly) {
    auto r = run({"buy", "aapl", "10", "--limit", "150", "--dry-run"});
    ASSERT_EQ(r.status, 0) << r.err;
    // 10 x 150 at the simulator's 25 % initial and 20 % maintenance rates, commission 1 USD.
    EXPECT_EQ(r.out, "Dry run: margin change: initial +375.00 (after 20375.00), maintenance +300.00 (after "
                     "16300.00); equity with loan change -1.00 (after 99999.00); commission 1.00 USD\n"
                     "No order sent.\n");
    auto j = run({"sell", "msft", "3", "--dry-run", "--json"});
    ASSERT_EQ(j.status, 0) << j.err;
    auto doc = nlohmann::json::parse(j.out);
    EXPECT_EQ(doc["dryRun"], true);
    EXPECT_THAT(doc["preview"].get<std::string>(), HasSubstr("initial +75.00"));  // 3 x 100 (market) x 25 %

    // Both went out as what-if orders, and TWS's book holds no order from them.
    auto placed = received("placeOrder");
    ASSERT_EQ(placed.size(), 2u);
    for (const auto& p : placed) {
        EXPECT_EQ(p["whatIf"], "1");
        EXPECT_EQ(p["transmit"], "1");
    }
    auto orders = run({"orders", "--json"});
    ASSERT_EQ(orders.status, 0) << orders.err;
    auto book = nlohmann::json::parse(orders.out);
    ASSERT_FALSE(book.empty());  // the scenario's open orders
    for (const auto& o : book)
        for (const auto& p : placed) EXPECT_NE(o["orderId"], p["orderId"]);
}

TEST_F(IbkrTradeE2e, QuotesLiveAndDelayed) {
    auto r = run({"quote", "aapl", "tsla"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Volumes arrive in lots of 100 shares; the last trade time as Unix seconds.
    EXPECT_EQ(r.out,
              "AAPL     bid 189.41 x 300  ask 189.45 x 200  last 189.43 x 100  volume 4821100  time "
              "2026-06-15T15:04:11Z\n"
              "TSLA     bid 251.1 x 500  ask 251.16 x 300  last 251.12 x 20  volume 9013300  time "
              "2026-06-15T14:49:10Z  delayed\n");
    // Live first; TSLA's refusal (354) brings delayed data in force and one more request for it alone.
    auto requests = received("reqMktData");
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0]["symbol"], "AAPL");
    EXPECT_EQ(requests[1]["symbol"], "TSLA");
    EXPECT_EQ(requests[2]["symbol"], "TSLA");
    for (const auto& q : requests) {
        EXPECT_EQ(q["snapshot"], "1");
        EXPECT_EQ(q["regulatorySnapshot"], "0");
    }
    auto types = received("reqMarketDataType");
    ASSERT_EQ(types.size(), 1u);
    EXPECT_EQ(types[0]["marketDataType"], "3");
    // Snapshots end by themselves: nothing to cancel.
    EXPECT_TRUE(received("cancelMktData").empty());

    auto j = run({"quote", "MSFT", "NOPE", "--json", "--wait", "2"});
    EXPECT_EQ(j.status, 1);
    EXPECT_THAT(j.err, HasSubstr("no market data for NOPE: TWS error 200"));
    auto doc = nlohmann::json::parse(j.out);
    ASSERT_EQ(doc.size(), 2u);
    EXPECT_EQ(doc[0]["bid"], 423.8);
    EXPECT_EQ(doc[0]["delayed"], false);
    EXPECT_EQ(doc[1], nlohmann::json({{"symbol", "NOPE"}, {"delayed", false}}));
}

}  // namespace
}  // namespace kestrix::e2e
