// The state reports, rendered in process from states built here.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/reports.hpp"

namespace kestrix::cli {
namespace {

// Calls a report on a state and returns all it wrote, so that tests can compare the whole text,
// blanks and line ends included.
template <class Render>
std::string render(Render fn, const AppState& state) {
    std::ostringstream out;
    fn(state, out);
    return out.str();
}

// Nullopt for code or paper means that the broker did not tell, which is different from an empty
// code or false.
Account account(std::string id, std::optional<std::string> code, std::optional<bool> paper) {
    Account a;
    a.id = std::move(id);
    a.accountCode = std::move(code);
    a.paperMoney = paper;
    return a;
}

// With no account and no metrics both blocks are missing entirely, but the counts are printed even
// at zero.
TEST(CliStatusReport, EmptyStateShowsOnlyTheCounts) {
    EXPECT_EQ(render(render_status, AppState{}), "=== Account Status ===\n\nPositions: 0\nOrders:    0\n");
}

TEST(CliStatusReport, FullStateShowsAccountMetricsAndCounts) {
    AppState s;
    Account current = account("ACC-1", "DEMO1", true);
    current.currency = "USD";
    AccountMetrics m;
    m.equity = 100000.0;
    m.cashWithoutLoan = -2.005;  // rounds the binary value: -2.00499... -> -2.00
    // Rounds up to 1234567890.13, which is 13 characters in a column of 12. The figure runs one
    // place past the others instead of being cut.
    m.availableFunds = 1234567890.126;
    // A known zero keeps its line; a metric that was never set has none.
    m.openPl = 0.0;
    m.initialMargin = 12.345678;
    // The account list is empty, yet the account block appears: this report depends on the current
    // account, not on the list.
    s.apply(event::Accounts{{}, current});
    s.apply(event::AccountMetrics{m, "ACC-1"});
    // Only the number of entries matters here, so default positions and orders are enough.
    s.apply(event::Positions{"ACC-1", std::vector<Position>(2)});
    s.apply(event::Orders{"ACC-1", std::vector<Order>(3)});
    EXPECT_EQ(render(render_status, s),
              "=== Account Status ===\n"
              "Account:  ACC-1 (DEMO1)\n"
              "Type:     Paper\n"
              "Currency: USD\n"
              "\n"
              "--- Metrics ---\n"
              "Equity:             100000.00\n"
              "Cash Balance:           -2.00\n"
              "Available Funds: 1234567890.13\n"
              "Open P&L:                0.00\n"
              "Initial Margin:         12.35\n"
              "\n"
              "Positions: 2\n"
              "Orders:    3\n");
}

TEST(CliStatusReport, AbsentValuesAreLeftOutOrShownAsUnknown) {
    AppState s;
    Account current = account("ACC-2", std::nullopt, std::nullopt);  // no code, paperMoney unknown: Live
    s.apply(event::Accounts{{}, current});
    AccountMetrics m;
    m.availableFunds = 5.5;  // the only figure: no Equity line with a 0
    s.apply(event::AccountMetrics{m, "ACC-2"});
    // A missing code shows as a question mark, whereas a missing currency drops its line. The
    // metrics heading appears as soon as one figure is known.
    EXPECT_EQ(render(render_status, s),
              "=== Account Status ===\n"
              "Account:  ACC-2 (?)\n"
              "Type:     Live\n"
              "\n"
              "--- Metrics ---\n"
              "Available Funds:         5.50\n"
              "\n"
              "Positions: 0\n"
              "Orders:    0\n");
    current.paperMoney = false;
    // Applying the event again replaces the current account. An explicit false must read the same
    // as the unknown value above.
    s.apply(event::Accounts{{}, current});
    EXPECT_NE(render(render_status, s).find("Type:     Live\n"), std::string::npos);
}

TEST(CliPositionsReport, EmptyStateSaysSo) {
    EXPECT_EQ(render(render_positions, AppState{}), "No open positions.\n");
}

TEST(CliPositionsReport, RowsFollowTheColumnsAndTheFallbacks) {
    AppState s;
    Position full;
    full.symbol = "AAPL";
    full.quantity = 100;
    // Cost and cost basis show two decimals, so 2.3456 below prints as 2.35, while quantity shows
    // one.
    full.cost = 250.5;
    full.costBasis = 2.3456;
    Position by_code;  // no symbol: the position code stands in
    // Only the second part of the key, POS-7, may stand in for the symbol; the 77 is never shown.
    by_code.positionKey = PositionKey{std::string("77"), std::string("POS-7")};
    // Rounds to -3.3 at one decimal, with the sign kept.
    by_code.quantity = -3.26;
    Position unknown;  // neither symbol nor code, nothing else either
    // The key exists but has no position code. The row shows a question mark, not 78.
    unknown.positionKey = PositionKey{std::string("78"), std::nullopt};
    Position long_symbol;  // a long symbol pushes its row to the right; nothing is cut
    // Fourteen characters in a column of ten, so the figures stand four places further right than
    // in the other rows.
    long_symbol.symbol = "VERYLONGSYMBOL";
    long_symbol.quantity = 1;
    // Here the key itself is absent, so the report has to test for it before asking for its code.
    Position no_key;
    // Rows are expected in the order in which the event lists the positions.
    s.apply(event::Positions{"", {full, by_code, unknown, long_symbol, no_key}});
    EXPECT_EQ(render(render_positions, s),
              "Symbol          Qty         Cost   Cost Basis\n"
              "----------------------------------------------\n"
              "AAPL          100.0       250.50         2.35\n"
              "POS-7          -3.3         0.00         0.00\n"
              "?               0.0         0.00         0.00\n"
              "VERYLONGSYMBOL      1.0         0.00         0.00\n"
              "?               0.0         0.00         0.00\n");
}

TEST(CliOrdersReport, EmptyStateSaysSo) { EXPECT_EQ(render(render_orders, AppState{}), "No pending orders.\n"); }

// The figures come from one source per order: the first leg if there is one, otherwise the order
// itself. They are never mixed, summed or filled in from the other source.
TEST(CliOrdersReport, QuantityAndPriceComeFromTheFirstLegOrFromAnOrderWithoutLegs) {
    AppState s;
    Order limit;
    limit.instrument = "MSFT";
    limit.side = "BUY";
    limit.type = "LIMIT";
    limit.status = "WORKING";
    limit.quantity = 999;     // order-level figures are not shown when there are legs
    limit.limitPrice = 999;
    OrderLeg first;
    first.quantity = 10;
    first.price = 412.554;
    // Its figures must not show: the row says 10.0, not 15.0 for both legs.
    OrderLeg second;
    second.quantity = 5;
    second.price = 1;
    limit.legs = std::vector<OrderLeg>{first, second};
    // Shows that a missing price prints as 0.00 while the known quantity of 7 is still used.
    Order bare;  // no legs, no limit price
    bare.quantity = 7;
    Order empty_leg;
    empty_leg.instrument = "IBM";
    empty_leg.quantity = 3;
    // A leg exists but knows nothing, so the quantity prints as 0.0. The order's own 3 is not used
    // in its place.
    empty_leg.legs = std::vector<OrderLeg>{OrderLeg{}};
    Order unlegged;  // as orders from Interactive Brokers come: order-level figures only
    unlegged.instrument = "AAPL";
    unlegged.side = "BUY";
    unlegged.type = "LIMIT";
    unlegged.status = "WORKING";
    unlegged.quantity = 100;
    unlegged.limitPrice = 140.5;
    Order no_list = unlegged;
    // A list that is present but empty counts as no legs, so 2.5 and 140.50 come from the order.
    // Reading a first leg here would go past the end of the list.
    no_list.legs = std::vector<OrderLeg>{};
    no_list.quantity = 2.5;
    // Each unknown text becomes a question mark and each unknown figure a zero, so the row keeps
    // all its columns.
    Order nothing;  // nothing known at all
    s.apply(event::Orders{"", {limit, bare, empty_leg, unlegged, no_list, nothing}});
    EXPECT_EQ(render(render_orders, s),
              "Symbol       Side     Type      Qty      Price     Status\n"
              "---------------------------------------------------------\n"
              "MSFT          BUY    LIMIT     10.0     412.55    WORKING\n"
              "?               ?        ?      7.0       0.00          ?\n"
              "IBM             ?        ?      0.0       0.00          ?\n"
              "AAPL          BUY    LIMIT    100.0     140.50    WORKING\n"
              "AAPL          BUY    LIMIT      2.5     140.50    WORKING\n"
              "?               ?        ?      0.0       0.00          ?\n");
}

TEST(CliAccountsReport, ListsEveryAccountAndMarksTheCurrentOne) {
    AppState s;
    Account paper = account("A1", "DEMO", true);
    paper.tradeAssetTypes = std::vector<std::string>{"STOCK", "OPTION"};
    Account live = account("A2", std::nullopt, false);  // current, without asset types
    Account unknown = account("A3", "X", std::nullopt);
    // An empty list of asset types must print the same as an absent one.
    unknown.tradeAssetTypes = std::vector<std::string>{};
    s.apply(event::Accounts{{paper, live, unknown}, live});
    // The blank after the account type is printed even when no asset types follow. That gives two
    // blanks before the mark of A2 and one at the end of the A3 line; both belong to the expected
    // text.
    EXPECT_EQ(render(render_accounts, s),
              "=== Accounts ===\n"
              "  A1 (DEMO) - Paper STOCK, OPTION\n"
              "  A2 (?) - Live  *\n"
              "  A3 (X) - Live \n");
}

TEST(CliAccountsReport, NoMarkWithoutCurrentAccountAndHeaderOnlyWhenEmpty) {
    AppState s;
    EXPECT_EQ(render(render_accounts, s), "=== Accounts ===\n");
    s.apply(event::Accounts{{account("A1", "C", true)}, std::nullopt});
    EXPECT_EQ(render(render_accounts, s), "=== Accounts ===\n  A1 (C) - Paper \n");
    // The mark needs the exact id.
    s.apply(event::Accounts{{account("A1", "C", true)}, account("a1", "C", true)});
    // The ids differ only in case, so A1 stays unmarked. The current account a1 is not in the
    // list, and no row is added for it.
    EXPECT_EQ(render(render_accounts, s), "=== Accounts ===\n  A1 (C) - Paper \n");
}

// Texts from the broker holding a title change (OSC ... BEL) and a colour change (CSI 31 m) are shown with
// their control characters escaped, and the columns are laid out on the escaped text.
TEST(CliReports, BrokerTextsAreEscapedAndTheColumnsLineUp) {
    const std::string title = "\x1b]0;pwned\x07";
    const std::string red = "\x1b[31m";
    AppState s;
    // The control characters sit even in the id. The events below carry this raw id, while the
    // reports must show the escaped form.
    Account current = account("A" + title, "C" + red, true);
    current.currency = "USD" + red;
    current.tradeAssetTypes = std::vector<std::string>{"STOCK" + title};
    // The account is both listed and current, so the accounts report also has to print the mark
    // after the escaped texts.
    s.apply(event::Accounts{{current}, current});
    Position p;
    p.symbol = red + "X";
    p.quantity = 1;
    s.apply(event::Positions{current.id, {p}});
    Order o;
    o.instrument = red + "Y";
    o.side = "BUY";
    // Two bytes but one character, hence a single escape of six characters in the output, not one
    // for each byte.
    o.type = "\xc2\x9b";  // U+009B, the one-character CSI
    o.status = "W" + title;
    o.quantity = 2;
    s.apply(event::Orders{current.id, {o}});
    struct Case {
        std::string name;
        std::string shown;
        std::string expected;
    };
    // The escaped symbol has nine visible characters and gets one blank to fill its column of ten,
    // so the quantity still ends under its heading. Padding by the raw length would shift the row.
    // The escaped status is longer than its column but comes last, so it moves nothing.
    const Case cases[] = {
        {"status", render(render_status, s),
         "=== Account Status ===\n"
         "Account:  A\\x1b]0;pwned\\x07 (C\\x1b[31m)\n"
         "Type:     Paper\n"
         "Currency: USD\\x1b[31m\n"
         "\n"
         "Positions: 1\n"
         "Orders:    1\n"},
        {"positions", render(render_positions, s),
         "Symbol          Qty         Cost   Cost Basis\n"
         "----------------------------------------------\n"
         "\\x1b[31mX       1.0         0.00         0.00\n"},
        {"orders", render(render_orders, s),
         "Symbol       Side     Type      Qty      Price     Status\n"
         "---------------------------------------------------------\n"
         "\\x1b[31mY     BUY   \\u009b      2.0       0.00 W\\x1b]0;pwned\\x07\n"},
        {"accounts", render(render_accounts, s),
         "=== Accounts ===\n"
         "  A\\x1b]0;pwned\\x07 (C\\x1b[31m) - Paper STOCK\\x1b]0;pwned\\x07 *\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.shown, c.expected) << c.name;
        // States the rule on its own: no raw escape character may reach the output, even if
        // someone edits the expected texts.
        EXPECT_EQ(c.shown.find('\x1b'), std::string::npos) << c.name;
    }
}

}  // namespace
}  // namespace kestrix::cli
