// The TWS client against the simulated TWS (sim/tws/server.py): handshake, every request, routing, faults.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/ibkr/tws/client.hpp"
#include "tests/support/simulators.hpp"

using namespace kestrix;
using namespace kestrix::ibkr::tws;
using namespace std::chrono_literals;
using nlohmann::json;
namespace ts = kestrix::testsupport;

namespace {

// Limit for waits that should succeed. They return as soon as the answer is there, so its length
// costs time only when something is wrong; waits meant to run out use much shorter limits.
constexpr auto kWait = 5s;

// Returned by value, so a test can edit its scenario without touching the others. Some values are
// there for their edges: permId 9007199254740993 is 2^53 + 1, which a double cannot hold, one
// position is negative and fractional, and one order has id 0 and client id 0.
json base_scenario() {
    return json::parse(R"({
      "managed_accounts": ["DU111", "DU222"],
      "next_valid_id": 17,
      "notices": [{"code": 2104, "message": "Market data farm connection is OK:usfarm"}],
      "account_summary": [
        {"account": "DU111", "tag": "NetLiquidation", "value": "1000.5", "currency": "USD"},
        {"account": "DU111", "tag": "AccountType", "value": "INDIVIDUAL", "currency": ""},
        {"account": "DU111", "tag": "UnrealizedPnL", "value": "12", "currency": "USD"},
        {"account": "DU111", "tag": "UnrealizedPnL", "value": "13", "currency": "BASE"}
      ],
      "positions": [
        {"account": "DU111", "conId": 265598, "symbol": "AAPL", "position": "100", "avgCost": 150.25},
        {"account": "DU222", "conId": 272093, "symbol": "MSFT", "position": "-0.5", "avgCost": 410}
      ],
      "open_orders": [
        {"orderId": 30, "clientId": 7, "permId": 9007199254740993, "account": "DU111", "conId": 265598,
         "symbol": "AAPL", "action": "BUY", "totalQuantity": "10", "orderType": "LMT", "lmtPrice": "145.5",
         "tif": "GTC", "status": "Submitted", "remaining": "10"},
        {"orderId": 0, "clientId": 0, "account": "DU111", "symbol": "TSLA", "action": "SELL",
         "totalQuantity": "5", "orderType": "TRAIL", "trailStopPrice": "240.1", "status": "PreSubmitted",
         "algoStrategy": "Adaptive", "algoParams": [["adaptivePriority", "Normal"]],
         "conditions": [["1", "a", "1", "150.5", "265598", "SMART", "0"]]}
      ],
      "pnl": {"DU111": [{"daily": 5.5, "unrealized": null, "realized": -1.25}, {"daily": 6.5, "unrealized": 2, "realized": 0}]},
      "pnl_interval_ms": 50,
      "symbols": [
        {"conId": 265598, "symbol": "AAPL", "primaryExchange": "NASDAQ", "derivativeSecTypes": ["OPT"],
         "description": "APPLE INC"},
        {"conId": 38708077, "symbol": "APLE", "primaryExchange": "NYSE", "description": "APPLE HOSPITALITY REIT INC"}
      ],
      "contracts": [
        {"conId": 265598, "symbol": "AAPL", "minTick": "0.01", "longName": "APPLE INC",
         "tradingHours": "20250102:0400-20250102:2000;20250104:CLOSED", "secIdList": [["ISIN", "US0378331005"]]},
        {"conId": 14094, "symbol": "NESN", "minTick": "0.02", "longName": "NESTL\u00c9 SA"}
      ]
    })");
}

// The simulated TWS, connected to by the client under test.
class Sim : public ts::TwsSimulator {
public:
    using ts::TwsSimulator::TwsSimulator;

    // The default id 7 is also the clientId of order 30 in the base scenario, so that order counts
    // as this client's own. A test that needs another owner must pass a different id.
    Opening<std::shared_ptr<Client>> connect(int client_id = 7, ConnectOptions options = {}) {
        return Client::connect(address(), client_id, options);
    }
};

// Throws because gtest's ASSERT macros need a function returning void. The exception fails the
// calling test and carries the connect error with it.
std::shared_ptr<Client> connected(Sim& sim, int client_id = 7) {
    auto c = sim.connect(client_id);
    if (!c) throw std::runtime_error("connect failed: " + c.error().message());
    return *c;
}

// Anything without an item throws, be it a timeout, an end or a failure. The numeric kind in the
// text tells them apart, and the subscription's own error is added when there is one.
template <class T>
T take_item(Subscription<T>& sub) {
    auto t = sub.next(kWait);
    if (!t.has_item()) {
        throw std::runtime_error("expected an item, got kind " + std::to_string(static_cast<int>(t.kind)) +
                                 (t.error ? ": " + t.error->message() : ""));
    }
    return std::move(*t.item);
}

// Items until the end marker of type End (included), failing on anything else.
template <class End, class T>
std::vector<T> until_end(Subscription<T>& sub) {
    std::vector<T> out;
    while (true) {
        // The limit applies to one item, not to the whole sequence. A stream that goes quiet
        // before its marker leaves the loop through the exception thrown here.
        T item = take_item(sub);
        bool end = std::holds_alternative<End>(item);
        // The marker is stored too, so the sizes that tests expect are the rows plus one: four
        // summary rows give 5.
        out.push_back(std::move(item));
        if (end) return out;
    }
}

// The next order update that is not a notice (the connection's farm notices may still be arriving).
OrderUpdate take_order_update(Subscription<OrderUpdate>& sub) {
    while (true) {
        OrderUpdate u = take_item(sub);
        // A skipped notice is gone from the subscription, so a test that checks notices has to
        // read with take_item or try_next instead.
        if (!std::holds_alternative<Notice>(u)) return u;
    }
}

}  // namespace

TEST(TwsClient, HandshakeStartApiAndFirstAnswers) {
    Sim sim(base_scenario());
    auto client = connected(sim, 2001);
    EXPECT_EQ(client->server_version(), 178);
    EXPECT_TRUE(client->is_connected());
    EXPECT_FALSE(client->connection_time().empty());
    // The accounts and the first order id are already there when connect returns; no request was
    // made for them.
    EXPECT_EQ(client->managed_accounts(), (std::vector<std::string>{"DU111", "DU222"}));
    // next_order_id hands out the current id and moves on, so two calls in a row never give the
    // same one.
    EXPECT_EQ(*client->next_order_id(), 17);
    EXPECT_EQ(*client->next_order_id(), 18);

    auto hello = sim.records("hello");
    ASSERT_EQ(hello.size(), 1u);
    // The explicit length keeps the zero byte after "API"; built from the bare literal, the string
    // would stop before it.
    EXPECT_EQ(hello[0]["greeting"], std::string("API\0", 4));
    EXPECT_EQ(hello[0]["version_text"], "v100..178");
    auto start = sim.records("startApi");
    ASSERT_EQ(start.size(), 1u);
    // Fields are compared as the text sent on the wire: message id, version, client id, then an
    // empty last field.
    EXPECT_EQ(start[0]["fields"], json({"71", "2", "2001", ""}));

    // Asking again goes to TWS and back.
    EXPECT_EQ(*client->request_managed_accounts(kWait), (std::vector<std::string>{"DU111", "DU222"}));
    // Still 17 although 17 and 18 were handed out above: this returns what TWS answered, and the
    // simulator answers with the scenario's number.
    EXPECT_EQ(*client->request_next_valid_id(kWait), 17);
    EXPECT_EQ(sim.records("reqManagedAccts")[0]["fields"], json({"17", "1"}));
    EXPECT_EQ(sim.records("reqIds")[0]["fields"], json({"8", "1", "1"}));
}

// Failures are tested in the order in which a connection attempt can meet them: no listener, an
// unusable address, and then a server that accepts the connection but does not let the handshake
// finish.
TEST(TwsClient, ConnectFailuresSayWhatHappened) {
    // Nothing listening.
    ts::ReservedPort closed;
    auto refused = Client::connect(closed.address(), 1);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("Connection refused"), std::string::npos) << refused.error().message();
    // Two separate classifications are checked. The kind sorts the attempt as a whole, while
    // transport() says what happened to the connection and is empty when the connection was not
    // the problem.
    EXPECT_EQ(refused.error().kind, FailureKind::Refused);
    EXPECT_EQ(refused.error().error.transport(), TransportKind::Refused);

    // A bad address is the configuration's fault, not the connection's.
    for (const char* bad : {"127.0.0.1", "127.0.0.1:99999"}) {
        // The first address has no port, and the second has one above 65535, the highest a port
        // number can be.
        auto c = Client::connect(bad, 1);
        ASSERT_FALSE(c) << bad;
        EXPECT_EQ(c.error().kind, FailureKind::Other) << bad;
        EXPECT_EQ(c.error().error.kind(), Error::Kind::Config) << bad;
        EXPECT_EQ(c.error().error.transport(), std::nullopt) << bad;
    }

    using T = TransportKind;
    struct Case {
        const char* name;
        json edit;
        std::string expected;
        FailureKind kind;
        std::vector<TransportKind> transports;  // any of these; none: the connection itself did not fail
        std::optional<int> code;
    };
    // The client offers v100..178, so 176 lies inside the offer and is still turned down after the
    // server picks it: 178 is required. The two plain closes accept Closed or Reset, because a
    // peer's close can show up as an end of stream or as a reset, depending on what was still
    // unread. Where TWS sent an error before closing, its code must survive in broker_code()
    // instead of being hidden by the close.
    const Case cases[] = {
        {"older server", {{"server_version", 176}},
         "TWS/IB Gateway negotiated API server version 176; this client requires 178 (upgrade TWS/IB Gateway)",
         FailureKind::WrongVersion, {}, std::nullopt},
        {"newer server", {{"server_version", 187}}, "negotiated API server version 187", FailureKind::WrongVersion, {},
         std::nullopt},
        {"redirecting server", {{"server_version", -1}}, "redirects are not supported", FailureKind::Other, {},
         std::nullopt},
        {"closed before the hello", {{"refuse", true}}, "connection reset", FailureKind::Rejected, {T::Closed, T::Reset},
         std::nullopt},
        {"closed after the hello", {{"close_after_hello", true}}, "connection reset", FailureKind::Rejected,
         {T::Closed, T::Reset}, std::nullopt},
        {"client id in use", {{"client_ids_in_use", {7}}}, "TWS error 326: Unable to connect as the client id",
         FailureKind::Rejected, {T::Reset}, 326},
        {"502 on the wire", {{"responses", {{"startApi", {{"replace", {{{"error", {{"code", 502}, {"message", "Couldn't connect to TWS."}}}}, {{"close", true}}}}}}}}},
         "TWS error 502", FailureKind::Rejected, {T::Reset}, 502},
    };
    for (const auto& c : cases) {
        json scenario = base_scenario();
        // update() replaces whole top-level keys and does not merge below them. That is enough
        // here, as the base scenario has no "responses" of its own to lose.
        scenario.update(c.edit);
        Sim sim(scenario);
        auto client = sim.connect();
        ASSERT_FALSE(client) << c.name;
        // Most expected texts are fragments, so the check is for containment rather than equality.
        EXPECT_NE(client.error().message().find(c.expected), std::string::npos)
            << c.name << ": " << client.error().message();
        EXPECT_EQ(client.error().kind, c.kind) << c.name;
        const Error& why = client.error().error;
        EXPECT_EQ(why.broker_code(), c.code) << c.name;
        if (c.transports.empty()) {
            EXPECT_EQ(why.transport(), std::nullopt) << c.name;
        } else {
            ASSERT_TRUE(why.transport()) << c.name;
            EXPECT_THAT(c.transports, ::testing::Contains(*why.transport())) << c.name;
        }
        // The choice is made by the case name: the older, newer and redirecting servers are picked
        // by the word "server". A new case with that word in its name falls under this check as
        // well.
        if (std::string(c.name).find("server") != std::string::npos) {
            EXPECT_TRUE(sim.records("startApi").empty()) << c.name << ": startApi must not be sent";
        }
    }
}

TEST(TwsClient, HandshakeWithoutAnswersTimesOut) {
    json scenario = base_scenario();
    // An empty list makes the simulator stay silent after startApi. The version exchange still
    // succeeds, but the accounts and the first order id never come, so the wait for those is what
    // runs out. Indexing creates the missing "responses" and "startApi" objects on the way.
    scenario["responses"]["startApi"]["replace"] = json::array();
    Sim sim(scenario);
    ConnectOptions quick;
    quick.handshake_timeout = 300ms;
    auto client = sim.connect(7, quick);
    ASSERT_FALSE(client);
    EXPECT_NE(client.error().message().find("handshake timed out"), std::string::npos) << client.error().message();
    // A timeout has its own kind, so a caller can tell a silent server from one that closed the
    // connection.
    EXPECT_EQ(client.error().kind, FailureKind::TimedOut);
    EXPECT_EQ(client.error().error.transport(), TransportKind::TimedOut);
}

TEST(TwsClient, AccountSummaryRowsEndAndCancel) {
    Sim sim(base_scenario());
    auto client = connected(sim);
    {
        auto sub = client->account_summary("All", {"NetLiquidation", "AccountType", "$LEDGER:ALL"});
        ASSERT_TRUE(sub);
        auto items = until_end<AccountSummaryEnd>(*sub);
        // The four rows of the scenario and the end marker.
        ASSERT_EQ(items.size(), 5u);
        auto& first = std::get<AccountSummaryRow>(items[0]);
        EXPECT_EQ(first.account, "DU111");
        EXPECT_EQ(first.tag, "NetLiquidation");
        EXPECT_EQ(first.value, "1000.5");
        // UnrealizedPnL comes twice, once in USD and once in BASE. Tag and account alone do not
        // identify a row; the currency is part of its key.
        EXPECT_EQ(std::get<AccountSummaryRow>(items[3]).currency, "BASE");
        EXPECT_EQ(sub->try_next().kind, TakeKind::Empty);  // still subscribed after the end marker
    }
    auto req = sim.records("reqAccountSummary");
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0]["named"]["group"], "All");
    EXPECT_EQ(req[0]["named"]["tags"], "NetLiquidation,AccountType,$LEDGER:ALL");
    // The request id is read back from what was sent, so that the cancel below can be matched to
    // it.
    int req_id = std::stoi(req[0]["named"]["reqId"].get<std::string>());
    EXPECT_GE(req_id, kFirstRequestId);
    // Dropping the subscription cancels it with the same request id.
    auto cancel = sim.await_records("cancelAccountSummary");
    ASSERT_EQ(cancel.size(), 1u);
    EXPECT_EQ(cancel[0]["fields"], json({"63", "1", std::to_string(req_id)}));
}

TEST(TwsClient, PositionsForEachSubscriberThenCancel) {
    Sim sim(base_scenario());
    auto client = connected(sim);
    // Position messages carry no request id, which is also why the cancel is just message 64 and
    // its version. The second request goes out while the first may still be unanswered, so the
    // client has to work out whose snapshot a row belongs to.
    auto a = client->positions();
    auto b = client->positions();
    ASSERT_TRUE(a && b);
    for (auto* sub : {&*a, &*b}) {
        auto items = until_end<PositionEnd>(*sub);
        // Two rows and the end marker; a subscriber that also got the other's answer would see
        // more.
        ASSERT_EQ(items.size(), 3u);  // each subscriber sees one complete snapshot, not the other's
        auto& p = std::get<PositionRow>(items[0]);
        EXPECT_EQ(p.account, "DU111");
        EXPECT_EQ(p.contract.con_id, 265598);
        EXPECT_EQ(p.position, 100.0);
        EXPECT_EQ(p.avg_cost, 150.25);
        EXPECT_EQ(std::get<PositionRow>(items[1]).position, -0.5);
    }
    a->cancel();
    // Cancelling ends the subscription locally and wakes its reader; no reply from TWS is
    // involved.
    EXPECT_EQ(a->next(kWait).kind, TakeKind::Ended);
    // TWS reads one connection's messages in order: once a later request is answered, a cancel sent
    // before it would have been recorded.
    ASSERT_TRUE(client->request_next_valid_id(kWait));
    EXPECT_TRUE(sim.records("cancelPositions").empty());  // b still listens
    b->cancel();
    EXPECT_EQ(sim.await_records("cancelPositions")[0]["fields"], json({"64", "1"}));
    // Requests are not shared between subscribers, but the cancel is: two requests went out, and
    // one cancel follows when the last listener leaves.
    EXPECT_EQ(sim.records("reqPositions").size(), 2u);
}

TEST(TwsClient, AllOpenOrdersDecodeCompletelyAndRaiseOrderIds) {
    Sim sim(base_scenario());
    auto client = connected(sim);
    auto sub = client->all_open_orders();
    ASSERT_TRUE(sub);
    auto items = until_end<OpenOrderEnd>(*sub);
    // Two orders, each sent as an open order followed by its status, plus the end marker: 2 * 2 +
    // 1.
    ASSERT_EQ(items.size(), 5u);
    auto& o = std::get<OpenOrder>(items[0]);
    EXPECT_EQ(o.order.order_id, 30);
    // Were this id read through a double, it would come out as 9007199254740992.
    EXPECT_EQ(o.order.perm_id, 9007199254740993LL);
    EXPECT_EQ(o.order.lmt_price, 145.5);
    EXPECT_EQ(o.order.tif, "GTC");
    EXPECT_EQ(o.state.status, "Submitted");
    auto& st = std::get<OrderStatus>(items[1]);
    EXPECT_EQ(st.order_id, 30);
    EXPECT_EQ(st.remaining, 10.0);
    auto& manual = std::get<OpenOrder>(items[2]);  // conditions and algo groups do not shift the status
    EXPECT_EQ(manual.order.order_type, "TRAIL");
    EXPECT_EQ(manual.state.status, "PreSubmitted");
    EXPECT_EQ(manual.order.trail_stop_price, 240.1);
    // Unlike positions and the account summary, this subscription closes by itself once the end
    // marker has been read.
    EXPECT_EQ(sub->next(kWait).kind, TakeKind::Ended);  // one-shot
    EXPECT_EQ(sim.records("reqAllOpenOrders")[0]["fields"], json({"16", "1"}));
    // Order 30 belongs to this client id: new orders go above it.
    EXPECT_EQ(*client->next_order_id(), 31);
}

TEST(TwsClient, PnlUpdatesAndCancel) {
    Sim sim(base_scenario());
    auto client = connected(sim);
    auto sub = client->pnl("DU111", "");
    ASSERT_TRUE(sub);
    // The scenario lists two updates for the account, and both are read from one subscription: P&L
    // is a stream without an end marker, so it runs until it is cancelled.
    auto first = take_item(*sub);
    EXPECT_EQ(first.daily_pnl, 5.5);
    EXPECT_EQ(first.unrealized_pnl, std::nullopt);  // DBL_MAX: not known yet
    EXPECT_EQ(first.realized_pnl, -1.25);
    auto second = take_item(*sub);
    // A value that was unknown in one update can be present in the next, so an empty field must
    // not be taken as final.
    EXPECT_EQ(second.unrealized_pnl, 2.0);
    auto req = sim.records("reqPnL");
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0]["named"]["account"], "DU111");
    EXPECT_EQ(req[0]["named"]["modelCode"], "");
    sub->cancel();
    // The cancel has to repeat the id of the request, as several P&L streams can be open at once.
    EXPECT_EQ(sim.await_records("cancelPnL")[0]["fields"], json({"93", req[0]["named"]["reqId"]}));
}

TEST(TwsClient, PlaceOrderAndFollowTheUpdates) {
    Sim sim(base_scenario());
    auto client = connected(sim);
    // Subscribed before the order is placed, so that the first updates cannot arrive while nobody
    // is listening. The indexes below depend on having all of them.
    auto updates = client->order_updates();
    ASSERT_TRUE(updates);
    int id = *client->next_order_id();
    // The order is given by position: action, quantity, type, limit price, time in force, account.
    // A market order leaves the limit price empty.
    ASSERT_TRUE(client->place_order(id, Contract::stock("AAPL"), {"BUY", 100, "MKT", std::nullopt, "DAY", "DU111"}));

    // PreSubmitted and Submitted (openOrder + orderStatus each), the fill, the filled status and order,
    // the commission.
    std::vector<OrderUpdate> got;
    for (int i = 0; i < 8; ++i) got.push_back(take_order_update(*updates));
    EXPECT_EQ(std::get<OpenOrder>(got[0]).state.status, "PreSubmitted");
    // Items 0 and 2 are open orders and items 1 and 3 their statuses, so index 3 is the status of
    // the second pair. For the fill the order is reversed: the status is item 5 and the open order
    // item 6.
    EXPECT_EQ(std::get<OrderStatus>(got[3]).status, "Submitted");
    EXPECT_EQ(std::get<Execution>(got[4]).order_id, id);
    EXPECT_EQ(std::get<OrderStatus>(got[5]).status, "Filled");
    EXPECT_EQ(std::get<OrderStatus>(got[5]).remaining, 0.0);
    EXPECT_EQ(std::get<OpenOrder>(got[6]).state.status, "Filled");
    EXPECT_FALSE(std::get<CommissionReport>(got[7]).exec_id.empty());

    auto placed = sim.records("placeOrder");
    ASSERT_EQ(placed.size(), 1u);
    ASSERT_FALSE(placed[0].contains("error")) << placed[0]["error"];
    auto& f = placed[0]["named"];
    EXPECT_EQ(f["orderId"], std::to_string(id));
    EXPECT_EQ(f["symbol"], "AAPL");
    EXPECT_EQ(f["exchange"], "SMART");
    EXPECT_EQ(f["currency"], "USD");
    EXPECT_EQ(f["action"], "BUY");
    EXPECT_EQ(f["totalQuantity"], "100");
    EXPECT_EQ(f["orderType"], "MKT");
    // A missing limit price is sent as an empty field and not as "0", which would be a price.
    EXPECT_EQ(f["lmtPrice"], "");
    EXPECT_EQ(f["tif"], "DAY");
    EXPECT_EQ(f["account"], "DU111");
    // The test never sets this; the client sends the order for immediate transmission by default.
    EXPECT_EQ(f["transmit"], "1");

    // Refused locally: nothing more is sent.
    EXPECT_FALSE(client->place_order(id + 1, Contract::stock("AAPL"), {"BUY", 1, "STP", 1.0, "DAY", "DU111"}));
    EXPECT_EQ(sim.records("placeOrder").size(), 1u);
}

TEST(TwsClient, CancelFollowsTheOrderUntilConfirmed) {
    Sim sim(base_scenario());
    auto client = connected(sim);
    int id = *client->next_order_id();
    // The general stream is opened before the order, so the resting states can be read off it.
    // That makes sure TWS has accepted the order before the cancel is sent.
    auto updates = client->order_updates();
    ASSERT_TRUE(client->place_order(id, Contract::stock("AAPL"), {"SELL", 5, "LMT", 151.5, "GTC", "DU111"}));
    // Resting: PreSubmitted, then Submitted (openOrder + orderStatus each).
    for (int i = 0; i < 4; ++i) (void)take_order_update(*updates);

    // A successful return means that the cancel was sent, not that the order is cancelled. The
    // outcome is read from the returned subscription.
    auto cancel = client->cancel_order(id);
    ASSERT_TRUE(cancel);
    EXPECT_EQ(std::get<OrderStatus>(take_item(*cancel)).status, "PendingCancel");
    EXPECT_EQ(std::get<OrderStatus>(take_item(*cancel)).status, "Cancelled");
    // The notice with code 202 comes after the Cancelled status and is the confirmation. The
    // subscription stays open until then, so the status alone does not end it.
    EXPECT_EQ(std::get<Notice>(take_item(*cancel)).code, 202);
    EXPECT_EQ(cancel->next(kWait).kind, TakeKind::Ended);
    EXPECT_EQ(sim.records("cancelOrder")[0]["fields"], json({"4", "1", std::to_string(id), ""}));

    // Already final, and unknown: the cancel fails with TWS's text.
    for (int bad : {id, 4242}) {
        auto again = client->cancel_order(bad);
        // Sending succeeds even for an order that cannot be cancelled; the refusal comes through
        // the subscription. The order cancelled above gives 10148, and 4242, which was never
        // placed, gives 10147.
        ASSERT_TRUE(again);
        auto t = again->next(kWait);
        ASSERT_EQ(t.kind, TakeKind::Failed) << bad;
        EXPECT_NE(t.error->message().find(bad == id ? "10148" : "10147"), std::string::npos) << t.error->message();
    }
}

TEST(TwsClient, MatchingSymbolsAndContractDetails) {
    Sim sim(base_scenario());
    auto client = connected(sim);
    auto found = client->matching_symbols("apple", kWait);
    ASSERT_TRUE(found) << found.error().message();
    // The pattern is matched against the description as well, without regard to case: "apple"
    // finds both "APPLE INC" and "APPLE HOSPITALITY REIT INC", although neither symbol contains
    // it.
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ((*found)[0].contract.con_id, 265598);
    EXPECT_EQ((*found)[0].contract.description, "APPLE INC");
    EXPECT_EQ((*found)[0].contract.primary_exchange, "NASDAQ");
    // A search result names the primary exchange but no exchange to route to.
    EXPECT_EQ((*found)[0].contract.exchange, "");
    EXPECT_EQ((*found)[1].contract.symbol, "APLE");
    // A search without matches is a success with an empty list, whereas contract details for an
    // unknown symbol, at the end of this test, are an error.
    EXPECT_TRUE(client->matching_symbols("ZZZZ", kWait)->empty());
    EXPECT_EQ(sim.records("reqMatchingSymbols")[0]["named"]["pattern"], "apple");

    auto details = client->contract_details(Contract::stock("NESN"), kWait);
    ASSERT_TRUE(details) << details.error().message();
    ASSERT_EQ(details->size(), 1u);
    EXPECT_EQ((*details)[0].long_name, "NESTL\xc3\x89 SA");
    EXPECT_EQ((*details)[0].min_tick, 0.02);
    auto aapl = client->contract_details(Contract::stock("AAPL"), kWait);
    // The hours are split at the semicolon, and the CLOSED day counts as an entry: one session and
    // one closed day make 2.
    EXPECT_EQ((*aapl)[0].trading_hours_entries().size(), 2u);
    // Held in a variable because req below refers into it. Records are in the order of arrival, so
    // the first is the NESN request.
    auto reqs = sim.records("reqContractDetails");
    auto& req = reqs[0]["named"];
    EXPECT_EQ(req["symbol"], "NESN");
    EXPECT_EQ(req["secType"], "STK");
    EXPECT_EQ(req["exchange"], "SMART");
    EXPECT_EQ(req["currency"], "USD");

    auto unknown = client->contract_details(Contract::stock("NOPE"), kWait);
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().message().find("TWS error 200"), std::string::npos) << unknown.error().message();
}

TEST(TwsClient, RequestErrorsAndSlowAnswersFailOnlyTheirRequest) {
    json scenario = base_scenario();
    // "$reqId" is filled in with the id of the request being answered, which is what ties this
    // error to one subscription and not to the connection.
    scenario["responses"]["reqAccountSummary"]["replace"] =
        json::parse(R"([{"error": {"id": "$reqId", "code": 322, "message": "Maximum number of account summary requests exceeded"}}])");
    scenario["responses"]["reqMatchingSymbols"]["delay_ms"] = 1500;
    Sim sim(scenario);
    auto client = connected(sim);

    auto sub = client->account_summary("All", {"NetLiquidation"});
    ASSERT_TRUE(sub);
    auto t = sub->next(kWait);
    ASSERT_EQ(t.kind, TakeKind::Failed);
    EXPECT_EQ(t.error->message(), "TWS error 322: Maximum number of account summary requests exceeded");
    EXPECT_EQ(sub->next(kWait).kind, TakeKind::Failed);  // the end repeats, it never blocks

    // The simulator waits 1500 ms before it answers and the caller gives up after 200, so the
    // answer comes when its request no longer exists.
    auto slow = client->matching_symbols("AAPL", 200ms);
    ASSERT_FALSE(slow);
    EXPECT_NE(slow.error().message().find("within 200 ms"), std::string::npos);
    // The late answer belongs to nobody and disturbs nothing.
    auto positions = client->positions();
    EXPECT_EQ(until_end<PositionEnd>(*positions).size(), 3u);
}

TEST(TwsClient, MalformedAnswersFailTheRequestAndKeepTheStreamAligned) {
    json scenario = base_scenario();
    // "ten" stands where the number of shares belongs, so the row cannot be decoded. The end
    // marker that follows is well formed.
    scenario["responses"]["reqPositions"]["replace"] = json::parse(
        R"([{"fields": [61, 3, "DU111", 1, "A", "STK", "", "0", "", "", "N", "USD", "A", "N", "ten", "1"]},
            {"fields": [62, 1]}])");
    // Here the bad value, "abc", sits in a message that does carry a request id, so the client
    // knows which request to fail.
    scenario["responses"]["reqPnL"]["replace"] =
        json::parse(R"([{"fields": [94, "$reqId", "abc", "0", "0"]}])");
    Sim sim(scenario);
    auto client = connected(sim);

    // A position message without a request id is dropped alone: the snapshot goes on to its end marker.
    auto positions = client->positions();
    auto t = positions->next(kWait);
    ASSERT_TRUE(t.has_item()) << (t.error ? t.error->message() : "");
    EXPECT_TRUE(std::holds_alternative<PositionEnd>(*t.item));

    auto pnl = client->pnl("DU111", "");
    auto p = pnl->next(kWait);
    // Failing one request is the opposite of the position case above, where the bad row vanished
    // and the snapshot completed: the difference is whether the message could be assigned to a
    // request.
    ASSERT_EQ(p.kind, TakeKind::Failed);
    EXPECT_NE(p.error->message().find("dailyPnL"), std::string::npos) << p.error->message();

    // The connection goes on.
    EXPECT_TRUE(client->is_connected());
    // A correct answer now shows that the decoder still starts at the right byte after two
    // unreadable messages.
    EXPECT_EQ(client->matching_symbols("AAPL", kWait)->size(), 1u);
}

// An end marker normally has a version after its message id, as in [62, 1]. Here just the id is
// sent, and that must be enough: insisting on the version would leave the reader waiting for an
// end that had already come.
TEST(TwsClient, AnEndMarkerWithoutItsVersionStillEndsTheSnapshot) {
    json scenario = base_scenario();
    scenario["responses"]["reqPositions"]["replace"] = json::parse(R"([{"fields": [62]}])");
    scenario["responses"]["reqAllOpenOrders"]["replace"] = json::parse(R"([{"fields": [53]}])");
    Sim sim(scenario);
    auto client = connected(sim);
    auto positions = client->positions();
    // Nothing but the marker itself, so the size is 1.
    EXPECT_EQ(until_end<PositionEnd>(*positions).size(), 1u);
    auto orders = client->all_open_orders();
    EXPECT_EQ(until_end<OpenOrderEnd>(*orders).size(), 1u);
}

TEST(TwsClient, OpenOrdersAfterAnAnswerThatNeverEnded) {
    json scenario = base_scenario();
    // With a count of 1 the silent answer is used for the first request only; the second gets the
    // scenario's orders.
    scenario["responses"]["reqAllOpenOrders"] = json::parse(R"({"replace": [], "count": 1})");
    Sim sim(scenario);
    auto client = connected(sim);

    auto first = client->all_open_orders();
    ASSERT_TRUE(first);
    // Empty means that the wait ran out while the subscription is still open, unlike Ended or
    // Failed.
    EXPECT_EQ(first->next(200ms).kind, TakeKind::Empty);  // TWS never answers this one
    first->cancel();

    // The open orders request has no id, so the client cannot read from an answer which request it
    // belongs to. The abandoned first one must not claim or swallow the answer meant for this one.
    auto second = client->all_open_orders();
    ASSERT_TRUE(second);
    auto items = until_end<OpenOrderEnd>(*second);
    // Orders are counted without their statuses. Two is one complete answer; fewer would mean that
    // part of it went to the cancelled subscription.
    EXPECT_EQ(std::count_if(items.begin(), items.end(),
                            [](const auto& i) { return std::holds_alternative<OpenOrder>(i); }),
              2);
}

TEST(TwsClient, SymbolSearchesAreSpacedAsTwsRequires) {
    // The simulator, as TWS, ignores a search that arrives within a second of the last one it answered.
    Sim sim(base_scenario());
    auto client = connected(sim);
    // Gives the error text, or an empty string on success, so a failed comparison prints the
    // reason.
    auto search = [&](const char* pattern) {
        auto r = client->matching_symbols(pattern, kWait);
        return r ? std::string() : r.error().message();
    };
    EXPECT_EQ(search("AAPL"), "");
    EXPECT_EQ(search("APLE"), "");
    // Two threads at once queue behind each other.
    auto a = std::async(std::launch::async, search, "apple");
    auto b = std::async(std::launch::async, search, "MSFT");
    EXPECT_EQ(a.get(), "");
    EXPECT_EQ(b.get(), "");

    auto r = sim.records("reqMatchingSymbols");
    ASSERT_EQ(r.size(), 4u);
    // The times are those recorded by the simulator, so it is the spacing at the receiver that
    // counts and not the moment of the calls. Four searches need at least three seconds.
    for (std::size_t i = 0; i < r.size(); ++i) {
        EXPECT_FALSE(r[i].contains("ignored")) << i;
        if (i > 0) {
            EXPECT_GE(r[i]["time"].get<double>() - r[i - 1]["time"].get<double>(), 1.0) << i;
        }
    }
}

TEST(TwsClient, BrokenConnectionsEndEverySubscription) {
    struct Case {
        const char* name;
        const char* actions;
        std::string expected;
    };
    // The hex 01000000 is a frame length of 16777216, one above the limit. In the second case the
    // length says 0x10, so 16 bytes, but four follow before the close, which makes it a cut
    // message and not a clean end. The 1300 error has no request id and therefore concerns the
    // whole connection.
    const Case cases[] = {
        {"frame above the limit", R"([{"raw_hex": "01000000"}])", "above the 16777215 byte limit"},
        {"close in the middle of a frame", R"([{"raw_hex": "0000001036310033"}, {"close": true}])",
         "in the middle of a message"},
        {"close between frames", R"([{"close": true}])", "connection closed by TWS/Gateway"},
        {"1300 port changed", R"([{"error": {"code": 1300, "message": "TWS socket port has been reset"}}])",
         "TWS error 1300"},
    };
    for (const auto& c : cases) {
        json scenario = base_scenario();
        scenario["responses"]["reqPositions"]["replace"] = json::parse(c.actions);
        Sim sim(scenario);
        auto client = connected(sim);
        auto updates = client->order_updates();
        auto pnl = client->pnl("DU111", "");
        // Opened last, because this request sets off the fault. The other two have to exist before
        // it, or they could not be opened at all.
        auto positions = client->positions();
        ASSERT_TRUE(updates && pnl && positions) << c.name;
        Take<PositionItem> t;
        // What arrived before the break is still delivered, so the items are read off until the
        // end shows.
        do {
            t = positions->next(kWait);
        } while (t.has_item());
        // Ended together with an error means that the connection broke. A request refused by
        // itself gives Failed, as the tests above show.
        ASSERT_EQ(t.kind, TakeKind::Ended) << c.name;
        ASSERT_TRUE(t.error) << c.name;
        EXPECT_NE(t.error->message().find(c.expected), std::string::npos) << c.name << ": " << t.error->message();
        Take<PnlUpdate> p;
        // The P&L stream may have received updates before the break, so it too is drained first.
        do {
            p = pnl->next(kWait);
        } while (p.has_item());
        EXPECT_EQ(p.kind, TakeKind::Ended) << c.name;
        Take<OrderUpdate> u;
        do {
            u = updates->next(kWait);
        } while (u.has_item());
        EXPECT_EQ(u.kind, TakeKind::Ended) << c.name;
        EXPECT_FALSE(client->is_connected()) << c.name;
        EXPECT_FALSE(client->positions()) << c.name;
        // Even an order id is refused now, although one could be counted up locally: it could not
        // be used on a dead connection.
        EXPECT_FALSE(client->next_order_id()) << c.name;
    }
}

TEST(TwsClient, ConnectivityNoticesReachEveryConnectivitySubscription) {
    json scenario = base_scenario();
    // After the answer to reqIds: TWS loses its servers, a farm notice, the link broken, and two restores.
    scenario["responses"]["reqIds"]["after"] = json::parse(R"([
        {"error": {"code": 1100, "message": "Connectivity between IB and Trader Workstation has been lost."}},
        {"error": {"code": 2104, "message": "Market data farm connection is OK:usfarm"}},
        {"error": {"code": 2110, "message": "Connectivity between Trader Workstation and server is broken."}},
        {"error": {"code": 1102, "message": "Connectivity restored - data maintained."}},
        {"error": {"code": 1101, "message": "Connectivity restored - data lost."}}
    ])");
    Sim sim(scenario);
    auto client = connected(sim);
    // Three subscriptions, one of them cancelled before any notice comes, so that leaving is shown
    // not to disturb the other two.
    auto first = client->connectivity();
    auto second = client->connectivity();
    auto dropped = client->connectivity();
    auto updates = client->order_updates();
    ASSERT_TRUE(first && second && dropped && updates);
    dropped->cancel();
    // The notices are attached to the answer to reqIds, so this call is what sets them off, once
    // the readers are in place.
    ASSERT_TRUE(client->request_next_valid_id(kWait));
    // TWS answers in order: once the accounts are back, every notice sent before them has been routed.
    ASSERT_TRUE(client->request_managed_accounts(kWait));

    // Five notices are sent and four expected: 2104 is about a data farm and not about
    // connectivity. The order is that of sending.
    const std::vector<std::pair<int, std::string>> expected = {
        {1100, "Connectivity between IB and Trader Workstation has been lost."},
        {2110, "Connectivity between Trader Workstation and server is broken."},
        {1102, "Connectivity restored - data maintained."},
        {1101, "Connectivity restored - data lost."},
    };
    for (auto* sub : {&*first, &*second}) {
        std::vector<std::pair<int, std::string>> got;
        // No waiting is needed, as the round trip above has made sure that the notices are already
        // queued.
        for (auto t = sub->try_next(); t.has_item(); t = sub->try_next()) got.emplace_back(t.item->code, t.item->message);
        EXPECT_EQ(got, expected);
    }
    EXPECT_EQ(dropped->try_next().kind, TakeKind::Ended);

    // The notices still reach the order updates; subscribing sent nothing to TWS.
    std::vector<int> codes;
    for (auto t = updates->try_next(); t.has_item(); t = updates->try_next()) {
        if (auto* n = std::get_if<Notice>(&*t.item)) codes.push_back(n->code);
    }
    // The farm notice from connecting may or may not come before these, so the last five are
    // compared. The size has to be asserted first, since end() - 5 would otherwise point outside
    // the vector.
    ASSERT_GE(codes.size(), 5u);
    EXPECT_EQ(std::vector<int>(codes.end() - 5, codes.end()), (std::vector<int>{1100, 2104, 2110, 1102, 1101}));
    std::vector<std::string> sent;
    for (const auto& r : sim.records()) sent.push_back(r["name"]);
    // The complete list of messages is compared, so any request sent by connectivity() or
    // order_updates() would show up here.
    EXPECT_EQ(sent, (std::vector<std::string>{"hello", "startApi", "reqIds", "reqManagedAccts"}));

    // Dropping the client ends them.
    client.reset();
    // A subscription may outlive its client; it then reports its end instead of touching something
    // that is gone.
    EXPECT_EQ(first->next(kWait).kind, TakeKind::Ended);
}

TEST(TwsClient, ConnectivitySubscriptionsEndWithTheConnection) {
    json scenario = base_scenario();
    // The simulator closes the connection instead of answering, so the request below fails and the
    // subscription learns of it without having asked for anything.
    scenario["responses"]["reqIds"]["replace"] = json::parse(R"([{"close": true}])");
    Sim sim(scenario);
    auto client = connected(sim);
    auto sub = client->connectivity();
    ASSERT_TRUE(sub);
    EXPECT_FALSE(client->request_next_valid_id(kWait));
    auto t = sub->next(kWait);
    EXPECT_EQ(t.kind, TakeKind::Ended);
    // The reason is kept with the end, so a reader can tell a lost connection from its own cancel.
    ASSERT_TRUE(t.error);
    EXPECT_NE(t.error->message().find("connection closed by TWS/Gateway"), std::string::npos) << t.error->message();
    // On a dead connection a new subscription is refused at once, instead of being opened and then
    // ended.
    EXPECT_FALSE(client->connectivity());
}

TEST(TwsClient, DroppingTheClientWakesBlockedReaders) {
    json scenario = base_scenario();
    scenario["pnl"] = json::object();  // no P&L answers: the reader blocks
    Sim sim(scenario);
    auto client = connected(sim);
    auto pnl = client->pnl("DU111", "");
    auto updates = client->order_updates();
    ASSERT_TRUE(pnl && updates);
    auto blocked = std::async(std::launch::async, [&] { return pnl->next(); });  // no timeout
    // Still waiting after 100 ms, so the reader is blocked in next() when the client goes away.
    // Without this check it might find the end already there and never have slept.
    EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
    client.reset();
    ASSERT_EQ(blocked.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(blocked.get().kind, TakeKind::Ended);
    // Notices that arrived before the drop (e.g. the farm notices after connect) are still delivered first.
    auto last = updates->try_next();
    while (last.kind == TakeKind::Item) last = updates->try_next();
    EXPECT_EQ(last.kind, TakeKind::Ended);
}

TEST(TwsClient, ConcurrentRequestsFromSeveralThreads) {
    Sim sim(base_scenario());
    auto client = connected(sim);
    auto first = client->next_order_id();
    ASSERT_TRUE(first);
    std::vector<std::future<bool>> jobs;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop goes on changing t while the
        // threads run.
        jobs.push_back(std::async(std::launch::async, [&, t] {
            for (int i = 0; i < 5; ++i) {
                // Threads 0 and 2 search and threads 1 and 3 ask for details, so two kinds of
                // answers are in flight together. The ten searches are spaced by a second, which
                // makes this a slow test.
                if (t % 2 == 0) {
                    auto r = client->matching_symbols("AAPL", kWait);
                    // The content is checked along with the count, so an answer given to the wrong
                    // thread does not pass.
                    if (!r || r->size() != 1 || (*r)[0].contract.symbol != "AAPL") return false;
                } else {
                    auto r = client->contract_details(Contract::stock("AAPL"), kWait);
                    if (!r || r->size() != 1 || (*r)[0].contract.con_id != 265598) return false;
                }
                if (!client->next_order_id()) return false;
            }
            return true;
        }));
    }
    for (auto& j : jobs) EXPECT_TRUE(j.get());
    // Four threads took five ids each, and this call takes one more: 20 + 1. An id handed out
    // twice would leave the counter lower.
    EXPECT_EQ(*client->next_order_id(), *first + 21);
}

TEST(TwsClient, DepthRowsPrintsAndStreamingTicksWithTheirCancels) {
    json scenario = base_scenario();
    scenario["market_data"]["AAPL"] = {{"live", true}, {"bid", 189.5}, {"bidSize", 300}};
    // Added after the regular ticks: message 45 is a generic tick, here with type 49 and value 0.
    scenario["responses"]["reqMktData"]["after"] = json::parse(R"([{"fields": [45, 6, "$reqId", 49, "0"]}])");
    // The two depth messages differ in layout. Message 13 has the market maker between position
    // and operation and a smart flag at the end; message 12 has neither, and its size is left
    // empty here.
    scenario["responses"]["reqMktDepth"]["replace"] = json::parse(R"([
      {"fields": [13, 1, "$reqId", 2, "NSDQ", 0, 1, 189.5, "0.5", 1]},
      {"fields": [12, 1, "$reqId", 1, 2, 0, 0, ""]},
      {"error": {"id": "$reqId", "code": 317, "message": "Market depth data has been RESET."}}
    ])");
    // The number after the request id selects the layout of what follows. Type 2 is a trade with
    // one price and size, while type 3 carries two prices and two sizes.
    scenario["responses"]["reqTickByTickData"]["replace"] = json::parse(R"([
      {"fields": [99, "$reqId", 2, 1744742857, 189.52, 100, 2, "NASDAQ", "T I"]},
      {"fields": [99, "$reqId", 3, 1744742858, 189.5, 189.55, 300, 200, 0]}
    ])");
    Sim sim(scenario);
    auto client = connected(sim);

    auto quotes = client->market_data(Contract::stock("AAPL"), false);
    ASSERT_TRUE(quotes);
    // tickReqParams is skipped; marketDataType, the bid with its size, the size alone, the generic tick.
    EXPECT_EQ(std::get<MarketDataType>(take_item(*quotes)).type, 1);
    EXPECT_EQ(std::get<TickPrice>(take_item(*quotes)).price, 189.5);
    EXPECT_EQ(std::get<TickSize>(take_item(*quotes)).size, 300.0);
    auto generic = std::get<TickGeneric>(take_item(*quotes));
    EXPECT_EQ(generic.tick_type, 49);
    EXPECT_EQ(generic.value, 0.0);

    auto depth = client->market_depth(Contract::stock("AAPL"), 10, true);
    ASSERT_TRUE(depth);
    auto l2 = std::get<MarketDepth>(take_item(*depth));
    EXPECT_EQ(l2.position, 2);
    EXPECT_EQ(l2.market_maker, "NSDQ");
    EXPECT_EQ(l2.operation, 0);
    EXPECT_EQ(l2.side, 1);
    EXPECT_EQ(l2.price, 189.5);
    EXPECT_EQ(l2.size, 0.5);
    EXPECT_TRUE(l2.smart_depth);
    auto plain = std::get<MarketDepth>(take_item(*depth));
    EXPECT_EQ(plain.position, 1);
    EXPECT_EQ(plain.operation, 2);
    EXPECT_EQ(plain.side, 0);
    // An empty size means that none was sent, which is not the same as a size of 0. A missing
    // market maker, by contrast, is an empty string.
    EXPECT_EQ(plain.size, std::nullopt);
    EXPECT_EQ(plain.market_maker, "");
    // A reset is information: the stream goes on.
    EXPECT_EQ(std::get<Notice>(take_item(*depth)).code, 317);
    // Empty and not Ended: code 317 carries the id of this request, yet must not close it as other
    // errors with an id do.
    EXPECT_EQ(depth->try_next().kind, TakeKind::Empty);

    auto prints = client->tick_by_tick(Contract::stock("AAPL"), "AllLast");
    ASSERT_TRUE(prints);
    auto trade = std::get<TickByTick>(take_item(*prints));
    EXPECT_EQ(trade.tick_type, 2);
    EXPECT_EQ(trade.time, 1744742857);
    EXPECT_EQ(trade.price, 189.52);
    EXPECT_EQ(trade.size, 100.0);
    EXPECT_EQ(trade.attr_mask, 2);
    EXPECT_EQ(trade.exchange, "NASDAQ");
    EXPECT_EQ(trade.special_conditions, "T I");
    EXPECT_EQ(std::get<TickByTick>(take_item(*prints)).tick_type, 3);  // not a trade: its type alone

    // These are copies, so they stay valid after the list of records they came from is gone.
    auto md = sim.records("reqMktData").at(0)["named"];
    auto dr = sim.records("reqMktDepth").at(0)["named"];
    auto tr = sim.records("reqTickByTickData").at(0)["named"];
    EXPECT_EQ(md["snapshot"], "0");
    EXPECT_EQ(dr["numRows"], "10");
    EXPECT_EQ(dr["isSmartDepth"], "1");
    EXPECT_EQ(dr["exchange"], "SMART");
    EXPECT_EQ(tr["tickType"], "AllLast");
    // Each cancel names its request; the depth cancel repeats the SMART flag.
    quotes->cancel();
    depth->cancel();
    prints->cancel();
    EXPECT_EQ(sim.await_records("cancelMktData").at(0)["named"]["reqId"], md["reqId"]);
    auto dc = sim.await_records("cancelMktDepth").at(0)["named"];
    EXPECT_EQ(dc["reqId"], dr["reqId"]);
    EXPECT_EQ(dc["isSmartDepth"], "1");
    EXPECT_EQ(sim.await_records("cancelTickByTickData").at(0)["named"]["reqId"], tr["reqId"]);
    // Covers the whole session, cancels included: the simulator found nothing wrong with any
    // message it received.
    for (const json& r : sim.records()) EXPECT_FALSE(r.contains("error")) << r.dump();
}

TEST(TwsClient, RefusedDepthAndTickByTickRequestsEndWithTheirNotice) {
    json scenario = base_scenario();
    // Three situations: AAPL has live data, TSLA has data but not live, and ZZZZ is not listed.
    scenario["market_data"] = {{"AAPL", {{"live", true}, {"bid", 1.5}}}, {"TSLA", {{"bid", 2.5}}}};
    Sim sim(scenario);
    auto client = connected(sim);
    // An unknown contract gives 200 for both kinds of request. Missing live data has a code for
    // each: 354 for depth and 10089 for tick by tick.
    struct Case {
        const char* symbol;
        bool depth;
        int code;
    } cases[] = {{"ZZZZ", true, 200}, {"TSLA", true, 354}, {"ZZZZ", false, 200}, {"TSLA", false, 10089}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.symbol) + (c.depth ? " depth" : " prints"));
        // Generic because the two calls return different subscription types. The subscription is
        // taken by value and destroyed when the lambda returns, and that is the moment at which a
        // cancel would be sent.
        auto check = [&](auto sub) {
            ASSERT_TRUE(sub);
            EXPECT_EQ(std::get<Notice>(take_item(*sub)).code, c.code);
            auto end = sub->next(kWait);
            EXPECT_EQ(end.kind, TakeKind::Ended);
            EXPECT_FALSE(end.error);  // TWS ended it, not the connection
        };
        if (c.depth) {
            check(client->market_depth(Contract::stock(c.symbol), 5, true));
        } else {
            check(client->tick_by_tick(Contract::stock(c.symbol), "AllLast"));
        }
    }
    // A request TWS ended is not cancelled (TWS would answer 310 for depth): a later request, once
    // recorded, shows that no cancel went before it.
    ASSERT_TRUE(client->market_data(Contract::stock("AAPL"), true));
    // Nothing is read from the quote request, so its record has to be waited for before the
    // absence of cancels means anything.
    sim.await_records("reqMktData");
    EXPECT_TRUE(sim.records("cancelMktDepth").empty());
    EXPECT_TRUE(sim.records("cancelTickByTickData").empty());
}
