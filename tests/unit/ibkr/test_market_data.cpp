// Streaming market data through the connector against the simulated TWS: quotes, depth row operations and
// prints on the stream as TWS sent them, consumers counted per symbol, the cancels at release and at
// disconnect, refusals and delayed data as notices, and the pace of many subscriptions.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "core/ibkr/handle.hpp"
#include "core/ibkr/streamer.hpp"
#include "tests/unit/ibkr/fixture.hpp"

using namespace kestrix;
using namespace kestrix::ibkr;
using namespace kestrix::ibkr::testing;

namespace {

json market_scenario() {
    json s = base_scenario();
    s["market_data"] = json::parse(R"({
      "AAPL": {"live": true, "bid": 189.5, "bidSize": 300, "ask": 189.55, "askSize": 200, "last": 189.52,
               "lastSize": 100, "volume": 12345, "lastTime": "1744742857"},
      "MSFT": {"live": true, "bid": 410.1, "ask": 410.2, "last": 410.15, "volume": 20, "lastTime": "1744742000"},
      "TSLA": {"bid": 250.1, "ask": 250.3, "last": 250.2, "volume": 7, "lastTime": "1744742800"}
    })");
    return s;
}

bool market_event(const BrokerEvent& e) {
    if (const auto* r = std::get_if<event::OrderRejection>(&e)) return r->market_data.has_value();
    return std::holds_alternative<event::PriceUpdate>(e) || std::holds_alternative<event::DepthChange>(e) ||
           std::holds_alternative<event::DepthUpdate>(e) || std::holds_alternative<event::TimeAndSale>(e);
}

// The next `count` market data events that satisfy `match`, in the order they arrived.
std::vector<BrokerEvent> market_events(EventReceiver& rx, std::size_t count,
                                       const std::function<bool(const BrokerEvent&)>& match = market_event) {
    std::vector<BrokerEvent> out;
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (out.size() < count) {
        auto ev = rx.recv_until(deadline);
        if (!ev) throw std::runtime_error(fmt::format("{} of {} market data events before the deadline", out.size(), count));
        if (market_event(*ev) && match(*ev)) out.push_back(std::move(*ev));
    }
    return out;
}

event::OrderRejection notice_of(EventReceiver& rx, const std::string& symbol, MarketDataKind kind) {
    auto e = market_events(rx, 1, [&](const BrokerEvent& ev) {
        const auto* r = std::get_if<event::OrderRejection>(&ev);
        return r && r->symbol == symbol && r->market_data->kind == kind;
    });
    return std::get<event::OrderRejection>(e.front());
}

event::PriceUpdate quote(PriceQuote q) { return event::PriceUpdate{std::move(q)}; }

event::DepthChange row(DepthSide side, std::int64_t position, DepthOperation op, double price, std::int64_t size,
                       std::string maker) {
    return event::DepthChange{"AAPL", side, position, op, price, size, std::move(maker)};
}

std::string req_id(const json& record) { return record["named"]["reqId"].get<std::string>(); }

// The request record of `symbol` among the records of `name`.
json request_of(const TwsSim& sim, const std::string& name, const std::string& symbol) {
    for (const json& r : sim.records(name)) {
        if (r["named"]["symbol"] == symbol) return r;
    }
    throw std::runtime_error(name + " of " + symbol + " not recorded");
}

// The reqIds of the records of `name`.
std::multiset<std::string> req_ids(const std::vector<json>& records) {
    std::multiset<std::string> out;
    for (const json& r : records) out.insert(req_id(r));
    return out;
}

}  // namespace

TEST(IbkrMarketData, QuotesDepthOperationsAndPrintsReachTheStreamAsTwsSentThem) {
    json scenario = market_scenario();
    // The book as row operations (SMART rows name their exchange; a plain row has none), a reset, and
    // prints with a halt marker between them.
    scenario["responses"]["reqMktDepth"]["replace"] = json::parse(R"([
      {"fields": [13, 1, "$reqId", 0, "NASDAQ", 0, 1, 189.5, 300, 1]},
      {"fields": [13, 1, "$reqId", 0, "ARCA", 0, 0, 189.55, 200, 1]},
      {"fields": [13, 1, "$reqId", 1, "EDGX", 0, 1, 189.49, 100, 1]},
      {"fields": [12, 1, "$reqId", 0, 1, 1, 189.51, 400]},
      {"fields": [13, 1, "$reqId", 1, "", 2, 1, 0, 0, 1]},
      {"error": {"id": "$reqId", "code": 317, "message": "Market depth data has been RESET."}},
      {"fields": [13, 1, "$reqId", 0, "IEX", 0, 0, 189.56, 50, 1]}
    ])");
    scenario["responses"]["reqTickByTickData"]["replace"] = json::parse(R"([
      {"fields": [99, "$reqId", 2, 1744742857, 189.52, 100, 0, "NASDAQ", ""]},
      {"fields": [99, "$reqId", 2, 1744742857, 0, 0, 1, "", ""]},
      {"fields": [99, "$reqId", 2, 1744742858, 189.53, 0.5, 2, "ARCA", "T"]}
    ])");
    TwsSim sim(scenario);
    StderrCapture err;
    Started s = start(sim);

    // Symbols as the user gave them, upper case on the stream.
    ASSERT_TRUE(s.handle->subscribe_quotes({"aapl"}));
    auto quotes = market_events(s.events, 5);
    EXPECT_EQ(quotes, (std::vector<BrokerEvent>{
                          quote({.symbol = "AAPL", .bid = 189.5}),
                          quote({.symbol = "AAPL", .ask = 189.55}),
                          quote({.symbol = "AAPL", .last = 189.52}),
                          quote({.symbol = "AAPL", .volume = 1234500}),
                          quote({.symbol = "AAPL", .time = 1744742857000}),
                      }));

    ASSERT_TRUE(s.handle->subscribe_depth({"AAPL"}, {}));
    auto depth = market_events(s.events, 7);
    using enum DepthSide;
    using enum DepthOperation;
    EXPECT_EQ(depth, (std::vector<BrokerEvent>{
                         row(Bid, 0, Insert, 189.5, 300, "NASDAQ"),
                         row(Ask, 0, Insert, 189.55, 200, "ARCA"),
                         row(Bid, 1, Insert, 189.49, 100, "EDGX"),
                         row(Bid, 0, Update, 189.51, 400, ""),
                         row(Bid, 1, Delete, 0, 0, ""),
                         event::DepthUpdate{"AAPL", {}, {}},
                         row(Ask, 0, Insert, 189.56, 50, "IEX"),
                     }));

    ASSERT_TRUE(s.handle->subscribe_timeandsale({"Aapl"}, {}));
    auto prints = market_events(s.events, 2);
    EXPECT_EQ(prints, (std::vector<BrokerEvent>{
                          event::TimeAndSale{"AAPL", "NASDAQ", 1744742857000, 189.52, 100},
                          event::TimeAndSale{"AAPL", "ARCA", 1744742858000, 189.53, 0.5},
                      }));

    // What was asked for: a stream of the default ticks, SMART depth with market makers, every print.
    json md = request_of(sim, "reqMktData", "AAPL")["named"];
    EXPECT_EQ(md["snapshot"], "0");
    EXPECT_EQ(md["genericTickList"], "");
    EXPECT_EQ(md["exchange"], "SMART");
    json depth_request = request_of(sim, "reqMktDepth", "AAPL")["named"];
    EXPECT_EQ(depth_request["exchange"], "SMART");
    EXPECT_EQ(depth_request["isSmartDepth"], "1");
    EXPECT_EQ(depth_request["numRows"], std::to_string(kDepthRows));
    json tbt = request_of(sim, "reqTickByTickData", "AAPL")["named"];
    EXPECT_EQ(tbt["tickType"], "AllLast");
    EXPECT_EQ(tbt["numberOfTicks"], "0");
    for (const json& r : sim.records()) EXPECT_FALSE(r.contains("error")) << r.dump();

    s.handle->disconnect();
}

TEST(IbkrMarketData, EveryConsumerCountsAndTheLastReleaseOrTheDisconnectCancels) {
    json scenario = market_scenario();
    TwsSim sim(scenario, {"--market", "7:200"});
    StderrCapture err;
    Started s = start(sim);
    auto aapl = [](const BrokerEvent& e) {
        const auto* p = std::get_if<event::PriceUpdate>(&e);
        return p && p->quote.symbol == "AAPL";
    };

    // Two consumers of AAPL's quotes share one request.
    ASSERT_TRUE(s.handle->subscribe_quotes({"AAPL"}));
    ASSERT_TRUE(s.handle->subscribe_quotes({"aapl"}));
    EXPECT_EQ(s.handle->market_lines().consumers(MarketDataKind::Quotes, "AAPL"), 2);
    market_events(s.events, 1, aapl);
    ASSERT_EQ(sim.records("reqMktData").size(), 1u);
    const std::string aapl_quotes = req_id(sim.records("reqMktData").front());

    // One releases: the other goes on getting quotes, and nothing is cancelled. (A later request on the
    // same connection shows that no cancel went before it.)
    ASSERT_TRUE(s.handle->release_quotes({"AAPL"}));
    ASSERT_TRUE(s.handle->subscribe_quotes({"MSFT"}));
    sim.await_records("reqMktData", 2);
    EXPECT_TRUE(sim.records("cancelMktData").empty());
    market_events(s.events, 1, aapl);

    // The last release cancels AAPL's request.
    ASSERT_TRUE(s.handle->release_quotes({"AAPL"}));
    EXPECT_EQ(s.handle->market_lines().consumers(MarketDataKind::Quotes, "AAPL"), 0);
    auto cancels = sim.await_records("cancelMktData", 1);
    EXPECT_EQ(req_ids(cancels), std::multiset<std::string>{aapl_quotes});

    // Depth and prints, released through the `remove` lists.
    ASSERT_TRUE(s.handle->subscribe_depth({"AAPL", "MSFT"}, {}));
    ASSERT_TRUE(s.handle->subscribe_timeandsale({"MSFT"}, {}));
    ASSERT_TRUE(s.handle->subscribe_depth({}, {"msft"}));
    ASSERT_TRUE(s.handle->subscribe_timeandsale({}, {"MSFT"}));
    auto depth_cancel = sim.await_records("cancelMktDepth", 1);
    EXPECT_EQ(req_ids(depth_cancel), std::multiset<std::string>{req_id(request_of(sim, "reqMktDepth", "MSFT"))});
    EXPECT_EQ(depth_cancel.front()["named"]["isSmartDepth"], "1");
    auto print_cancel = sim.await_records("cancelTickByTickData", 1);
    EXPECT_EQ(req_ids(print_cancel),
              std::multiset<std::string>{req_id(request_of(sim, "reqTickByTickData", "MSFT"))});

    // What is still subscribed is cancelled at the disconnect: MSFT's quotes, AAPL's depth and prints.
    ASSERT_TRUE(s.handle->subscribe_timeandsale({"AAPL"}, {}));
    sim.await_records("reqTickByTickData", 2);
    s.handle->disconnect();
    EXPECT_EQ(req_ids(sim.await_records("cancelMktData", 2)),
              (std::multiset<std::string>{aapl_quotes, req_id(request_of(sim, "reqMktData", "MSFT"))}));
    EXPECT_EQ(req_ids(sim.await_records("cancelMktDepth", 2)),
              (std::multiset<std::string>{req_id(request_of(sim, "reqMktDepth", "AAPL")),
                                          req_id(request_of(sim, "reqMktDepth", "MSFT"))}));
    EXPECT_EQ(req_ids(sim.await_records("cancelTickByTickData", 2)),
              (std::multiset<std::string>{req_id(request_of(sim, "reqTickByTickData", "AAPL")),
                                          req_id(request_of(sim, "reqTickByTickData", "MSFT"))}));
    // After the disconnect nothing more can be subscribed.
    auto late = s.handle->subscribe_quotes({"AAPL"});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), client_disconnected);
}

TEST(IbkrMarketData, RefusalsArriveAsClearNoticesOnTheStream) {
    json scenario = market_scenario();
    scenario["market_data"]["NVDA"] = {{"live", true}, {"bid", 120.1}, {"ask", 120.2}};
    scenario["market_data"]["AMZN"] = {{"live", true}, {"bid", 180.1}, {"ask", 180.2}};
    TwsSim sim(scenario);
    StderrCapture err;
    Started s = start(sim);

    struct Case {
        MarketDataKind kind;
        std::string symbol;
        int code;
        std::string reason;
    } cases[] = {
        {MarketDataKind::Quotes, "ZZZZ", 200, "Unknown symbol ZZZZ"},
        {MarketDataKind::Depth, "ZZZZ", 200, "Unknown symbol ZZZZ"},
        {MarketDataKind::TimeAndSales, "ZZZZ", 200, "Unknown symbol ZZZZ"},
        {MarketDataKind::Depth, "TSLA", 354,
         "No market depth subscription for TSLA on Interactive Brokers (depth has no delayed form)"},
        {MarketDataKind::TimeAndSales, "TSLA", 10089,
         "No market data subscription for TSLA on Interactive Brokers (time and sales have no delayed form)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.symbol + " " + std::to_string(c.code));
        Status asked = c.kind == MarketDataKind::Quotes  ? s.handle->subscribe_quotes({c.symbol})
                       : c.kind == MarketDataKind::Depth ? s.handle->subscribe_depth({c.symbol}, {})
                                                         : s.handle->subscribe_timeandsale({c.symbol}, {});
        ASSERT_TRUE(asked) << asked.error().to_string();
        auto notice = notice_of(s.events, c.symbol, c.kind);
        EXPECT_EQ(notice.reason, c.reason);
        EXPECT_EQ(notice.code, "");
        EXPECT_EQ(notice.market_data, (MarketDataNotice{.kind = c.kind, .ended = true, .broker_code = c.code}));
    }

    // TWS's limits: three depth and three tick-by-tick streams at once on the simulator. A further consumer
    // of a symbol already streaming asks TWS for nothing, so it does not count.
    ASSERT_TRUE(s.handle->subscribe_depth({"AAPL", "MSFT", "NVDA"}, {}));
    ASSERT_TRUE(s.handle->subscribe_depth({"aapl"}, {}));
    ASSERT_TRUE(s.handle->subscribe_depth({"AMZN"}, {}));
    auto too_many = notice_of(s.events, "AMZN", MarketDataKind::Depth);
    EXPECT_EQ(too_many.reason, "Too many depth requests (TWS allows 3)");
    EXPECT_EQ(too_many.market_data->broker_code, 309);
    ASSERT_TRUE(s.handle->subscribe_timeandsale({"AAPL", "MSFT", "NVDA", "AMZN"}, {}));
    auto too_many_prints = notice_of(s.events, "AMZN", MarketDataKind::TimeAndSales);
    EXPECT_EQ(too_many_prints.reason, "Too many tick-by-tick requests (TWS allows no more)");
    EXPECT_EQ(too_many_prints.market_data->broker_code, 10190);
    // What cannot be asked for fails at once, and subscribes none of the symbols of the call.
    auto bad = s.handle->subscribe_quotes({"MSFT", "BRK B"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Invalid symbol: 'BRK B'");
    EXPECT_EQ(s.handle->market_lines().consumers(MarketDataKind::Quotes, "MSFT"), 0);

    // A refused line is asked for afresh by its next consumer.
    ASSERT_TRUE(s.handle->subscribe_depth({"ZZZZ"}, {}));
    EXPECT_EQ(notice_of(s.events, "ZZZZ", MarketDataKind::Depth).reason, "Unknown symbol ZZZZ");
    s.handle->disconnect();
}

// The previous day's close (tick 9, delayed 75) comes as a price update of its own; a "no value" close (-1)
// gives none.
TEST(IbkrMarketData, ThePreviousCloseReachesTheStreamLiveAndDelayed) {
    json scenario = market_scenario();
    scenario["market_data"]["AAPL"]["close"] = 188.12;
    scenario["market_data"]["MSFT"]["close"] = -1;
    scenario["market_data"]["TSLA"]["close"] = 249.5;
    TwsSim sim(scenario);
    StderrCapture err;
    Started s = start(sim);
    auto closes_of = [&](const std::string& symbol, std::size_t count) {
        return market_events(s.events, count, [&](const BrokerEvent& e) {
            const auto* p = std::get_if<event::PriceUpdate>(&e);
            return p && p->quote.symbol == symbol;
        });
    };

    ASSERT_TRUE(s.handle->subscribe_quotes({"AAPL"}));
    EXPECT_EQ(closes_of("AAPL", 6).back(), BrokerEvent(quote({.symbol = "AAPL", .previousClose = 188.12})));
    ASSERT_TRUE(s.handle->subscribe_quotes({"TSLA"}));
    EXPECT_EQ(closes_of("TSLA", 6).back(),
              BrokerEvent(quote({.symbol = "TSLA", .delayed = true, .previousClose = 249.5})));
    // MSFT's close of -1 is no value: its five updates and nothing for the close, up to the end of the stream.
    ASSERT_TRUE(s.handle->subscribe_quotes({"MSFT"}));
    for (const BrokerEvent& e : closes_of("MSFT", 5))
        EXPECT_FALSE(std::get<event::PriceUpdate>(e).quote.previousClose);
    s.handle->disconnect();
    for (;;) {
        auto rest = s.events.recv_until(std::chrono::steady_clock::now() + kWait);
        if (!rest) break;
        const auto* p = std::get_if<event::PriceUpdate>(&*rest);
        EXPECT_FALSE(p && p->quote.symbol == "MSFT") << "no update for a close without a value";
    }
}

TEST(IbkrMarketData, WithoutALiveSubscriptionQuotesFallBackToDelayedDataAndSaySo) {
    json scenario = market_scenario();
    scenario["market_data"]["NFLX"] = {{"bid", 480.5}};
    TwsSim sim(scenario);
    StderrCapture err;
    Started s = start(sim);

    ASSERT_TRUE(s.handle->subscribe_quotes({"TSLA"}));
    auto events = market_events(s.events, 6);
    auto info = std::get<event::OrderRejection>(events.front());
    EXPECT_EQ(info.reason, "No market data subscription for TSLA on Interactive Brokers; showing delayed data");
    EXPECT_EQ(info.market_data, (MarketDataNotice{.kind = MarketDataKind::Quotes, .ended = false, .broker_code = 354}));
    EXPECT_EQ(std::vector<BrokerEvent>(events.begin() + 1, events.end()),
              (std::vector<BrokerEvent>{
                  quote({.symbol = "TSLA", .bid = 250.1, .delayed = true}),
                  quote({.symbol = "TSLA", .ask = 250.3, .delayed = true}),
                  quote({.symbol = "TSLA", .last = 250.2, .delayed = true}),
                  quote({.symbol = "TSLA", .volume = 700, .delayed = true}),
                  quote({.symbol = "TSLA", .time = 1744742800000, .delayed = true}),
              }));
    // Live first, then delayed data in force and the symbol asked for once more.
    auto names = [&] {
        std::vector<std::string> out;
        for (const json& r : sim.records()) {
            std::string n = r.value("name", "");
            if (n == "reqMktData" || n == "reqMarketDataType") out.push_back(n + (n == "reqMarketDataType" ? " " + r["named"]["marketDataType"].get<std::string>() : ""));
        }
        return out;
    }();
    EXPECT_EQ(names, (std::vector<std::string>{"reqMktData", "reqMarketDataType 3", "reqMktData"}));

    // With delayed data in force, another symbol without a subscription is delayed at once (10167).
    ASSERT_TRUE(s.handle->subscribe_quotes({"NFLX"}));
    auto nflx = market_events(s.events, 2, [](const BrokerEvent& e) {
        const auto* r = std::get_if<event::OrderRejection>(&e);
        const auto* p = std::get_if<event::PriceUpdate>(&e);
        return (r && r->symbol == "NFLX") || (p && p->quote.symbol == "NFLX");
    });
    auto nflx_info = std::get<event::OrderRejection>(nflx[0]);
    EXPECT_EQ(nflx_info.reason, "No market data subscription for NFLX on Interactive Brokers; showing delayed data");
    EXPECT_EQ(nflx_info.market_data,
              (MarketDataNotice{.kind = MarketDataKind::Quotes, .ended = false, .broker_code = 10167}));
    EXPECT_EQ(nflx[1], BrokerEvent(quote({.symbol = "NFLX", .bid = 480.5, .delayed = true})));
    EXPECT_EQ(sim.records("reqMktData").size(), 3u);

    // A live symbol asked for later says nothing of delay: TWS gives live data where there is a subscription.
    ASSERT_TRUE(s.handle->subscribe_quotes({"AAPL"}));
    auto live = market_events(s.events, 1, [](const BrokerEvent& e) {
        const auto* p = std::get_if<event::PriceUpdate>(&e);
        return p && p->quote.symbol == "AAPL";
    });
    EXPECT_FALSE(std::get<event::PriceUpdate>(live.front()).quote.delayed);
    s.handle->disconnect();
}

TEST(IbkrMarketData, ManySubscriptionsKeepUnderTwsMessageRate) {
    // TWS's limit of 50 messages a second, as the simulator enforces it; twenty symbols of each kind. The
    // limit counts every message: no P&L updates (each would fetch an account summary) and no position
    // polls during the test, so that only the market data requests are counted.
    json scenario = market_scenario();
    scenario.erase("pnl");
    scenario["max_messages_per_second"] = 50;
    scenario["market"] = {{"seed", 3}, {"rate", 1}, {"max_depth", 100}, {"max_tick_by_tick", 100}};
    std::vector<std::string> symbols;
    for (int i = 0; i < 20; ++i) {
        std::string sym = fmt::format("S{:02}", i);
        scenario["market_data"][sym] = {{"live", true}, {"bid", 10 + i}, {"ask", 10.5 + i}, {"last", 10.25 + i}};
        symbols.push_back(sym);
    }
    TwsSim sim(scenario);
    StderrCapture err;
    Timings timings = short_timings();
    timings.position_poll_interval = std::chrono::hours(1);
    Started s = start(sim, sim.config(), timings);

    ASSERT_TRUE(s.handle->subscribe_quotes(symbols));
    ASSERT_TRUE(s.handle->subscribe_depth(symbols, {}));
    ASSERT_TRUE(s.handle->subscribe_timeandsale(symbols, {}));
    ASSERT_TRUE(s.handle->subscribe_depth({}, symbols));
    sim.await_records("cancelMktDepth", symbols.size());

    // No message turned away, and never more than 50 within a second of the simulator's clock.
    std::vector<double> times;
    for (const json& r : sim.records()) {
        EXPECT_FALSE(r.contains("ignored")) << r.dump();
        std::string n = r.value("name", "");
        if (n.starts_with("req") || n.starts_with("cancel")) times.push_back(r["time"].get<double>());
    }
    ASSERT_GE(times.size(), 4 * symbols.size());
    for (std::size_t i = 0; i + 50 < times.size(); ++i) {
        EXPECT_GT(times[i + 50] - times[i], 1.0) << i;
    }
    s.handle->disconnect();
}

TEST(IbkrMarketData, AfterTwsLostItsMarketDataEveryLineIsAskedForAgain) {
    json scenario = market_scenario();
    // TWS's link comes back with the market data lost (1101) right after the prints are asked for.
    scenario["responses"]["reqTickByTickData"]["after"] = json::parse(R"([
      {"error": {"id": -1, "code": 1101, "message": "Connectivity between IB and TWS has been restored - data lost."}}
    ])");
    TwsSim sim(scenario);
    StderrCapture err;
    Started s = start(sim);

    ASSERT_TRUE(s.handle->subscribe_quotes({"AAPL"}));
    ASSERT_TRUE(s.handle->subscribe_depth({"MSFT"}, {}));
    ASSERT_TRUE(s.handle->subscribe_timeandsale({"AAPL"}, {}));
    // Each line once more, under a new request id; the quotes arrive again.
    auto quotes = sim.await_records("reqMktData", 2);
    EXPECT_NE(req_id(quotes[0]), req_id(quotes[1]));
    EXPECT_EQ(quotes[1]["named"]["symbol"], "AAPL");
    EXPECT_EQ(sim.await_records("reqMktDepth", 2)[1]["named"]["symbol"], "MSFT");
    EXPECT_EQ(sim.await_records("reqTickByTickData", 2)[1]["named"]["symbol"], "AAPL");
    market_events(s.events, 10, [](const BrokerEvent& e) {
        const auto* p = std::get_if<event::PriceUpdate>(&e);
        return p && p->quote.symbol == "AAPL";
    });
    s.handle->disconnect();
}
