// Runs with KESTRIX_DEBUG set (see CMakeLists.txt), so the "[state]" lines are checked too.
#include "core/state/state.hpp"
#include "tests/support/diagnostics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrix {
namespace {

using ::testing::HasSubstr;

Account account(std::string id) { return Account{.id = std::move(id)}; }

// Leaves orderId empty; a test that matches on it sets it afterwards.
Order order(std::string code, std::optional<std::string> instrument = {}, std::optional<std::string> status = {}) {
    Order o;
    o.orderCode = std::move(code);
    o.instrument = std::move(instrument);
    o.status = std::move(status);
    return o;
}

// Without a symbol the position relies on the state to fill one in from a known instrument, so
// tests leave it out to exercise that step.
Position position(std::optional<std::string> instrument_id, std::optional<std::string> symbol = {}) {
    Position p;
    p.positionKey = PositionKey{.instrumentId = std::move(instrument_id), .positionCode = std::nullopt};
    p.symbol = std::move(symbol);
    return p;
}

AccountMetrics metrics(double equity) {
    AccountMetrics m;
    m.equity = equity;
    return m;
}

// Applies an event and returns the diagnostic lines the state wrote.
std::string apply(AppState& s, BrokerEvent e) {
    // The capture starts before the event is applied and is emptied right after, so the result
    // holds the lines of this one event and can be compared whole. Tests that do not look at the
    // lines may call s.apply directly.
    testsupport::CapturedDiagnostics diagnostics;
    s.apply(std::move(e));
    return diagnostics.take();
}

// The list and the current account are set independently, so a test can announce accounts without
// a current one by passing nullopt.
event::Accounts accounts(std::vector<std::string> ids, std::optional<std::string> current) {
    event::Accounts e;
    for (auto& id : ids) e.accounts.push_back(account(id));
    if (current) e.current = account(*current);
    return e;
}

TEST(AppState, StartsEmpty) {
    AppState s;
    EXPECT_EQ(s.status(), "Disconnected");
    EXPECT_FALSE(s.connected());
    EXPECT_FALSE(s.current_account_id());
    EXPECT_FALSE(s.metrics());
}

TEST(AppState, IsCurrentAccount) {
    AppState s;
    // Before an account is current, any id counts as current, even the empty one. That is what
    // later lets events with an empty id apply directly.
    EXPECT_TRUE(s.is_current_account(""));
    EXPECT_TRUE(s.is_current_account("B"));
    // The account list is empty here; the current account alone is enough to make A current, after
    // which only the exact id matches, case included.
    s.apply(event::Accounts{{}, account("A")});
    EXPECT_FALSE(s.is_current_account(""));
    EXPECT_TRUE(s.is_current_account("A"));
    EXPECT_FALSE(s.is_current_account("B"));
    EXPECT_FALSE(s.is_current_account("a"));
}

TEST(AppState, BufferedPositionsAndOrdersApplyWhenTheirAccountBecomesCurrent) {
    AppState s;
    // The instrument has to be known before the positions are applied, since the symbol of
    // position "7" is looked up from it.
    apply(s, event::Instruments{{Instrument{.id = "7", .symbol = "XYZ"}}});
    apply(s, event::Positions{"A", {position("7"), position("8", "KEEP")}});
    apply(s, event::Orders{"A", {order("o1")}});
    apply(s, event::Orders{"B", {order("b1")}});
    // Data that names an account while none is current is held back per account id and does not
    // show in the visible lists.
    EXPECT_TRUE(s.positions().empty());
    EXPECT_TRUE(s.orders().empty());
    ASSERT_EQ(s.pending_positions().at("A").size(), 2u);

    std::string err = apply(s, accounts({"A", "B"}, "A"));
    EXPECT_THAT(err, HasSubstr("[state] ACCOUNTS: old_current=None new_current=Some(\"A\") available=2\n"));
    // The flag is false because no metrics event for A came before this one.
    EXPECT_THAT(err, HasSubstr("[state] Account changed \u2014 metrics_cached=false\n"));
    EXPECT_THAT(err, HasSubstr("[state] Applying 2 buffered positions for account A\n"));
    EXPECT_THAT(err, HasSubstr("[state] Applying 1 buffered orders for account A\n"));
    ASSERT_EQ(s.positions().size(), 2u);
    EXPECT_EQ(s.positions()[0].symbol, "XYZ");   // filled in from the instrument
    EXPECT_EQ(s.positions()[1].symbol, "KEEP");  // already had one
    ASSERT_EQ(s.orders().size(), 1u);
    // The whole entry goes once it is applied, not just its contents, so the same data cannot be
    // applied a second time.
    EXPECT_FALSE(s.pending_positions().contains("A"));
    EXPECT_FALSE(s.pending_orders().contains("A"));
    EXPECT_TRUE(s.pending_orders().contains("B"));  // stays until B becomes current
}

TEST(AppState, OrdersForOtherAccountsAreDropped) {
    AppState s;
    apply(s, event::Orders{"", {order("direct")}});  // no current account, empty id: replaces directly
    ASSERT_EQ(s.orders().size(), 1u);
    EXPECT_TRUE(s.pending_orders().empty());

    apply(s, accounts({"A"}, "A"));
    apply(s, event::Orders{"A", {order("a1"), order("a2")}});
    ASSERT_EQ(s.orders().size(), 2u);
    // With A current, neither another account's id nor the empty id touches the visible lists. The
    // empty id worked at the start of this test only because no account was current then.
    apply(s, event::Orders{"B", {order("b1")}});
    apply(s, event::Orders{"", {order("e1")}});
    apply(s, event::Positions{"B", {position("1")}});
    EXPECT_EQ(s.orders().size(), 2u);
    EXPECT_TRUE(s.positions().empty());
    apply(s, event::Orders{"A", {}});  // the whole list is replaced, even by an empty one
    EXPECT_TRUE(s.orders().empty());
}

TEST(AppState, MetricsAreCachedPerAccount) {
    AppState s;
    apply(s, accounts({"A", "B"}, "A"));
    // Metrics for an account that is not current go to the cache alone. The full comparison also
    // proves that no "Metrics values" line is written in that case.
    std::string err = apply(s, event::AccountMetrics{metrics(5), "B"});
    EXPECT_EQ(err, "[state] ACCOUNT_METRICS accountId=\"B\" current=Some(\"A\") matches=false\n");
    EXPECT_FALSE(s.metrics());
    err = apply(s, event::AccountMetrics{metrics(1000), "A"});
    EXPECT_THAT(err, HasSubstr("[state] Metrics values: equity=Some(1000.0) bp=None openPl=None dayRpl=None\n"));
    EXPECT_EQ(s.metrics()->equity, 1000.0);

    apply(s, event::Orders{"A", {order("a1")}});
    // Switching to B shows the value cached for it earlier, 5, without waiting for a new metrics
    // event, while the orders of A are cleared.
    err = apply(s, event::AccountSwitched{"B"});
    EXPECT_EQ(err, "[state] ACCOUNT_SWITCHED: old=Some(\"A\") new=B\n"
                   "[state] Switched to account B, same=false, metrics_cached=true\n");
    EXPECT_EQ(s.metrics()->equity, 5.0);
    EXPECT_EQ(s.current_account_id(), "B");
    EXPECT_TRUE(s.orders().empty());

    // Same account again: lists kept.
    apply(s, event::Orders{"B", {order("b1")}});
    err = apply(s, event::AccountSwitched{"B"});
    EXPECT_THAT(err, HasSubstr("same=true"));
    EXPECT_EQ(s.orders().size(), 1u);

    // Unknown account: nothing changes.
    err = apply(s, event::AccountSwitched{"Z"});
    // The target of a switch must be in the accounts list. If it is not, the event is logged and
    // otherwise ignored, leaving account and orders as they were.
    EXPECT_THAT(err, HasSubstr("[state] ACCOUNT_SWITCHED: account Z not found in accounts list\n"));
    EXPECT_EQ(s.current_account_id(), "B");
    EXPECT_EQ(s.orders().size(), 1u);

    // Back to A through Accounts: cached metrics at once, lists emptied.
    apply(s, accounts({"A", "B"}, "A"));
    // The value 1000 was cached while A was current and has outlived the time spent on B.
    EXPECT_EQ(s.metrics()->equity, 1000.0);
    EXPECT_TRUE(s.orders().empty());

    // Metrics with an empty id: not cached, not current.
    apply(s, event::AccountMetrics{metrics(1), ""});
    // An empty id must not create a cache entry, and with A current it does not match either, so
    // the visible metrics stay at 1000.
    EXPECT_FALSE(s.metrics_cache().contains(""));
    EXPECT_EQ(s.metrics()->equity, 1000.0);

    // No current account any more: metrics gone.
    apply(s, accounts({"A"}, std::nullopt));
    // A's value was cached before, but without a current account there is nothing to show it for.
    EXPECT_FALSE(s.metrics());
}

// Pins where the number form changes: 1e15 is still written out in full and 1e16 takes an
// exponent, 0.0001 stays plain and 1e-5 does not. Whole numbers keep ".0" and negative zero keeps
// its sign.
TEST(AppState, MetricsLineWritesNumbersInTheirDebugForm) {
    AppState s;
    AccountMetrics m;
    m.equity = 1e16;
    m.stockBuyingPower = 1e-5;
    m.openPl = -0.0;
    m.dayClosedPl = 0.1;
    // With no current account the empty id counts as current, which is why the line with the
    // values is written at all.
    std::string err = apply(s, event::AccountMetrics{m, ""});
    EXPECT_THAT(err, HasSubstr("equity=Some(1e16) bp=Some(1e-5) openPl=Some(-0.0) dayRpl=Some(0.1)\n"));
    m.equity = 1e15;
    m.stockBuyingPower = 1.2345678901234568e17;
    m.openPl = 0.0001;
    m.dayClosedPl = std::nullopt;
    err = apply(s, event::AccountMetrics{m, ""});
    EXPECT_THAT(err, HasSubstr("equity=Some(1000000000000000.0) bp=Some(1.2345678901234568e17) openPl=Some(0.0001) "
                               "dayRpl=None\n"));
}

TEST(AppState, RepeatedCurrentAccountKeepsListsButRefreshesAccount) {
    AppState s;
    apply(s, accounts({"A"}, "A"));
    apply(s, event::AccountMetrics{metrics(1), "A"});
    apply(s, event::Orders{"A", {order("a1")}});
    apply(s, event::Positions{"A", {position("1")}});
    // The same id as before, so the lists and metrics must survive, but the account record itself
    // is taken from the new event. The changed currency and the second account make that refresh
    // visible.
    event::Accounts again = accounts({"A", "C"}, "A");
    again.current->currency = "USD";
    std::string err = apply(s, again);
    EXPECT_THAT(err, ::testing::Not(HasSubstr("Account changed")));
    EXPECT_EQ(s.orders().size(), 1u);
    EXPECT_EQ(s.positions().size(), 1u);
    EXPECT_TRUE(s.metrics());
    EXPECT_EQ(s.current_account()->currency, "USD");
    EXPECT_EQ(s.accounts().size(), 2u);
}

TEST(AppState, InstrumentsAreKeyedBySymbol) {
    AppState s;
    Instrument a{.id = "1", .symbol = "XYZ"};
    Instrument b{.id = "2", .symbol = "XYZ"};
    Instrument none1{.id = "3"};
    Instrument none2{.id = "4"};
    // Instrument "3" has no symbol. The next event brings "2" with the same symbol as "1" and "4"
    // with none, and each replaces its counterpart, so the list stays at two entries in the same
    // order.
    std::string err = apply(s, event::Instruments{{a, none1}});
    EXPECT_THAT(err, HasSubstr("[state] INSTRUMENT sym=Some(\"XYZ\") additionalFields=None\n"));
    apply(s, event::Instruments{{b, none2}});
    ASSERT_EQ(s.instruments().size(), 2u);
    EXPECT_EQ(s.instruments()[0].id, "2");  // replaced in place
    EXPECT_EQ(s.instruments()[1].id, "4");  // two absent symbols count as the same
    Instrument c{.symbol = "ETB"};
    // The map is sorted by key, which fixes the order in the expected line, and the quote inside
    // the second value checks that strings are escaped when logged.
    c.additionalFields = std::map<std::string, std::string>{{"etb", "true"}, {"q", "a\"b"}};
    err = apply(s, event::Instruments{{c}});
    EXPECT_EQ(err, "[state] INSTRUMENT sym=Some(\"ETB\") additionalFields=Some({\"etb\": \"true\", \"q\": \"a\\\"b\"})\n");
}

TEST(AppState, QuotesMergeFieldByField) {
    AppState s;
    std::string err = apply(s, event::PriceUpdate{PriceQuote{.symbol = "XYZ", .bid = 1.5, .ask = 2.0}});
    EXPECT_EQ(err, "[state] PRICE_UPDATE symbol=XYZ bid=Some(1.5) ask=Some(2.0) last=None\n");
    // This update carries no bid or ask. Absent fields keep their earlier value, so 1.5 and 2.0
    // remain while last and volume are added.
    apply(s, event::PriceUpdate{PriceQuote{.symbol = "XYZ", .last = 1.75, .volume = 10}});
    // The reference is used only until the next event is applied; the later checks look the quote
    // up again.
    const PriceQuote& q = s.quotes().at("XYZ");
    EXPECT_EQ(q.symbol, "XYZ");
    EXPECT_EQ(q.bid, 1.5);
    EXPECT_EQ(q.ask, 2.0);
    EXPECT_EQ(q.last, 1.75);
    EXPECT_EQ(q.volume, 10);
    // No update has carried a time, so merging must not invent one.
    EXPECT_FALSE(q.time);
    apply(s, event::PriceUpdate{PriceQuote{.symbol = "XYZ", .previousClose = 1.6}});
    EXPECT_EQ(s.quotes().at("XYZ").previousClose, 1.6);
    EXPECT_EQ(s.quotes().at("XYZ").bid, 1.5);
}

TEST(AppState, ShortLocatesReplaceById) {
    AppState s;
    ShortLocateRequest r1{.id = "1", .symbol = "XYZ", .status = ShortLocateStatus::Pending};
    ShortLocateRequest r2{.id = "2", .symbol = "ABC"};
    ShortLocateRequest r1b{.id = "1", .symbol = "XYZ", .status = ShortLocateStatus::Quoted};
    apply(s, event::ShortLocateUpdate{r1});
    apply(s, event::ShortLocateUpdate{r2});
    std::string err = apply(s, event::ShortLocateUpdate{r1b});
    EXPECT_EQ(err, "[state] SHORT_LOCATE_UPDATE: id=1 symbol=XYZ status=Quoted\n");
    ASSERT_EQ(s.short_locates().size(), 2u);
    // The request with id 1 is replaced where it stood, so it stays first and r2 stays second.
    EXPECT_EQ(s.short_locates()[0].status, ShortLocateStatus::Quoted);
    EXPECT_EQ(s.short_locates()[1].id, "2");

    err = apply(s, event::ShortLocateDestinations{{"D1", "D2"}});
    EXPECT_EQ(err, "[state] SHORT_LOCATE_DESTINATIONS: [\"D1\", \"D2\"]\n");
    EXPECT_EQ(s.destinations(), (std::vector<std::string>{"D1", "D2"}));
}

TEST(AppState, OrderRejectionMarksMatchingOrders) {
    AppState s;
    // Shares the order code C1 with another order but is the only one with an order id, which lets
    // the steps below tell matching by id from matching by code.
    Order by_id = order("C1");
    by_id.orderId = "77";
    // With no current account and an empty id, the orders go straight into the visible list.
    s.apply(event::Orders{"", {order("C0", "XYZ", "REJECTED"), order("C1", "XYZ", "WORKING"), by_id,
                               order("C2", "ABC", "REJECTED"), order("C3", "XYZ", "REJECTED")}});
    // A rejection without a code falls back to the symbol and marks only orders of that symbol
    // whose status is REJECTED. Those are C0 and C3: C1 is still WORKING, C2 has another symbol,
    // and the order with id 77 has neither symbol nor status.
    std::string err = apply(s, event::OrderRejection{"", "XYZ", "no shares"});
    EXPECT_EQ(err, "[state] ORDER_REJECTION: code= symbol=XYZ reason=no shares\n");
    std::vector<std::optional<std::string>> reasons;
    for (const auto& o : s.orders()) reasons.push_back(o.rejectReason);
    EXPECT_EQ(reasons, (std::vector<std::optional<std::string>>{"no shares", std::nullopt, std::nullopt,
                                                                   std::nullopt, "no shares"}));
    // A given code is compared with both the order id and the order code, and the status no longer
    // matters. "77" hits one order; "C1" then hits two and overwrites the reason set a moment
    // before.
    apply(s, event::OrderRejection{"77", "", "by id"});
    EXPECT_EQ(s.orders()[2].rejectReason, "by id");
    EXPECT_FALSE(s.orders()[1].rejectReason);
    apply(s, event::OrderRejection{"C1", "", "by code"});
    EXPECT_EQ(s.orders()[1].rejectReason, "by code");
    EXPECT_EQ(s.orders()[2].rejectReason, "by code");  // same order code
}

TEST(AppState, RoutesAndSettings) {
    AppState s;
    std::string err = apply(s, event::UserSettings{{{"x", "1"}, {"y", "2"}}});
    // Settings are logged by count only, without keys or values, whereas default routes are logged
    // in full.
    EXPECT_EQ(err, "[state] USER_SETTINGS: 2 keys\n");
    EXPECT_EQ(s.user_settings().at("y"), "2");
    err = apply(s, event::DefaultRoutes{{{"STOCK", {{"route", "R1"}}}}});
    EXPECT_EQ(err, "[state] DEFAULT_ROUTES: {\"STOCK\": {\"route\": \"R1\"}}\n");
    EXPECT_EQ(s.default_routes().at("STOCK").at("route"), "R1");
}

TEST(AppState, EventsWithoutRulesChangeNothing) {
    AppState s;
    // The state is filled first, so that an event which wrongly cleared something would be
    // noticed.
    apply(s, accounts({"A"}, "A"));
    apply(s, event::Orders{"A", {order("a")}});
    // Each event is wrapped in BrokerEvent so that the list has a single element type. Elements of
    // such a list are const, so the loop takes a copy and moves from that.
    for (BrokerEvent e : {BrokerEvent{event::DepthUpdate{"X", {DepthLevel{1.0, 2, {{"NSDQ", 2}}}}, {}}},
                          BrokerEvent{event::TimeAndSale{"X", "", 1, 2.0, 3.0}}, BrokerEvent{event::Heartbeat{}}}) {
        EXPECT_EQ(apply(s, std::move(e)), "");
    }
    EXPECT_EQ(s.orders().size(), 1u);
    EXPECT_EQ(s.current_account_id(), "A");
}

}  // namespace
}  // namespace kestrix
