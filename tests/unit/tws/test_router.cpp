// The TWS router fed decoded messages and raw payloads directly, without a socket: where each message goes,
// how requests end and fail, and what a close or a fatal notice does to every subscription.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ibkr/tws/router.hpp"

using namespace kestrix;
using namespace kestrix::ibkr::tws;
using namespace kestrix::ibkr::tws::detail;
using namespace std::string_literals;
using std::chrono::milliseconds;

namespace {

void feed(Router& router, Incoming message) { router.route(message); }

Notice notice(int id, int code, std::string text = "text") { return Notice{id, code, std::move(text), ""}; }

OpenOrder open_order(int order_id, int client_id, bool what_if = false) {
    OpenOrder m;
    m.order.order_id = order_id;
    m.order.client_id = client_id;
    m.order.what_if = what_if;
    return m;
}

// Everything queued, then the final take (Empty when the queue is still open).
template <class T>
std::pair<std::vector<T>, Take<T>> drain(Channel<T>& channel) {
    std::vector<T> items;
    while (true) {
        auto t = channel.take(milliseconds(0));
        if (!t.has_item()) return {std::move(items), std::move(t)};
        items.push_back(std::move(*t.item));
    }
}

}  // namespace

TEST(TwsRouter, AnswersGoToTheirRequestAndTheLastOneEndsIt) {
    Router router(7);
    auto summary = router.add(&Router::summaries_, 5);
    auto symbols = router.add(&Router::symbols_, 6);
    auto details = router.add(&Router::details_, 8);
    feed(router, AccountSummaryRow{5, "DU1", "NetLiquidation", "10", "USD"});
    feed(router, AccountSummaryRow{99, "DU1", "NetLiquidation", "11", "USD"});  // nobody's: dropped
    feed(router, AccountSummaryEnd{5});
    feed(router, SymbolSamples{6, {}});
    feed(router, ContractData{8, {}});
    feed(router, ContractDataEnd{8});

    auto [rows, open] = drain(*summary);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(std::get<AccountSummaryRow>(rows[0]).value, "10");
    EXPECT_TRUE(std::holds_alternative<AccountSummaryEnd>(rows[1]));
    EXPECT_EQ(open.kind, TakeKind::Empty);  // a summary stays open for changed rows

    auto [samples, samples_end] = drain(*symbols);
    EXPECT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples_end.kind, TakeKind::Ended);
    auto [contracts, contracts_end] = drain(*details);
    EXPECT_EQ(contracts.size(), 2u);
    EXPECT_EQ(contracts_end.kind, TakeKind::Ended);
    // The ended requests are forgotten; the summary is not.
    EXPECT_FALSE(router.remove(&Router::symbols_, 6));
    EXPECT_FALSE(router.remove(&Router::details_, 8));
    EXPECT_TRUE(router.remove(&Router::summaries_, 5));
}

TEST(TwsRouter, NoticesFailTheirRequestOrTheirCancelOrReachTheOrderUpdates) {
    Router router(7);
    auto pnl = router.add(&Router::pnls_, 1'000'000'001);
    auto farm = router.add(&Router::pnls_, 1'000'000'002);
    auto cancel_ok = *router.add_cancel(30);
    auto cancel_refused = *router.add_cancel(31);
    auto updates = *router.listen(&Router::order_updates_);
    feed(router, notice(1'000'000'001, 322, "Error processing request"));
    feed(router, notice(1'000'000'002, 2104, "farm OK"));  // information naming the request: nothing fails
    OrderStatus pending;
    pending.order_id = 30;
    pending.status = "PendingCancel";
    feed(router, pending);
    feed(router, notice(30, 202, "Order Canceled - reason:"));
    feed(router, notice(31, 10148, "cannot be cancelled"));
    feed(router, notice(-1, 2104, "farm OK"));

    auto [pnl_items, pnl_end] = drain(*pnl);
    EXPECT_TRUE(pnl_items.empty());
    ASSERT_EQ(pnl_end.kind, TakeKind::Failed);
    EXPECT_EQ(pnl_end.error->message(), "TWS error 322: Error processing request");
    EXPECT_EQ(drain(*farm).second.kind, TakeKind::Empty);

    auto [cancelled, cancelled_end] = drain(*cancel_ok);
    ASSERT_EQ(cancelled.size(), 2u);  // the status and the 202
    EXPECT_EQ(std::get<OrderStatus>(cancelled[0]).status, "PendingCancel");
    EXPECT_EQ(cancelled_end.kind, TakeKind::Ended);
    auto refused = drain(*cancel_refused).second;
    ASSERT_EQ(refused.kind, TakeKind::Failed);
    EXPECT_NE(refused.error->message().find("10148"), std::string::npos);

    // The order's status and notices and the connection's own notices reach the order updates; the request
    // notices do not.
    std::vector<int> codes;
    for (auto& u : drain(*updates).first) {
        if (auto* n = std::get_if<Notice>(&u)) codes.push_back(n->code);
    }
    EXPECT_EQ(codes, (std::vector<int>{202, 10148, 2104}));
}

TEST(TwsRouter, MarketDataNoticesEndARequestByTheTypeInForceWhenItWasSent) {
    Router router(7);
    auto live = router.add(&Router::market_data_, 1);  // type 1 in force
    router.set_market_data_type(3);
    auto delayed = router.add(&Router::market_data_, 2);
    feed(router, notice(1, 10089, "needs a subscription"));
    feed(router, notice(2, 10089, "needs a subscription"));
    feed(router, TickPrice{2, 66, 1.5, 100.0, 0});
    feed(router, TickSnapshotEnd{2});

    auto [live_items, live_end] = drain(*live);
    EXPECT_EQ(live_items.size(), 1u);  // the notice, then the end
    EXPECT_EQ(live_end.kind, TakeKind::Ended);
    auto [delayed_items, delayed_end] = drain(*delayed);
    EXPECT_EQ(delayed_items.size(), 3u);  // notice, tick, snapshot end
    EXPECT_EQ(delayed_end.kind, TakeKind::Ended);
    EXPECT_FALSE(router.remove(&Router::market_data_, 2));  // ended: no cancel is due
}

TEST(TwsRouter, PositionAndOpenOrderSnapshotsGoToTheRequestTheyAnswer) {
    Router router(7);
    auto first = *router.add_positions();
    auto second = *router.add_positions();
    auto orders = *router.add_open_orders();
    PositionRow a;
    a.account = "A";
    PositionRow b;
    b.account = "B";
    feed(router, a);
    feed(router, PositionEnd{});
    feed(router, b);
    feed(router, PositionEnd{});
    feed(router, PositionEnd{});  // nobody's end marker
    feed(router, open_order(40, 7));
    feed(router, open_order(41, 7, true));  // a what-if answer is no order of the book
    feed(router, OpenOrderEnd{});

    auto accounts = [](const std::vector<PositionItem>& items) {
        std::string out;
        for (const auto& i : items) out += std::holds_alternative<PositionEnd>(i) ? "|" : std::get<PositionRow>(i).account;
        return out;
    };
    EXPECT_EQ(accounts(drain(*first).first), "A|B");  // its snapshot, then the changes
    EXPECT_EQ(accounts(drain(*second).first), "B|");
    auto [order_items, orders_end] = drain(*orders);
    ASSERT_EQ(order_items.size(), 2u);
    EXPECT_EQ(std::get<OpenOrder>(order_items[0]).order.order_id, 40);
    EXPECT_EQ(orders_end.kind, TakeKind::Ended);
    EXPECT_FALSE(router.remove_positions(first.get()));
    EXPECT_TRUE(router.remove_positions(second.get()));  // the last one: cancelPositions is due
}

TEST(TwsRouter, OrderIdsStayAboveEveryIdSeen) {
    Router router(7);
    feed(router, NextValidId{17});
    EXPECT_EQ(*router.take_order_id(), 17);
    feed(router, open_order(40, 7));
    feed(router, open_order(90, 8));  // another client's order
    EXPECT_EQ(*router.take_order_id(), 41);
    feed(router, NextValidId{5});  // never lowers the counter
    EXPECT_EQ(*router.take_order_id(), 42);
    EXPECT_EQ(*router.await_next_valid_id(1, milliseconds(0)), 5);
}

TEST(TwsRouter, UndecodableAnswersFailTheirRequestAndEndMarkersStillCount) {
    Router router(7);
    auto pnl = router.add(&Router::pnls_, 78);
    auto positions = *router.add_positions();
    router.dispatch("94\0" "78\0" "x\0"s);          // pnl with a daily P&L that is no number
    router.dispatch("62\0"s);                       // positionEnd without its version
    router.dispatch("61\0" "3\0" "DU1\0" "zz\0"s);  // a position without a contract id: dropped alone
    auto failed = drain(*pnl).second;
    ASSERT_EQ(failed.kind, TakeKind::Failed);
    EXPECT_NE(failed.error->message().find("TWS/Gateway sent a malformed pnl message"), std::string::npos)
        << failed.error->message();
    auto [items, open] = drain(*positions);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<PositionEnd>(items[0]));
}

TEST(TwsRouter, AFatalNoticeBecomesTheReasonEverySubscriptionEndsWith) {
    int fatal_calls = 0;
    Router router(7, [&] { ++fatal_calls; });
    auto summary = router.add(&Router::summaries_, 5);
    auto updates = *router.listen(&Router::order_updates_);
    auto connectivity = *router.listen(&Router::connectivity_);
    feed(router, notice(-1, 1100, "Connectivity between IB and Trader Workstation has been lost."));
    feed(router, notice(-1, 1300, "TWS socket port has been reset"));
    EXPECT_EQ(fatal_calls, 1);
    router.close(Error::io("connection closed by TWS/Gateway"));
    router.close(Error::io("a later reason"));

    EXPECT_EQ(drain(*connectivity).first.size(), 1u);
    for (auto end : {drain(*summary).second.error, drain(*updates).second.error, drain(*connectivity).second.error}) {
        ASSERT_TRUE(end);
        EXPECT_EQ(end->message(), "TWS error 1300: TWS socket port has been reset (connection reset by TWS/Gateway)");
    }
    // Once closed, registrations end or fail at once, and no order id is handed out.
    EXPECT_EQ(router.add(&Router::pnls_, 9)->take(milliseconds(0)).kind, TakeKind::Ended);
    EXPECT_FALSE(router.add_positions());
    EXPECT_FALSE(router.listen(&Router::connectivity_));
    EXPECT_FALSE(router.take_order_id());
    auto ready = router.wait_ready(Router::Clock::now(), milliseconds(0));
    ASSERT_FALSE(ready);
    EXPECT_NE(ready.error().message().find("TWS error 1300"), std::string::npos);
}
