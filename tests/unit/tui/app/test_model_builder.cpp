// The frame's model from the live picture: own orders on the ladder, prints at the bid and at the ask as
// they went off, positions valued at the live quote, PAPER/LIVE, only working orders listed and the selection
// kept on its order.
#include <gtest/gtest.h>

#include "tui/app/model_builder.hpp"

namespace kestrix::tui {
namespace {

using Clock = std::chrono::steady_clock;

Order working(const char* id, const char* symbol, const char* side, double quantity, double price) {
    Order o;
    o.orderId = id;
    o.instrument = symbol;
    o.side = side;
    o.quantity = quantity;
    o.limitPrice = price;
    o.type = "LIMIT";
    o.status = "WORKING";
    return o;
}

struct Fixture {
    Clock::time_point now = Clock::now();
    MarketState market{MarketLimits{}, [this] { return now; }};
    AppState state;
    PrintSides sides{100};

    Fixture() {
        Account paper;
        paper.id = "P1";
        paper.paperMoney = true;
        state.apply(event::Accounts{{paper}, paper});
        Position p;
        p.symbol = "AAPL";
        p.quantity = 100;
        p.cost = 18'000;
        state.apply(event::Positions{"P1", {p}});
        state.apply(event::Orders{"P1", {working("1", "AAPL", "BUY", 10, 189.40), working("2", "AAPL", "SELL", 5, 189.50),
                                         working("3", "MSFT", "BUY", 7, 189.40)}});
        market.track("AAPL");
        PriceQuote q;
        q.symbol = "AAPL";
        q.bid = 189.40;
        q.ask = 189.50;
        q.last = 189.45;
        market.apply(event::PriceUpdate{q});
        market.apply(event::DepthUpdate{"AAPL",
                                        {{189.40, 300, {{"NSDQ", 300}}}, {189.39, 200, {}}},
                                        {{189.50, 400, {{"ARCA", 400}}}, {189.51, 100, {}}}});
    }

    void print(double price) {
        sides.push(print_side(price, market.find("AAPL")->quote));
        market.apply(event::TimeAndSale{"AAPL", "", 1'700'000'000'000, price, 100});
    }

    ScreenModel build(const OrderSelection& selection = {}) {
        FrameInputs in{.state = state, .market = market.find("AAPL"), .active_symbol = "AAPL", .print_sides = &sides};
        in.now = now + std::chrono::milliseconds(1500);
        in.now_epoch_ms = 1'700'000'000'000;
        in.selection = selection;
        return build_model(in);
    }

    void orders(std::vector<Order> list) { state.apply(event::Orders{"P1", std::move(list)}); }
};

TEST(TuiModelBuilder, OwnWorkingOrdersAreMarkedAtTheirPriceOnTheirSide) {
    Fixture f;
    ScreenModel m = f.build();
    ASSERT_EQ(m.bids.size(), 2u);
    ASSERT_EQ(m.asks.size(), 2u);
    EXPECT_EQ(m.bids[0].own_quantity, 10.0) << "the MSFT order at the same price is not this symbol's";
    EXPECT_EQ(m.bids[0].market_maker, "NSDQ");
    EXPECT_FALSE(m.bids[1].own_quantity);
    EXPECT_EQ(m.asks[0].own_quantity, 5.0);
    EXPECT_FALSE(m.asks[1].own_quantity);
    EXPECT_EQ(m.quote.bid_size, 300.0);
    EXPECT_EQ(m.quote.ask_size, 400.0);
    EXPECT_EQ(m.status.quote_age_ms, 1500);
}

TEST(TuiModelBuilder, PrintsKeepTheSideOfTheQuoteTheyWentOffAgainst) {
    Fixture f;
    f.print(189.50);  // at the ask
    f.print(189.40);  // at the bid
    f.print(189.45);  // between
    // The quote moves afterwards: the sides stay as they were.
    PriceQuote q;
    q.symbol = "AAPL";
    q.bid = 189.60;
    q.ask = 189.70;
    f.market.apply(event::PriceUpdate{q});
    ScreenModel m = f.build();
    ASSERT_EQ(m.tape.size(), 3u);
    EXPECT_EQ(m.tape[0].side, PrintSide::Between);
    EXPECT_EQ(m.tape[1].side, PrintSide::AtBid);
    EXPECT_EQ(m.tape[2].side, PrintSide::AtAsk);
    EXPECT_EQ(m.tape[0].price, 189.45);
}

// The change is the last price less the previous close the broker gave; without a close there is none.
TEST(TuiModelBuilder, TheChangeIsFromThePreviousClose) {
    Fixture f;
    EXPECT_FALSE(f.build().quote.change) << "no close given yet";
    EXPECT_FALSE(f.build().quote.change_percent);
    f.market.apply(event::PriceUpdate{PriceQuote{.symbol = "AAPL", .previousClose = 190.0}});
    ScreenModel m = f.build();
    ASSERT_TRUE(m.quote.change);
    EXPECT_NEAR(*m.quote.change, 189.45 - 190.0, 1e-9);
    ASSERT_TRUE(m.quote.change_percent);
    EXPECT_NEAR(*m.quote.change_percent, (189.45 - 190.0) / 190.0 * 100.0, 1e-9);
    EXPECT_EQ(m.status.quote_age_ms, 1500) << "the close did not make the quote younger";

    Fixture no_last;
    PriceQuote q;
    q.symbol = "AAPL";
    q.previousClose = 190.0;
    no_last.market.untrack("AAPL");
    no_last.market.track("AAPL");
    no_last.market.apply(event::PriceUpdate{PriceQuote{.symbol = "AAPL", .bid = 189.4, .ask = 189.5}});
    no_last.market.apply(event::PriceUpdate{q});
    EXPECT_FALSE(no_last.build().quote.change) << "no last price, no change";
}

TEST(TuiModelBuilder, PositionsAreValuedAtTheLiveQuote) {
    Fixture f;
    ScreenModel m = f.build();
    ASSERT_EQ(m.positions.size(), 1u);
    EXPECT_EQ(m.positions[0].average_cost, 180.0);
    EXPECT_EQ(m.positions[0].last, 189.45);
    ASSERT_TRUE(m.positions[0].unrealized_pnl);
    EXPECT_NEAR(*m.positions[0].unrealized_pnl, 945.0, 1e-6);
}

// A short is worth more as the price falls, whichever way the broker signs its cost: DXtrade's cost of a short
// is negative, TWS's is the size times the average cost, and both give the average as the cost basis.
TEST(TuiModelBuilder, AShortPositionGainsWhenThePriceFalls) {
    const struct {
        const char* broker;
        std::optional<double> cost;
        std::optional<double> cost_basis;
    } forms[] = {
        {"dxtrade", -20'000.0, 200.0},
        {"ibkr", 20'000.0, 200.0},
        {"cost alone, negative", -20'000.0, std::nullopt},
        {"cost alone, positive", 20'000.0, std::nullopt},
    };
    for (const auto& form : forms) {
        Fixture f;
        Position p;
        p.symbol = "AAPL";
        p.quantity = -100;
        p.cost = form.cost;
        p.costBasis = form.cost_basis;
        f.state.apply(event::Positions{"P1", {p}});
        ScreenModel m = f.build();
        ASSERT_EQ(m.positions.size(), 1u) << form.broker;
        EXPECT_EQ(m.positions[0].average_cost, 200.0) << form.broker;
        ASSERT_TRUE(m.positions[0].unrealized_pnl) << form.broker;
        EXPECT_NEAR(*m.positions[0].unrealized_pnl, (200.0 - 189.45) * 100, 1e-6) << form.broker;
    }
}

TEST(TuiModelBuilder, AnAccountNotSaidToBePaperShowsLive) {
    Fixture f;
    EXPECT_FALSE(f.build().status.live);
    Account unknown;
    unknown.id = "U9";
    f.state.apply(event::Accounts{{unknown}, unknown});
    EXPECT_TRUE(f.build().status.live);
    EXPECT_EQ(f.build().status.account_id, "U9");
}

Order with_status(Order o, const char* status) {
    o.status = status;
    return o;
}

std::vector<std::string> listed(const ScreenModel& m) {
    std::vector<std::string> ids;
    for (const OrderRow& row : m.orders) ids.push_back(row.order_id);
    return ids;
}

// Filled, cancelled, rejected and expired orders (in the words of either broker, after its mapping) are done:
// the panel lists the working ones only, and the ladder marks only those.
TEST(TuiModelBuilder, OnlyWorkingOrdersAreListedAndMarked) {
    const struct {
        const char* status;
        std::optional<bool> final_status;
    } finished[] = {
        {"FILLED", std::nullopt}, {"COMPLETED", std::nullopt}, {"CANCELLED", std::nullopt},
        {"CANCELED", std::nullopt}, {"REJECTED", std::nullopt}, {"EXPIRED", std::nullopt},
        {"WORKING", true},  // marked final whatever its word
    };
    for (const auto& form : finished) {
        Fixture f;
        Order done = with_status(working("9", "AAPL", "BUY", 50, 189.40), form.status);
        done.finalStatus = form.final_status;
        f.orders({done, working("1", "AAPL", "BUY", 10, 189.40), working("3", "MSFT", "BUY", 7, 189.40)});
        ScreenModel m = f.build();
        EXPECT_EQ(listed(m), (std::vector<std::string>{"1", "3"})) << form.status;
        EXPECT_EQ(m.bids[0].own_quantity, 10.0) << form.status;
    }
    Fixture f;
    f.orders({with_status(working("1", "AAPL", "BUY", 10, 189.40), "PENDING_NEW"),
              with_status(working("2", "AAPL", "SELL", 5, 189.50), "PARTIALLY_FILLED")});
    EXPECT_EQ(listed(f.build()), (std::vector<std::string>{"1", "2"})) << "pending and part-filled orders still work";
}

TEST(TuiModelBuilder, TheSelectionStaysOnItsOrderWhileTheListChanges) {
    Fixture f;
    OrderSelection selection;
    EXPECT_FALSE(f.build(selection).selected_order);
    selection.move(order_rows(f.state), 1);
    selection.move(order_rows(f.state), 1);
    EXPECT_EQ(f.build(selection).selected_order, 1u);
    EXPECT_EQ(selection.order_id(), "2");

    // The order above it fills: the selection moves up a row with its order, not onto order 3.
    f.orders({with_status(working("1", "AAPL", "BUY", 10, 189.40), "FILLED"), working("2", "AAPL", "SELL", 5, 189.50),
              working("3", "MSFT", "BUY", 7, 189.40)});
    ScreenModel m = f.build(selection);
    ASSERT_EQ(m.selected_order, 0u);
    EXPECT_EQ(m.orders[0].order_id, "2");
    auto target = order_to_cancel(f.state, selection);
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ((*target)->orderId, "2");

    // A new order ahead of it: still order 2.
    f.orders({working("4", "AAPL", "BUY", 1, 189.30), working("2", "AAPL", "SELL", 5, 189.50),
              working("3", "MSFT", "BUY", 7, 189.40)});
    m = f.build(selection);
    ASSERT_EQ(m.selected_order, 1u);
    EXPECT_EQ(m.orders[1].order_id, "2");

    // Arrows stay within the rows.
    selection.move(order_rows(f.state), 1);
    selection.move(order_rows(f.state), 1);
    EXPECT_EQ(selection.order_id(), "3");
    selection.move(order_rows(f.state), -1);
    selection.move(order_rows(f.state), -1);
    selection.move(order_rows(f.state), -1);
    EXPECT_EQ(selection.order_id(), "4");
}

// An order that stopped working (it filled, or went away) is no longer selected, and nothing else is selected
// in its place: a cancel then sends nothing.
TEST(TuiModelBuilder, ACancelNeverFallsOnAnOrderThatStoppedWorking) {
    const struct {
        const char* what;
        std::vector<Order> now;
    } changes[] = {
        {"filled", {working("1", "AAPL", "BUY", 10, 189.40), with_status(working("2", "AAPL", "SELL", 5, 189.50), "FILLED"),
                    working("3", "MSFT", "BUY", 7, 189.40)}},
        {"cancelled elsewhere", {working("1", "AAPL", "BUY", 10, 189.40),
                                 with_status(working("2", "AAPL", "SELL", 5, 189.50), "CANCELLED"),
                                 working("3", "MSFT", "BUY", 7, 189.40)}},
        {"gone from the list", {working("1", "AAPL", "BUY", 10, 189.40), working("3", "MSFT", "BUY", 7, 189.40)}},
    };
    for (const auto& change : changes) {
        Fixture f;
        OrderSelection selection;
        selection.move(order_rows(f.state), 1);
        selection.move(order_rows(f.state), 1);
        ASSERT_EQ(selection.order_id(), "2");
        f.orders(change.now);
        EXPECT_FALSE(f.build(selection).selected_order) << change.what;
        auto target = order_to_cancel(f.state, selection);
        ASSERT_FALSE(target) << change.what;
        EXPECT_EQ(target.error(), "order 2 is no longer working: nothing sent") << change.what;
    }
    Fixture f;
    auto none = order_to_cancel(f.state, OrderSelection{});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no order selected: Tab to the orders panel, arrows to choose one");
}

TEST(TuiModelBuilder, TheSamePictureGivesTheSameModel) {
    Fixture f;
    EXPECT_EQ(f.build(), f.build());
}

}  // namespace
}  // namespace kestrix::tui
