/*
 * Checks that a forwarding handle passes calls to an inner handle unchanged, and that its hooks
 * run at the right moments. Forwarder implements the hooks: target() supplies the inner handle,
 * admit() may refuse a request before it gets there, and the observers record failures and reply
 * texts that come back. A table of cases pairs an expectation on the mock with the matching call
 * through the forwarder. Two further tests cover refusal and observation, where a refused request
 * must leave the inner handle untouched and must not count as one of its failures.
 */
#include "core/broker/forwarding_handle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

namespace kestrix {
namespace {

using namespace std::chrono_literals;
using ::testing::Return;
using ::testing::StrictMock;

// Every operation of the interface, each answering what a test tells it to.
class MockHandle : public BrokerHandle {
public:
    // An operation added to the interface needs a mock here and an entry in every_operation(), or
    // its forwarding goes unchecked. The table currently has one entry for each method mocked
    // here.
    MOCK_METHOD(Result<OrderAck>, place_order, (const OrderRequest&), (const, override));
    MOCK_METHOD(Result<std::string>, cancel_order, (const std::string&, const std::string&), (const, override));
    MOCK_METHOD(Result<OrderAck>, close_position, (const std::string&, const std::string&), (const, override));
    MOCK_METHOD(Result<std::vector<SymbolSuggest>>, search_symbol, (const std::string&), (const, override));
    MOCK_METHOD(Result<Instrument>, get_instrument_info, (const std::string&), (const, override));
    MOCK_METHOD(Status, switch_account, (const std::string&), (const, override));
    MOCK_METHOD(Status, subscribe_quotes, (const std::vector<std::string>&), (const, override));
    MOCK_METHOD(Status, subscribe_depth, (const std::vector<std::string>&, const std::vector<std::string>&),
                (const, override));
    MOCK_METHOD(Status, subscribe_timeandsale, (const std::vector<std::string>&, const std::vector<std::string>&),
                (const, override));
    MOCK_METHOD(Result<std::vector<Position>>, get_positions, (), (const, override));
    MOCK_METHOD(Result<std::vector<Order>>, get_orders, (), (const, override));
    MOCK_METHOD(std::string_view, broker_name, (), (const, override));
    MOCK_METHOD(Status, request_order_history, (std::int64_t, std::int64_t), (const, override));
    MOCK_METHOD(Status, request_short_locate, (const std::string&, std::int64_t, const std::string&),
                (const, override));
    MOCK_METHOD(Status, accept_short_locate, (const std::string&), (const, override));
    MOCK_METHOD(Status, decline_short_locate, (const std::string&), (const, override));
    MOCK_METHOD(void, disconnect, (), (const, override));
    MOCK_METHOD(std::optional<std::string>, order_account, (), (const, override));
    MOCK_METHOD(bool, live_trading_allowed, (), (const, override));
    MOCK_METHOD(AbsentPaperFlag, absent_paper_flag, (), (const, override));
    MOCK_METHOD(Result<std::string>, preview_order, (const OrderRequest&), (const, override));
    MOCK_METHOD(Result<OrderAck>, close_symbol_position, (const std::string&), (const, override));
    MOCK_METHOD(Result<std::vector<QuoteSnapshot>>, quote_snapshots,
                (const std::vector<std::string>&, std::chrono::milliseconds), (const, override));
    MOCK_METHOD(bool, connection_gone, (const Error&), (const, override));
    MOCK_METHOD(bool, connection_gone_reply, (std::string_view), (const, override));
    MOCK_METHOD(BrokerLink, link, (), (const, override));
    MOCK_METHOD(bool, orders_event_is_one_change, (), (const, override));
    MOCK_METHOD(const BrokerCapabilities&, capabilities, (), (const, override));
    MOCK_METHOD(Status, release_quotes, (const std::vector<std::string>&), (const, override));
};

// Forwards to the mock; optionally refuses requests; records what it was shown.
class Forwarder final : public ForwardingHandle {
public:
    // The forwarder shares ownership of the inner handle, so a test can keep its own pointer for
    // setting expectations.
    explicit Forwarder(std::shared_ptr<const BrokerHandle> inner) : inner_(std::move(inner)) {}

    // While this is empty, requests are admitted. It is read again for each request, so a test may
    // set it after construction.
    std::optional<Error> refuse;
    // The hooks are const, like the operations that lead to them, so what they record has to be
    // mutable.
    mutable std::vector<Error> failures;
    mutable std::vector<std::string> replies;
    // Counts calls of target(), which shows how often an operation asked for the inner handle,
    // even where the mock itself was not reached.
    mutable int targets = 0;

private:
    // Returns a shared_ptr by value, so whoever receives it keeps the inner handle alive while
    // using it.
    std::shared_ptr<const BrokerHandle> target() const override {
        ++targets;
        return inner_;
    }
    // An empty Status means the request may go on; an error becomes the answer of the refused
    // operation.
    Status admit(const BrokerHandle&) const override {
        if (refuse) return fail(*refuse);
        return {};
    }
    void observe_failure(const BrokerHandle&, const Error& e) const override { failures.push_back(e); }
    // The view is copied into a string, because the reply it points into belongs to the answer and
    // may be gone before the test looks.
    void observe_reply(const BrokerHandle&, std::string_view r) const override { replies.emplace_back(r); }

    std::shared_ptr<const BrokerHandle> inner_;
};

// Builds an equal order on each call, so the mock's matcher and the caller can use it separately.
// The values are distinctive, such as quantity 3 and limit 9.5, so that a lost field does not pass
// as a default.
OrderRequest an_order() {
    return OrderRequest{.symbol = "AAPL", .side = Side::Sell, .quantity = 3, .order_type = OrderType::Limit,
                        .limit_price = 9.5, .time_in_force = TimeInForce::Gtc};
}

// Compares by value with the order's own equality, so the forwarder may hand on either the same
// object or an equal copy.
auto is_an_order() {
    return ::testing::Truly([](const OrderRequest& o) {
        return o == an_order();
    });
}

// One operation: what the mock expects and answers, and the call through the forwarder with its check.
struct Case {
    const char* name;
    // Must run before call, since the mock has to know its expectation and its answer by then.
    std::function<void(MockHandle&)> expect;
    // Takes the interface type, so the call goes through virtual dispatch as it does for users of
    // a handle. The check of the answer sits in the same function.
    std::function<void(const BrokerHandle&)> call;
};

// The table outlives this function's locals, so the lambdas capture a, b and gone by value;
// references would dangle by the time the test runs them.
std::vector<Case> every_operation() {
    // The two lists differ in content and length, so swapped arguments are noticed. Depth is
    // called with (a, b) and time and sale with (b, a), so a mix-up between those two is noticed
    // as well.
    const std::vector<std::string> a{"A", "B"}, b{"C"};
    // Used as the answer of some operations and as the argument of connection_gone, so errors are
    // checked in both directions.
    const Error gone = Error::http("HTTP 401 gone");
    return {
        {"place_order",
         [](MockHandle& m) {
             EXPECT_CALL(m, place_order(is_an_order())).WillOnce(Return(OrderAck{.order_id = "1", .reply = "placed 1"}));
         },
         [](const BrokerHandle& h) {
             // Comparing the whole Result covers success, order id and reply text at once.
             EXPECT_EQ(h.place_order(an_order()), Result<OrderAck>(OrderAck{.order_id = "1", .reply = "placed 1"}));
         }},
        {"cancel_order",
         [](MockHandle& m) { EXPECT_CALL(m, cancel_order("ACC", "CH9")).WillOnce(Return("cancelled")); },
         [](const BrokerHandle& h) { EXPECT_EQ(h.cancel_order("ACC", "CH9").value(), "cancelled"); }},
        {"close_position",
         [gone](MockHandle& m) { EXPECT_CALL(m, close_position("P7", "MSFT")).WillOnce(Return(fail(gone))); },
         [gone](const BrokerHandle& h) { EXPECT_EQ(h.close_position("P7", "MSFT").error(), gone); }},
        {"search_symbol",
         [](MockHandle& m) {
             EXPECT_CALL(m, search_symbol("AA")).WillOnce(Return(std::vector<SymbolSuggest>{{.name = "AAL"}}));
         },
         [](const BrokerHandle& h) { EXPECT_EQ(h.search_symbol("AA").value().at(0).name, "AAL"); }},
        {"get_instrument_info",
         [](MockHandle& m) {
             EXPECT_CALL(m, get_instrument_info("IBM")).WillOnce(Return(Instrument{.symbol = "IBM"}));
         },
         [](const BrokerHandle& h) { EXPECT_EQ(h.get_instrument_info("IBM").value().symbol, "IBM"); }},
        {"switch_account", [gone](MockHandle& m) { EXPECT_CALL(m, switch_account("U2")).WillOnce(Return(fail(gone))); },
         [gone](const BrokerHandle& h) { EXPECT_EQ(h.switch_account("U2").error(), gone); }},
        {"subscribe_quotes", [a](MockHandle& m) { EXPECT_CALL(m, subscribe_quotes(a)).WillOnce(Return(Status{})); },
         [a](const BrokerHandle& h) { EXPECT_TRUE(h.subscribe_quotes(a)); }},
        {"subscribe_depth",
         [a, b](MockHandle& m) { EXPECT_CALL(m, subscribe_depth(a, b)).WillOnce(Return(Status{})); },
         [a, b](const BrokerHandle& h) { EXPECT_TRUE(h.subscribe_depth(a, b)); }},
        {"subscribe_timeandsale",
         [a, b](MockHandle& m) { EXPECT_CALL(m, subscribe_timeandsale(b, a)).WillOnce(Return(fail(Error::io("x")))); },
         [a, b](const BrokerHandle& h) { EXPECT_EQ(h.subscribe_timeandsale(b, a).error(), Error::io("x")); }},
        {"get_positions",
         [](MockHandle& m) {
             // One element with a single field set is enough to tell the inner handle's list from
             // an empty default one.
             EXPECT_CALL(m, get_positions()).WillOnce(Return(std::vector<Position>{{.quantity = 4.0}}));
         },
         [](const BrokerHandle& h) { EXPECT_EQ(h.get_positions().value().at(0).quantity, 4.0); }},
        {"get_orders",
         [](MockHandle& m) { EXPECT_CALL(m, get_orders()).WillOnce(Return(std::vector<Order>{{.version = 5}})); },
         [](const BrokerHandle& h) { EXPECT_EQ(h.get_orders().value().at(0).version, 5); }},
        {"broker_name", [](MockHandle& m) { EXPECT_CALL(m, broker_name()).WillOnce(Return("inner")); },
         [](const BrokerHandle& h) { EXPECT_EQ(h.broker_name(), "inner"); }},
        {"request_order_history",
         [](MockHandle& m) { EXPECT_CALL(m, request_order_history(11, 22)).WillOnce(Return(Status{})); },
         [](const BrokerHandle& h) { EXPECT_TRUE(h.request_order_history(11, 22)); }},
        {"request_short_locate",
         [](MockHandle& m) { EXPECT_CALL(m, request_short_locate("GME", 300, "LOC")).WillOnce(Return(Status{})); },
         [](const BrokerHandle& h) { EXPECT_TRUE(h.request_short_locate("GME", 300, "LOC")); }},
        {"accept_short_locate",
         [](MockHandle& m) { EXPECT_CALL(m, accept_short_locate("L1")).WillOnce(Return(Status{})); },
         [](const BrokerHandle& h) { EXPECT_TRUE(h.accept_short_locate("L1")); }},
        {"decline_short_locate",
         [](MockHandle& m) { EXPECT_CALL(m, decline_short_locate("L2")).WillOnce(Return(Status{})); },
         [](const BrokerHandle& h) { EXPECT_TRUE(h.decline_short_locate("L2")); }},
        {"disconnect", [](MockHandle& m) { EXPECT_CALL(m, disconnect()).Times(1); },
         [](const BrokerHandle& h) { h.disconnect(); }},
        {"order_account",
         [](MockHandle& m) { EXPECT_CALL(m, order_account()).WillOnce(Return(std::optional<std::string>("U9"))); },
         [](const BrokerHandle& h) { EXPECT_EQ(h.order_account(), "U9"); }},
        {"live_trading_allowed", [](MockHandle& m) { EXPECT_CALL(m, live_trading_allowed()).WillOnce(Return(true)); },
         [](const BrokerHandle& h) { EXPECT_TRUE(h.live_trading_allowed()); }},
        {"absent_paper_flag",
         [](MockHandle& m) { EXPECT_CALL(m, absent_paper_flag()).WillOnce(Return(AbsentPaperFlag::Allow)); },
         [](const BrokerHandle& h) { EXPECT_EQ(h.absent_paper_flag(), AbsentPaperFlag::Allow); }},
        {"preview_order",
         [](MockHandle& m) { EXPECT_CALL(m, preview_order(is_an_order())).WillOnce(Return("margin ok")); },
         [](const BrokerHandle& h) { EXPECT_EQ(h.preview_order(an_order()).value(), "margin ok"); }},
        {"close_symbol_position",
         [](MockHandle& m) {
             EXPECT_CALL(m, close_symbol_position("NVDA")).WillOnce(Return(OrderAck{.order_id = "8", .reply = "closing"}));
         },
         [](const BrokerHandle& h) { EXPECT_EQ(h.close_symbol_position("NVDA").value().reply, "closing"); }},
        {"quote_snapshots",
         [a](MockHandle& m) {
             // The unusual timeout of 1234 ms shows that the caller's value is passed on rather
             // than replaced by a fixed one.
             EXPECT_CALL(m, quote_snapshots(a, std::chrono::milliseconds(1234)))
                 .WillOnce(Return(std::vector<QuoteSnapshot>{{.symbol = "A", .bid = 1.5}}));
         },
         [a](const BrokerHandle& h) {
             EXPECT_EQ(h.quote_snapshots(a, 1234ms).value(), (std::vector<QuoteSnapshot>{{.symbol = "A", .bid = 1.5}}));
         }},
        {"connection_gone", [gone](MockHandle& m) { EXPECT_CALL(m, connection_gone(gone)).WillOnce(Return(true)); },
         [gone](const BrokerHandle& h) { EXPECT_TRUE(h.connection_gone(gone)); }},
        {"connection_gone_reply",
         [](MockHandle& m) {
             EXPECT_CALL(m, connection_gone_reply(std::string_view("<html>"))).WillOnce(Return(true));
         },
         [](const BrokerHandle& h) { EXPECT_TRUE(h.connection_gone_reply("<html>")); }},
        {"link",
         [](MockHandle& m) { EXPECT_CALL(m, link()).WillOnce(Return(BrokerLink{Error::io("down"), 3})); },
         [](const BrokerHandle& h) {
             // Both parts are checked, as the link carries the current error and, separately, a
             // count of restorations.
             auto l = h.link();
             EXPECT_EQ(l.down, Error::io("down"));
             EXPECT_EQ(l.restorations, 3u);
         }},
        {"release_quotes",
         [a](MockHandle& m) { EXPECT_CALL(m, release_quotes(a)).WillOnce(Return(fail(Error::io("x")))); },
         [a](const BrokerHandle& h) { EXPECT_EQ(h.release_quotes(a).error(), Error::io("x")); }},
        {"orders_event_is_one_change",
         [](MockHandle& m) { EXPECT_CALL(m, orders_event_is_one_change()).WillOnce(Return(true)); },
         [](const BrokerHandle& h) { EXPECT_TRUE(h.orders_event_is_one_change()); }},
        {"capabilities",
         [](MockHandle& m) {
             // Static because ReturnRef keeps only a reference, and the mock is called after this
             // lambda has returned; a plain local would be destroyed by then.
             static const BrokerCapabilities caps{.display_name = "inner", .tick_by_tick = true};
             EXPECT_CALL(m, capabilities()).WillOnce(::testing::ReturnRef(caps));
         },
         [](const BrokerHandle& h) {
             const BrokerCapabilities& caps = h.capabilities();
             EXPECT_EQ(caps.display_name, "inner");
             EXPECT_TRUE(caps.tick_by_tick);
         }},
    };
}

// Each operation reaches the inner handle once, with its arguments, and its answer comes back unchanged.
TEST(ForwardingHandle, EveryOperationReachesTheInnerHandleOnce) {
    for (const Case& c : every_operation()) {
        SCOPED_TRACE(c.name);
        // A fresh strict mock for each case fails on any call without an expectation, so an
        // operation forwarded to the wrong method is reported instead of answered with a default.
        auto inner = std::make_shared<StrictMock<MockHandle>>();
        c.expect(*inner);
        Forwarder forwarder(inner);
        c.call(forwarder);
        // Exactly one lookup per operation, queries such as broker_name included. Two lookups
        // could reach two different handles if target() ever changed its answer between them.
        EXPECT_EQ(forwarder.targets, 1);
        ::testing::Mock::VerifyAndClearExpectations(inner.get());
    }
}

// A refused request answers with the refusal and reaches nothing; queries are never refused. (Every
// operation goes through the same `call`, which the first test shows by its one target per operation.)
TEST(ForwardingHandle, ARefusedRequestReachesNothing) {
    auto inner = std::make_shared<StrictMock<MockHandle>>();  // fails on any call it was not told of
    // Only these two queries have expectations. The requests below have none, so the strict mock
    // would fail the test if one of them got through.
    EXPECT_CALL(*inner, broker_name()).WillOnce(Return("inner"));
    EXPECT_CALL(*inner, link()).WillOnce(Return(BrokerLink{}));
    Forwarder forwarder(inner);
    forwarder.refuse = Error::io("refused");
    // The four requests return different types: an OrderAck, a string, a list and a plain Status.
    // The same refusal has to arrive intact in each.
    EXPECT_EQ(forwarder.place_order(an_order()).error(), Error::io("refused"));
    EXPECT_EQ(forwarder.cancel_order("A", "1").error(), Error::io("refused"));
    EXPECT_EQ(forwarder.get_positions().error(), Error::io("refused"));
    EXPECT_EQ(forwarder.subscribe_quotes({"X"}).error(), Error::io("refused"));
    EXPECT_EQ(forwarder.broker_name(), "inner");
    EXPECT_FALSE(forwarder.link().down);
    EXPECT_TRUE(forwarder.failures.empty());  // a refusal is not an answer of the inner handle
}

// The observers see every answer of a request: failures, and reply texts.
TEST(ForwardingHandle, ObserversSeeFailuresAndReplies) {
    auto inner = std::make_shared<StrictMock<MockHandle>>();
    // The three expectations cover the possible outcomes: success with a reply text, failure, and
    // success without any text.
    EXPECT_CALL(*inner, place_order(is_an_order()))
        .WillOnce(Return(OrderAck{.order_id = "17", .reply = "Order 17 submitted"}));
    EXPECT_CALL(*inner, get_positions()).WillOnce(Return(fail(Error::http("HTTP 401 Unauthorized"))));
    EXPECT_CALL(*inner, subscribe_quotes(std::vector<std::string>{"X"})).WillOnce(Return(Status{}));
    Forwarder forwarder(inner);
    EXPECT_TRUE(forwarder.place_order(an_order()));
    // Being observed does not consume the error: the caller still receives the failure that the
    // observer recorded.
    EXPECT_FALSE(forwarder.get_positions());
    EXPECT_TRUE(forwarder.subscribe_quotes({"X"}));
    // One entry only, since the failed get_positions and the subscription, whose Status carries no
    // text, add nothing to the replies.
    EXPECT_EQ(forwarder.replies, std::vector<std::string>{"Order 17 submitted"});
    // The two successful requests leave no trace here, so a single failure is recorded, equal to
    // the one the inner handle returned.
    EXPECT_EQ(forwarder.failures, std::vector<Error>{Error::http("HTTP 401 Unauthorized")});
}

}  // namespace
}  // namespace kestrix
