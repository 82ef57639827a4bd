// The trading service on a recording handle: closes planned from the position, the re-read before a close
// sent as an order as the capabilities say, and the checks right before the one request goes out.
#include "core/trading/service.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrix {
namespace {

// With this pair a whole close goes out by position code. The re-read setting matters only when
// the close has to go as an order, so TradingService::close() never reaches get_positions() with
// it in these tests.
constexpr BrokerCapabilities own_close{.display_name = "own close",
                                       .close = PositionCloseMethod::ByPositionCode,
                                       .close_reread = PositionReread::StreamPicture};
// FreshRequest makes get_positions() the first recorded call of a close, which the order-of-checks
// test below relies on.
constexpr BrokerCapabilities order_close{.display_name = "order close",
                                         .close = PositionCloseMethod::OppositeOrder,
                                         .close_reread = PositionReread::FreshRequest};

// A negative quantity is a short position. Passing nullopt as the code leaves positionKey unset,
// which is how a position without a code is made.
Position position(std::string symbol, double quantity, std::optional<std::string> code = "PC-1") {
    Position p;
    p.symbol = std::move(symbol);
    p.quantity = quantity;
    if (code) p.positionKey = PositionKey{.positionCode = std::move(code)};
    return p;
}

// Writes down every call that matters to the order of the checks, in order. The guard reads
// live_trading_allowed(); the re-read is get_positions().
class RecordingHandle : public ProvidedBrokerHandle {
public:
    // Both arguments are kept as references, so the capabilities and the call list must outlive
    // the handle. The tests declare them before it.
    RecordingHandle(const BrokerCapabilities& capabilities, std::vector<std::string>& calls)
        : capabilities_(capabilities), calls_(calls) {}

    // Logs the name and keeps the request itself, so a test can check both when the order went out
    // and what was in it.
    Result<OrderAck> place_order(const OrderRequest& order) const override {
        calls_.push_back("place_order");
        placed.push_back(order);
        return OrderAck{.order_id = "7", .chain_id = std::nullopt, .reply = "ok"};
    }
    // The account goes into the log because the caller of trading.cancel() passes only the order
    // id. The expected "cancel_order A1 C-9" thus shows that the account was taken from the state.
    Result<std::string> cancel_order(const std::string& account, const std::string& id) const override {
        calls_.push_back("cancel_order " + account + " " + id);
        return std::string("cancelled");
    }
    Result<OrderAck> close_position(const std::string& code, const std::string& symbol) const override {
        calls_.push_back("close_position " + code + " " + symbol);
        return OrderAck{.reply = "{}"};
    }
    // These three leave no entry in the call log and answer with an error.
    Result<std::vector<SymbolSuggest>> search_symbol(const std::string&) const override { return fail(unused()); }
    Result<Instrument> get_instrument_info(const std::string&) const override { return fail(unused()); }
    Status switch_account(const std::string&) const override { return fail(unused()); }
    // The call is logged before the failure branch, so a failed re-read still shows in the order
    // of calls.
    Result<std::vector<Position>> get_positions() const override {
        calls_.push_back("get_positions");
        if (!fresh) return fail(Error::io("socket closed"));
        return *fresh;
    }
    std::string_view broker_name() const override { return "recording"; }
    // The answer is false throughout, so the account's paperMoney flag alone decides the guard: a
    // paper account passes, a live one is refused. The log entry marks the moment the guard ran.
    bool live_trading_allowed() const override {
        calls_.push_back("guard");
        return false;
    }
    const BrokerCapabilities& capabilities() const override { return capabilities_; }

    // Three answers can be set up: nullopt is a failed request, an empty list is a successful
    // answer without the position, and a filled list is what is held now.
    std::optional<std::vector<Position>> fresh = std::vector<Position>{};  // nullopt: the request fails
    // Mutable because place_order() is const. The call log needs no such mark, since it is reached
    // through a reference.
    mutable std::vector<OrderRequest> placed;

private:
    static Error unused() { return Error::http("not used by this test"); }
    const BrokerCapabilities& capabilities_;
    std::vector<std::string>& calls_;
};

// The account appears both in the list and as the event's second field, and the positions carry
// the same id A1, so account and positions belong together in the state.
AppState state_with(bool paper, std::vector<Position> positions) {
    AppState state;
    Account account{.id = "A1", .paperMoney = paper};
    state.apply(event::Accounts{{account}, account});
    state.apply(event::Positions{"A1", std::move(positions)});
    return state;
}

TEST(ClosePlan, SizedFromThePosition) {
    struct Case {
        const char* name;
        double held;
        CloseAmount amount;
        std::optional<double> quantity;  // nullopt: nothing to send
        bool whole;
    };
    // Halves are taken from the size without its sign and rounded down to whole shares: 7 gives
    // 3.5 and then 3, -9 gives 4. From 1 or 1.5 the result is 0, which is a refusal and not an
    // order for zero. The `whole` flag tells whether the entire position is closed, so 1 of 2 is
    // not whole, while part(10) of 10 is.
    const Case cases[] = {
        {"whole long", 10, CloseAmount::whole(), 10, true},
        {"whole short", -10, CloseAmount::whole(), 10, true},
        {"part", 10, CloseAmount::part(4), 4, false},
        {"part equal to the position", 10, CloseAmount::part(10), 10, true},
        {"half of an even position", 10, CloseAmount::half(), 5, false},
        {"half rounds down", 7, CloseAmount::half(), 3, false},
        {"half of a short position", -9, CloseAmount::half(), 4, false},
        {"half of two is whole", 2, CloseAmount::half(), 1, false},
        {"half of one share is nothing", 1, CloseAmount::half(), std::nullopt, false},
        {"half of a fraction is nothing", 1.5, CloseAmount::half(), std::nullopt, false},
    };
    for (const Case& c : cases) {
        // The position is held as "AAPL" and asked for as "aapl", so every row also checks that
        // the symbol is matched without regard to case.
        auto plan = plan_close({position("AAPL", c.held)}, "aapl", c.amount, order_close);
        if (!c.quantity) {
            ASSERT_FALSE(plan) << c.name;
            EXPECT_EQ(plan.error().why, CloseRefusal::Why::NothingToClose) << c.name;
            // A refused plan has no value, so the checks that read through it must be skipped.
            continue;
        }
        ASSERT_TRUE(plan) << c.name;
        EXPECT_EQ(plan->quantity, *c.quantity) << c.name;
        EXPECT_EQ(plan->whole, c.whole) << c.name;
        // The plan keeps the signed position beside the unsigned quantity. The sign picks the
        // side: 10 is closed by a Sell, -10 by a Buy.
        EXPECT_EQ(plan->position, c.held) << c.name;
        EXPECT_EQ(plan->side, c.held > 0 ? Side::Sell : Side::Buy) << c.name;
        OrderRequest order = plan->order();
        EXPECT_EQ(order.side, plan->side);
        EXPECT_EQ(order.quantity, *c.quantity);
        EXPECT_EQ(order.order_type, OrderType::Market);
        EXPECT_EQ(order.position_effect, PositionEffect::Closing);
    }

    // Asking for 11 of 10 is refused and not cut down to 10. The error carries both numbers.
    auto more = plan_close({position("AAPL", 10)}, "AAPL", CloseAmount::part(11), order_close);
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error().why, CloseRefusal::Why::MoreThanHeld);
    EXPECT_EQ(more.error().quantity, 11);
    EXPECT_EQ(more.error().held, 10);
    // Three ways of holding nothing give the same refusal: an empty list, an entry with quantity
    // 0, and a position in another symbol only.
    for (const auto& positions : {std::vector<Position>{}, {position("AAPL", 0)}, {position("MSFT", 5)}})
        EXPECT_EQ(plan_close(positions, "AAPL", CloseAmount::whole(), order_close).error().why,
                  CloseRefusal::Why::NoPosition);
}

TEST(ClosePlan, TheBrokersOwnCloseOnlyForAWholePositionWithACode) {
    struct Case {
        const BrokerCapabilities& capabilities;
        CloseAmount amount;
        std::optional<std::string> code;
        bool by_code;
    };
    // Closing by code needs three things at once: a broker that closes by position code, the whole
    // position, and a known code. Each false row takes away one of them. The part(10) row counts
    // as whole because 10 are held.
    const Case cases[] = {
        {own_close, CloseAmount::whole(), "PC-1", true},
        {own_close, CloseAmount::part(10), "PC-1", true},
        {own_close, CloseAmount::part(4), "PC-1", false},
        {own_close, CloseAmount::whole(), std::nullopt, false},
        {order_close, CloseAmount::whole(), "PC-1", false},
    };
    for (const Case& c : cases) {
        auto plan = plan_close({position("AAPL", 10, c.code)}, "AAPL", c.amount, c.capabilities);
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->by_position_code, c.by_code) << c.capabilities.display_name << " " << plan->quantity;
    }
}

// A close sent as an order re-reads the position where the capabilities say, and sends nothing when it is
// not the position planned.
TEST(TradingService, ReReadsThePositionAsTheBrokerSaysBeforeACloseOrder) {
    // Where it can, a row gives the state and the fresh answer different positions, so the outcome
    // shows which of the two was compared with the plan.
    struct Case {
        const char* name;
        PositionReread reread;
        std::vector<Position> in_state;              // the picture when the close runs
        std::optional<std::vector<Position>> fresh;  // what get_positions answers; nullopt: it fails
        std::optional<NotSent::Why> refused;
    };
    // In the first row the state holds 3, yet the close goes out because the fresh answer is still
    // 10. In the stream rows it is the other way round: the empty fresh list would mean "gone" if
    // it were asked for. `{{}}` is an answered but empty list, unlike nullopt, which is a failed
    // request; `{}` in the last column means no refusal.
    const Case cases[] = {
        {"fresh, unchanged", PositionReread::FreshRequest, {position("AAPL", 3)}, {{position("AAPL", 10)}}, {}},
        {"fresh, changed", PositionReread::FreshRequest, {position("AAPL", 10)}, {{position("AAPL", 6)}},
         NotSent::Why::PositionChanged},
        {"fresh, gone", PositionReread::FreshRequest, {position("AAPL", 10)}, {{}}, NotSent::Why::PositionGone},
        {"fresh, unreadable", PositionReread::FreshRequest, {position("AAPL", 10)}, std::nullopt,
         NotSent::Why::PositionUnreadable},
        {"stream, unchanged", PositionReread::StreamPicture, {position("AAPL", 10)}, {{}}, {}},
        {"stream, changed", PositionReread::StreamPicture, {position("AAPL", -10)}, {{position("AAPL", 10)}},
         NotSent::Why::PositionChanged},
    };
    for (const Case& c : cases) {
        // A copy, so that only the re-read source varies. It is declared before the handle, which
        // keeps a reference to it.
        BrokerCapabilities capabilities = order_close;
        capabilities.close_reread = c.reread;
        std::vector<std::string> calls;
        RecordingHandle handle(capabilities, calls);
        // The plan sells 4 of 10. In the "fresh, changed" row the 6 shares left would still cover
        // those 4, but the close is refused because the position is no longer the one planned
        // from.
        handle.fresh = c.fresh;
        // Planned from a position of 10; by the time it is sent, the picture is `in_state`.
        ClosePlan plan = *plan_close({position("AAPL", 10)}, "AAPL", CloseAmount::part(4), capabilities);
        // A paper account gets past the guard, so any refusal here comes from the re-read.
        AppState state = state_with(true, c.in_state);
        Attempt<OrderAck> attempt = TradingService(state, handle).close(plan);
        // With the stream picture nothing is requested, and the first entry is the guard's
        // instead. The emptiness check comes first because front() on an empty vector is
        // undefined.
        bool read_fresh = !calls.empty() && calls.front() == "get_positions";
        EXPECT_EQ(read_fresh, c.reread == PositionReread::FreshRequest) << c.name;
        if (c.refused) {
            // not_sent() is null when the request went out, so the pointer is asserted before it
            // is read.
            ASSERT_NE(attempt.not_sent(), nullptr) << c.name;
            EXPECT_EQ(attempt.not_sent()->why, *c.refused) << c.name;
            EXPECT_TRUE(handle.placed.empty()) << c.name;
        } else {
            ASSERT_EQ(attempt.not_sent(), nullptr) << c.name;
            ASSERT_EQ(handle.placed.size(), 1u) << c.name;
            EXPECT_EQ(handle.placed[0], plan.order()) << c.name;
        }
    }
    // What a refusal says about the position now.
    std::vector<std::string> calls;
    RecordingHandle handle(order_close, calls);
    // The state stays at 10 while the fresh answer says 6, so a held_now of 6 can only come from
    // the re-read.
    handle.fresh = {position("AAPL", 6)};
    AppState state = state_with(true, {position("AAPL", 10)});
    ClosePlan plan = *plan_close(state.positions(), "AAPL", CloseAmount::whole(), order_close);
    EXPECT_EQ(TradingService(state, handle).close(plan).not_sent()->held_now, 6);
}

// The asker is asked after the position is re-read, the guard after the asker, and the request goes out
// right after both; a refusal of either sends nothing.
TEST(TradingService, TheLastChecksRunRightBeforeTheRequestInTheirOrder) {
    struct Case {
        const char* name;
        bool paper;
        std::optional<std::string> gone;
        std::vector<std::string> calls;
        std::optional<NotSent::Why> refused;
    };
    // Each refused row is the allowed sequence cut off at the check that refused, so no later
    // check runs and no request is sent.
    const Case cases[] = {
        {"allowed", true, {}, {"get_positions", "asker", "guard", "place_order"}, {}},
        {"guard refuses", false, {}, {"get_positions", "asker", "guard"}, NotSent::Why::Guard},
        {"asker gone", true, "the client went away", {"get_positions", "asker"}, NotSent::Why::AskerGone},
    };
    for (const Case& c : cases) {
        std::vector<std::string> calls;
        RecordingHandle handle(order_close, calls);
        handle.fresh = {position("AAPL", 10)};
        AppState state = state_with(c.paper, {position("AAPL", 10)});
        // The asker returns the reason its client is gone, or nullopt to let the request go on. It
        // captures by reference, and both the log and the case outlive the service.
        TradingService trading(state, handle, [&] {
            calls.push_back("asker");
            return c.gone;
        });
        // Planning reads the state and logs nothing, so the single "get_positions" expected
        // belongs to close().
        ClosePlan plan = *trading.plan_close("AAPL", CloseAmount::whole());
        Attempt<OrderAck> attempt = trading.close(plan);
        EXPECT_EQ(calls, c.calls) << c.name;
        if (c.refused) {
            ASSERT_NE(attempt.not_sent(), nullptr) << c.name;
            EXPECT_EQ(attempt.not_sent()->why, *c.refused) << c.name;
            // The two refusals explain themselves differently: a missing asker passes on its own
            // words, the guard an error of kind LiveAccountGuard.
            if (c.gone) {
                EXPECT_EQ(attempt.not_sent()->words, *c.gone);
            } else {
                EXPECT_EQ(attempt.not_sent()->error->kind(), Error::Kind::LiveAccountGuard);
            }
        } else {
            ASSERT_TRUE(attempt.reply()) << c.name;
            EXPECT_EQ(attempt.reply()->order_id, "7");
        }
    }
}

TEST(TradingService, PlaceCancelAndTheBrokersOwnCloseGoThroughTheSameChecks) {
    // The same three actions run once on a paper and once on a live account.
    for (bool paper : {true, false}) {
        std::vector<std::string> calls;
        RecordingHandle handle(own_close, calls);
        AppState state = state_with(paper, {position("AAPL", 10)});
        TradingService trading(state, handle, [&] {
            calls.push_back("asker");
            return std::optional<std::string>{};
        });
        Attempt<OrderAck> placed = trading.place(OrderRequest{.symbol = "AAPL", .quantity = 1});
        Attempt<std::string> cancelled = trading.cancel("C-9");
        ClosePlan plan = *trading.plan_close("AAPL", CloseAmount::whole());
        // Makes sure the close below takes the by-code path. On the order path the log would hold
        // place_order in place of close_position.
        ASSERT_TRUE(plan.by_position_code);
        Attempt<OrderAck> closed = trading.close(plan);
        // On paper each action logs asker, guard and its request, nine entries in all. On a live
        // account each stops after the guard, which leaves six. The checks are repeated for every
        // action, and a pass is not carried over to the next.
        std::vector<std::string> expected =
            paper ? std::vector<std::string>{"asker", "guard", "place_order", "asker", "guard", "cancel_order A1 C-9",
                                             "asker", "guard", "close_position PC-1 AAPL"}
                  : std::vector<std::string>{"asker", "guard", "asker", "guard", "asker", "guard"};
        EXPECT_EQ(calls, expected) << (paper ? "paper" : "live");
        EXPECT_EQ(placed.not_sent() == nullptr, paper);
        EXPECT_EQ(cancelled.not_sent() == nullptr, paper);
        EXPECT_EQ(closed.not_sent() == nullptr, paper);
    }
}

TEST(TradingService, CloseHalfIsOneCall) {
    std::vector<std::string> calls;
    RecordingHandle handle(order_close, calls);
    handle.fresh = {position("AAPL", -7)};
    AppState state = state_with(true, {position("AAPL", -7)});
    TradingService trading(state, handle);
    // Two layers of result: the outer one fails when no plan can be made, the inner Attempt tells
    // whether the request was sent. Half of -7 is 3 after rounding down, bought back because the
    // position is short.
    auto closed = trading.close("AAPL", CloseAmount::half());
    ASSERT_TRUE(closed);
    ASSERT_EQ(closed->not_sent(), nullptr);
    ASSERT_EQ(handle.placed.size(), 1u);
    EXPECT_EQ(handle.placed[0].side, Side::Buy);
    EXPECT_EQ(handle.placed[0].quantity, 3);
    // Nothing to close sends nothing.
    AppState one_share = state_with(true, {position("AAPL", 1)});
    // Half of 1 rounds to 0, so planning itself refuses. The same handle is used again, and its
    // count of placed orders must stay at 1.
    auto nothing = TradingService(one_share, handle).close("AAPL", CloseAmount::half());
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().why, CloseRefusal::Why::NothingToClose);
    EXPECT_EQ(handle.placed.size(), 1u);
}

TEST(TradingService, AnAnswerLostOnItsWayIsNeitherAFailureNorASuccess) {
    class Lost : public RecordingHandle {
    public:
        using RecordingHandle::RecordingHandle;
        // Replaces the recording version, so neither the log nor `placed` sees this order. The
        // error is marked to say that the broker may or may not have received it.
        Result<OrderAck> place_order(const OrderRequest&) const override {
            return fail(Error::io("connection reset").with_outcome_unknown());
        }
    };
    std::vector<std::string> calls;
    Lost handle(own_close, calls);
    AppState state = state_with(true, {});
    Attempt<OrderAck> lost = TradingService(state, handle).place(OrderRequest{.symbol = "AAPL", .quantity = 1});
    // The request did leave, so not_sent() is null, and only outcome_unknown() tells this apart
    // from an ordinary failure.
    EXPECT_EQ(lost.not_sent(), nullptr);
    EXPECT_TRUE(lost.outcome_unknown());
    // A request stopped by a check never left, so its outcome is known: nothing happened at the
    // broker.
    Attempt<OrderAck> refused = NotSent{.why = NotSent::Why::Guard};
    EXPECT_FALSE(refused.outcome_unknown());
}

}  // namespace
}  // namespace kestrix
