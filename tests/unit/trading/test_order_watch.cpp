// An order's fate read from stream events, and the follow loop's wait: to the final word, or to the
// settle time after the first answer.
#include "core/trading/order_watch.hpp"

#include <gtest/gtest.h>

#include "tests/unit/trading/order_record.hpp"

namespace kestrix {
namespace {

using namespace std::chrono_literals;

Order record(std::string chain, std::string status, std::optional<double> filled = {}, bool final = false) {
    return ::kestrix::testing::order_record(std::move(chain), std::move(status), filled, final);
}

TEST(OrderWatch, FollowsOnlyThisOrder) {
    OrderWatch watch("9", "100");
    // Another order of the same symbol, and a rejection by symbol only, are not this order.
    Order other = record("8", "REJECTED");
    other.orderId = "99";
    other.orderCode = "WEB-99";
    EXPECT_FALSE(watch.take(event::Orders{"P1", {other}}));
    EXPECT_FALSE(watch.take(event::OrderRejection{"", "AAPL", "no funds"}));
    EXPECT_EQ(watch.fate().kind, OrderFate::Kind::Pending);

    EXPECT_FALSE(watch.take(event::Orders{"P1", {record("9", "WORKING", 0.0)}}));
    EXPECT_EQ(watch.fate().kind, OrderFate::Kind::Working);
    EXPECT_TRUE(watch.take(event::Orders{"P1", {record("9", "COMPLETED", 10.0, true)}}));
    EXPECT_EQ(watch.fate().kind, OrderFate::Kind::Filled);
}

TEST(OrderWatch, AnAcknowledgementNamesTheOrderByBothIds) {
    // Updates may name the order by its chain id or by its own id.
    OrderAck ack{.order_id = "100", .chain_id = "9", .reply = "{}"};
    for (const char* chain : {"9", "other"}) {
        OrderWatch watch(ack);
        EXPECT_EQ(watch.id(), "9");
        Order update = record(chain, "FILLED", 10.0);
        EXPECT_TRUE(watch.take(event::Orders{"", {update}})) << chain;
    }
    OrderWatch by_order_id(OrderAck{.order_id = "42", .chain_id = std::nullopt, .reply = "Order 42 submitted"});
    EXPECT_EQ(by_order_id.id(), "42");
}

TEST(OrderWatch, FinalStatesAndRejectionReasons) {
    // A partial fill of a final order is not FILLED.
    OrderWatch partial("9");
    EXPECT_TRUE(partial.take(event::Orders{"", {record("9", "CANCELED", 4.0, true)}}));
    EXPECT_EQ(partial.fate().kind, OrderFate::Kind::Ended);
    // TWS's word, whole quantity.
    OrderWatch tws("9");
    EXPECT_TRUE(tws.take(event::Orders{"", {record("9", "FILLED", 10.0)}}));
    EXPECT_EQ(tws.fate().kind, OrderFate::Kind::Filled);
    // A rejected record without a reason waits for the message naming the order by its code.
    OrderWatch rejected("9");
    EXPECT_FALSE(rejected.take(event::Orders{"", {record("9", "REJECTED", {}, true)}}));
    EXPECT_TRUE(rejected.take(event::OrderRejection{"WEB-100", "AAPL", "Not enough buying power"}));
    EXPECT_EQ(rejected.fate().kind, OrderFate::Kind::Rejected);
    EXPECT_EQ(rejected.fate().reason, "Not enough buying power");
}

// The follow loop, on a channel whose sender stays open (a live stream that keeps quiet).
TEST(FollowOrder, EndsAtTheFinalWordOrTheSettleAfterTheFirstAnswer) {
    struct Case {
        const char* name;
        std::vector<BrokerEvent> events;
        OrderFate::Kind expected;
    };
    const Case cases[] = {
        // The fill that follows a WORKING state within the settle time is the answer.
        {"working, then filled",
         {event::Orders{"", {record("9", "WORKING", 0.0)}}, event::Orders{"", {record("9", "FILLED", 10.0)}}},
         OrderFate::Kind::Filled},
        // Working and nothing more: reported as working once the settle time is over, long before the wait.
        {"working only", {event::Orders{"", {record("9", "WORKING", 0.0)}}}, OrderFate::Kind::Working},
        // Rejected without a reason, the reason following: the reason is waited for.
        {"rejected, reason after",
         {event::Orders{"", {record("9", "REJECTED", {}, true)}}, event::OrderRejection{"WEB-100", "X", "halted"}},
         OrderFate::Kind::Rejected},
    };
    for (const Case& c : cases) {
        auto [tx, rx] = make_channel<BrokerEvent>();
        for (const auto& e : c.events) ASSERT_TRUE(tx.send(BrokerEvent(e)));
        OrderWatch watch("9");
        // A wait far beyond the settle time: a loop that ignored the settle rule would sit it out.
        const OrderFate& fate = follow_order(rx, watch, 120s);
        EXPECT_EQ(fate.kind, c.expected) << c.name;
    }
    // No answer at all: pending once the wait is over; a closed stream ends the wait.
    auto [tx, rx] = make_channel<BrokerEvent>();
    OrderWatch silent("9");
    EXPECT_EQ(follow_order(rx, silent, 50ms).kind, OrderFate::Kind::Pending);
    { auto gone = std::move(tx); }
    EXPECT_EQ(follow_order(rx, silent, 120s).kind, OrderFate::Kind::Pending);
}

TEST(AwaitPositionGone, OnlyAPositionListWithoutTheSymbolEndsIt) {
    Position held{.quantity = 5.0, .symbol = "AAPL"};
    Position flat{.quantity = 0.0, .symbol = "aapl"};
    auto [tx, rx] = make_channel<BrokerEvent>();
    ASSERT_TRUE(tx.send(event::Positions{"", {held}}));
    ASSERT_TRUE(tx.send(event::OrderRejection{"", "AAPL", "x"}));
    ASSERT_TRUE(tx.send(event::Positions{"", {flat}}));
    EXPECT_TRUE(await_position_gone(rx, "AAPL", 120s));
    ASSERT_TRUE(tx.send(event::Positions{"", {held}}));
    EXPECT_FALSE(await_position_gone(rx, "AAPL", 50ms));
}

}  // namespace
}  // namespace kestrix
