// The --json reports and `orders --ids`, run in process on states built here; the JSON is parsed back.
#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "cli/reports.hpp"
#include "core/domain/records_json.hpp"
#include "core/dxtrade/capabilities.hpp"
#include "core/ibkr/capabilities.hpp"
#include "tests/unit/cli/fake_session.hpp"

namespace kestrix::cli::testing {
namespace {

using ordered = nlohmann::ordered_json;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// A handle of a broker that can do what `capabilities` say.
class CapableHandle : public UnusedHandle {
public:
    // Keeps a reference, not a copy, so the capabilities passed in must outlive the handle.
    explicit CapableHandle(const BrokerCapabilities& capabilities) : capabilities_(capabilities) {}
    const BrokerCapabilities& capabilities() const override { return capabilities_; }

private:
    const BrokerCapabilities& capabilities_;
};

// What one command left behind: its return status and the text of both streams, kept apart so that
// a test can require an empty error stream.
struct Printed {
    int status;
    std::string out;
    std::string err;
};

// Runs one command function on a given state with a handle that answers for the chosen broker.
// Each call builds its own session and streams, so no output carries over from one run to the
// next. Tests that name no broker get the DXtrade capabilities.
template <class Args>
Printed run(int (*cmd)(BrokerConnection&, const Args&, Output, const Timings&), const AppState& state, Args args,
        const BrokerCapabilities& broker = dxtrade::capabilities) {
    BrokerConnection session{state, std::make_shared<CapableHandle>(broker), {}};
    std::ostringstream out, err;
    int status = cmd(session, args, Output{out, err}, Timings::defaults());
    // The texts are copied out here because the streams end with the function.
    return {status, out.str(), err.str()};
}

// A state with one of everything, and the awkward values: absent fields, NaN and infinities, a number-like
// order id, raw broker JSON holding a null, a read-only order field.
AppState sample_state() {
    // The state is filled through events, as the tests do throughout, and the account is P2 in
    // each of them. The expected documents below depend on these exact values, so a field set here
    // must also be added there unless it is one that the JSON leaves out.
    AppState s;
    Account current{.id = "P2",
                    .accountCode = "PAPER-2",
                    .tradeAssetTypes = std::vector<std::string>{"STOCK", "ETF"},
                    .currency = "USD",
                    .paperMoney = true};
    // The event carries the list and the current account separately. P1 has nothing but an id, so
    // its JSON object must hold that one key.
    s.apply(event::Accounts{{Account{.id = "P1"}, current}, current});

    AccountMetrics m;
    m.equity = 104512.88;
    // A zero is a known value and must stay in the JSON, unlike the three non-finite figures that
    // follow, whose keys disappear.
    m.openPl = 0.0;
    m.availableFunds = nan;
    m.initialMargin = inf;
    m.dayNetPl = -inf;
    m.stockBuyingPower = 244938.24;
    s.apply(event::AccountMetrics{m, "P2"});

    Position p;
    p.symbol = "AAPL";
    // Only the second part of the key is known, so the printed positionKey object holds
    // positionCode alone.
    p.positionKey = PositionKey{std::nullopt, std::string("AAPL:P2")};
    p.quantity = 150.0;
    p.cost = nan;
    p.time = 1733900000000;
    // The null inside this broker text must survive as null. Leaving out applies to absent fields
    // of the record, not to what the broker's own JSON contains.
    p.takeProfit = json_value_text(nlohmann::json{{"price", nullptr}, {"type", "LIMIT"}});
    // The second position has no field set. It still counts in positionCount and prints as an
    // empty object, so the array keeps one entry per position.
    s.apply(event::Positions{"P2", {p, Position{}}});

    Order o;
    o.orderId = "72001";
    o.orderChainId = "72000";
    o.instrument = "NVDA";
    o.side = "BUY";
    o.version = 3;
    o.finalStatus = false;
    o.quantity = 30.0;
    o.limitPrice = nan;
    o.createdTime = 1733900000000;  // read only: never written
    OrderLeg leg;
    leg.price = 115.5;
    // An infinite quantity drops out of the leg, which leaves price as its only key; the empty leg
    // after it prints as an empty object.
    leg.quantity = inf;
    o.legs = std::vector<OrderLeg>{leg, OrderLeg{}};
    s.apply(event::Orders{"P2", {o}});
    return s;
}

TEST(CliJsonReports, EachReportPrintsItsDocumentWithAbsentAndNonFiniteValuesLeftOut) {
    const AppState full = sample_state();
    struct Case {
        const char* name;
        Printed printed;
        ordered expected;
    };
    // The commands run while this table is built, so all outputs exist before the first check.
    // Keys in the expected documents stand in the order the report prints them, not the order in
    // which sample_state sets the fields: symbol is set first on the position but comes last in
    // its JSON.
    const Case cases[] = {
        {"status, empty state", run(cmd_status, AppState{}, StatusArgs{.json = true}),
         ordered{{"positionCount", 0}, {"orderCount", 0}}},
        {"status", run(cmd_status, full, StatusArgs{.json = true}),
         ordered{{"account",
                  {{"id", "P2"},
                   {"accountCode", "PAPER-2"},
                   {"tradeAssetTypes", {"STOCK", "ETF"}},
                   {"currency", "USD"},
                   {"paperMoney", true}}},
                 {"metrics", {{"openPl", 0.0}, {"equity", 104512.88}, {"stockBuyingPower", 244938.24}}},
                 {"positionCount", 2},
                 {"orderCount", 1}}},
        {"positions, empty state", run(cmd_positions, AppState{}, PositionsArgs{.json = true}), ordered::array()},
        {"positions", run(cmd_positions, full, PositionsArgs{.json = true}),
         ordered::array({ordered{{"positionKey", {{"positionCode", "AAPL:P2"}}},
                                 {"quantity", 150.0},
                                 {"time", 1733900000000},
                                 {"takeProfit", {{"price", nullptr}, {"type", "LIMIT"}}},
                                 {"symbol", "AAPL"}},
                         ordered::object()})},
        {"orders", run(cmd_orders, full, OrdersArgs{.json = true}),
         ordered::array({ordered{{"orderId", "72001"},
                                 {"version", 3},
                                 {"instrument", "NVDA"},
                                 {"finalStatus", false},
                                 {"side", "BUY"},
                                 {"legs", ordered::array({ordered{{"price", 115.5}}, ordered::object()})},
                                 {"orderChainId", "72000"},
                                 {"quantity", 30.0}}})},
        {"orders --ids --json: the ids are in the records already",
         run(cmd_orders, full, OrdersArgs{.json = true, .ids = true}),
         ordered::parse(run(cmd_orders, full, OrdersArgs{.json = true}).out)},
        {"accounts", run(cmd_accounts, full, AccountsArgs{.json = true}),
         ordered{{"currentAccount", "P2"},
                 {"accounts",
                  {{{"id", "P1"}},
                   {{"id", "P2"},
                    {"accountCode", "PAPER-2"},
                    {"tradeAssetTypes", {"STOCK", "ETF"}},
                    {"currency", "USD"},
                    {"paperMoney", true}}}}}},
        {"accounts, none current", run(cmd_accounts, AppState{}, AccountsArgs{.json = true}),
         ordered{{"accounts", ordered::array()}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.printed.status, 0) << c.name;
        EXPECT_EQ(c.printed.err, "") << c.name;
        // Stops the whole test on text that is not JSON, since the parse on the next line would
        // throw and hide which case failed.
        ASSERT_TRUE(ordered::accept(c.printed.out)) << c.name << "\n" << c.printed.out;
        EXPECT_EQ(ordered::parse(c.printed.out), c.expected) << c.name << "\n" << c.printed.out;  // key order included
        // Parsing ignores white space at the end, so the closing bracket followed by a newline
        // needs its own check.
        EXPECT_TRUE(c.printed.out.ends_with("}\n") || c.printed.out.ends_with("]\n")) << c.name;
    }
}

TEST(CliJsonReports, NumbersStayNumbersAndTextThatIsNotUtf8StillGivesADocument) {
    AppState s;
    Position p;
    // The length is given explicitly: two letters and two bytes that can never occur in UTF-8.
    p.symbol = std::string("AB\xff\xfe", 4);  // never JSON: e.g. a TWS text
    // Above the range of 64-bit integers, which ends near 1.8e19, so it has to come back as a
    // floating-point number.
    p.quantity = 1e21;
    p.costBasis = 0.1;
    p.marginRate = -0.0;
    s.apply(event::Positions{"", {p}});
    Printed r = run(cmd_positions, s, PositionsArgs{.json = true});
    ASSERT_TRUE(ordered::accept(r.out)) << r.out;
    ordered doc = ordered::parse(r.out);
    // Each bad byte becomes one replacement character, U+FFFD, which is EF BF BD in UTF-8: the
    // four input bytes turn into eight.
    EXPECT_EQ(doc[0]["symbol"], "AB\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_TRUE(doc[0]["quantity"].is_number_float());
    EXPECT_EQ(doc[0]["quantity"].get<double>(), 1e21);
    EXPECT_EQ(doc[0]["costBasis"].get<double>(), 0.1);  // shortest round trip
    // Requires a number only; the sign of the zero is not checked.
    EXPECT_TRUE(doc[0]["marginRate"].is_number());
}

// A position's takeProfit and stopLoss are kept as the broker sent them and printed as the whole document
// is: re-indented, keys in byte order, numbers and escapes as a parsed tree prints them.
TEST(CliJsonReports, BrokerValuesKeptUnchangedPrintAsTheirParsedTree) {
    // Each piece tests one rewrite: 1.50 prints as 1.5, 1e2 as 100.0, and the escaped letter as
    // plain UTF-8. The value of big is the largest signed 64-bit integer; passing it through a
    // double would round it up to 9223372036854775808. The keys are deliberately out of byte
    // order.
    const std::string take_profit = R"({"type":"LIMIT","price":1.50,"offsets":[-0,1e2,{"z":null,"a":"\u00e9\n"}],)"
                                    R"("big":9223372036854775807,"empty":{},"none":[]})";
    // The extra blanks must vanish in the output, and the small number keeps an exponent, printed
    // as 2.5e-07.
    const std::string stop_loss = R"( [ "x" , 2.5e-7 ] )";
    // Both texts are spliced into a position record and read by the ordinary reader, so the test
    // covers the path from broker JSON to printed report.
    Result<Position> read = read_json<Position>(R"({"symbol":"AAPL","takeProfit":)" + take_profit +
                                                R"(,"stopLoss":)" + stop_loss + "}");
    ASSERT_TRUE(read) << read.error().to_string();
    AppState s;
    s.apply(event::Positions{"", {*read}});
    Printed r = run(cmd_positions, s, PositionsArgs{.json = true});
    // Two kinds of tree are mixed on purpose. The outer ordered one keeps the record's field
    // order, while the inner values are parsed by plain nlohmann::json, which sorts keys, so big
    // comes first and type last.
    const ordered expected = ordered::array({ordered{{"takeProfit", nlohmann::json::parse(take_profit)},
                                                     {"stopLoss", nlohmann::json::parse(stop_loss)},
                                                     {"symbol", "AAPL"}}});
    // Compares the text itself, not a parsed tree, so indentation and the spelling of numbers
    // count too.
    EXPECT_EQ(r.out, expected.dump(2) + "\n");
    // Looks for the shortened number literally, without relying on how the expected tree prints.
    // The comma is there because type follows price in byte order.
    EXPECT_NE(r.out.find("\"price\": 1.5,"), std::string::npos) << r.out;
}

TEST(CliOrdersIds, FirstColumnHoldsTheIdCancelTakesPerBroker) {
    AppState s;
    // Its two ids differ, so the output shows which one was taken: the chain id 72000 for DXtrade,
    // the order id 9001 for Interactive Brokers.
    Order a;
    a.orderId = "9001";
    a.orderChainId = "72000";
    a.instrument = "MSFT";
    Order b;  // no ids at all
    // Both ids are equal, so one expected row serves both brokers. With 16 characters it is four
    // longer than the column, and the rest of its row moves four places right.
    Order c;
    c.orderId = "1234567890123456";
    c.orderChainId = "1234567890123456";
    s.apply(event::Orders{"", {a, b, c}});
    const std::string header = "Symbol       Side     Type      Qty      Price     Status\n";
    const std::string rows[] = {
        "MSFT            ?        ?      0.0       0.00          ?\n",
        "?               ?        ?      0.0       0.00          ?\n",
        "?               ?        ?      0.0       0.00          ?\n",
    };

    Printed plain = run(cmd_orders, s, OrdersArgs{});
    // Without the option no id may show, although two of the orders have one.
    EXPECT_EQ(plain.out, header + std::string(57, '-') + "\n" + rows[0] + rows[1] + rows[2]);

    struct Case {
        const BrokerCapabilities& broker;
        const char* first_id;
    } cases[] = {{dxtrade::capabilities, "72000"}, {ibkr::capabilities, "9001"}};
    for (const auto& k : cases) {
        // The table is the plain one with 13 characters put before each line: 12 for the id and
        // one blank. That is why the rule grows from 57 to 70 dashes. An order without ids gets a
        // question mark there, so its row still lines up.
        Printed r = run(cmd_orders, s, OrdersArgs{.ids = true}, k.broker);
        EXPECT_EQ(r.status, 0);
        // The id in 12 characters and a blank; a longer id is printed whole and pushes its row.
        EXPECT_EQ(r.out, "ID           " + header + std::string(70, '-') + "\n" + fmt::format("{:<12} ", k.first_id) +
                             rows[0] + "?            " + rows[1] + "1234567890123456 " + rows[2])
            << k.broker.display_name;
    }
    // No orders: the same sentence with or without the column.
    EXPECT_EQ(run(cmd_orders, AppState{}, OrdersArgs{.ids = true}).out, "No pending orders.\n");
}

}  // namespace
}  // namespace kestrix::cli::testing
