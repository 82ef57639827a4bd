// The order-history writers: time-key order, table, CSV and JSON.
#include <cmath>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/history_export.hpp"

namespace kestrix::cli {
namespace {

Order order(std::optional<std::string> transaction, std::optional<std::string> issue, std::string symbol) {
    Order o;
    o.transactionTime = std::move(transaction);
    o.issueTime = std::move(issue);
    o.instrument = std::move(symbol);
    return o;
}

std::vector<std::string> symbols(const std::vector<const Order*>& sorted) {
    std::vector<std::string> out;
    for (const Order* o : sorted) out.push_back(o->instrument.value_or("?"));
    return out;
}

TEST(HistoryExport, SortsByTimeKeyBytewiseAndKeepsArrivalOrderOfEqualKeys) {
    std::vector<Order> orders = {
        order("2024-03-04T15:30:00Z", std::nullopt, "A"),
        order(std::nullopt, "2024-03-04T15:30:00", "B"),         // a prefix of A's key
        order("2024-03-04T15:30:00Z", "1999-01-01", "C"),        // equal to A: stays after it
        order(std::nullopt, std::nullopt, "D"),                  // empty key first
        order("2024-03-04T15:30:00.123Z", std::nullopt, "E"),    // '.' sorts before 'Z'
        order("\xc3\xa9", std::nullopt, "F"),                    // bytes above 0x7f sort last
        order(std::nullopt, std::nullopt, "G"),
    };
    EXPECT_EQ(symbols(sorted_by_time_key(orders)), (std::vector<std::string>{"D", "G", "B", "E", "A", "C", "F"}));
}

TEST(HistoryExport, TableRowsWithAbsentValues) {
    Order full = order("2024-03-04T15:30:00.123Z", std::nullopt, "AAPL");
    full.side = "BUY";
    full.type = "LIMIT";
    full.status = "COMPLETED";
    full.quantity = 100;
    full.limitPrice = 182.255;
    full.averagePrice = 182.1;
    full.filledQuantity = 99.95;
    Order bare;
    Order empty_time = order("", std::nullopt, "VERYLONGSYMBOL");
    std::vector<Order> orders = {full, bare, empty_time};
    std::vector<const Order*> rows = {&orders[0], &orders[1], &orders[2]};
    std::ostringstream out;
    write_orders_table(rows, out);
    EXPECT_EQ(out.str(),
              "Time                 Symbol     Side     Type      Qty      Limit       Fill   Filled     Status\n" +
                  std::string(96, '-') + "\n" +
                  "2024-03-04T15:30:00  AAPL        BUY    LIMIT    100.0     182.25     182.10    100.0  COMPLETED\n"
                  "--                   ?             ?        ?      0.0         --         --       --          ?\n"
                  "                     VERYLONGSYMBOL      ?        ?      0.0         --         --       --          ?\n");
}

// A title change (OSC ... BEL) and a colour change from the broker are shown escaped, the columns laid out on
// the escaped text.
TEST(HistoryExport, TableEscapesControlCharactersOfTheBrokersTexts) {
    Order o = order("2024-03-04T15:30:00\x07", std::nullopt, "\x1b[31mX");
    o.side = "\x1b]0;t\x07";
    o.type = "\xc2\x9b";
    o.status = "DONE\x1b[0m";
    std::ostringstream out;
    write_orders_table({&o}, out);
    const std::string rows = out.str().substr(out.str().find('\n', 97) + 1);
    EXPECT_EQ(rows, "2024-03-04T15:30:00  \\x1b[31mX \\x1b]0;t\\x07   \\u009b      0.0         --         --       --"
                    " DONE\\x1b[0m\n");
}

TEST(HistoryExport, CsvWritesAbsentAsEmptyAndQuotesOnlyFieldsThatWouldBreakTheLine) {
    Order a = order("2024-03-04T15:30:00.123Z", std::nullopt, "BRK,B");
    a.side = "BUY";
    a.type = "LIMIT";
    a.status = "say \"hi\"";
    a.quantity = 10;
    a.limitPrice = 1.5;
    a.averagePrice = 1.23456;
    a.filledQuantity = 10;
    a.timeInForce = "DAY";
    a.orderChainId = "77";
    Order b = order(std::nullopt, "2024-03-05T00:00:00Z", "MULTI\nLINE");
    b.tif = "GTC";
    b.timeInForce = "DAY";
    std::vector<Order> orders = {a, b, Order{}};
    std::vector<const Order*> rows = {&orders[0], &orders[1], &orders[2]};
    std::ostringstream out;
    write_orders_csv(rows, out);
    EXPECT_EQ(out.str(),
              "time,symbol,side,type,status,qty,limit_price,fill_price,filled_qty,tif,order_chain_id\n"
              "2024-03-04T15:30:00.123Z,\"BRK,B\",BUY,LIMIT,\"say \"\"hi\"\"\",10.0,1.5000,1.2346,10.0,DAY,77\n"
              "2024-03-05T00:00:00Z,\"MULTI\nLINE\",,,,,,,,GTC,\n"
              ",,,,,,,,,,\n");
}

TEST(HistoryExport, JsonIsTheIndentedArrayOfTheOrderForm) {
    Order a = order("2024-03-04T15:30:00Z", std::nullopt, "AAPL");
    a.quantity = 100;
    a.legs = std::vector<OrderLeg>{OrderLeg{}};
    Order b = order(std::nullopt, std::nullopt, "line\nbreak \"quoted\"");
    std::vector<Order> orders = {a, b};
    std::ostringstream out;
    ASSERT_TRUE(write_orders_json({&orders[0], &orders[1]}, out));
    EXPECT_EQ(out.str(), orders_to_json(orders, 2).value() + "\n");

    std::ostringstream none;
    ASSERT_TRUE(write_orders_json({}, none));
    EXPECT_EQ(none.str(), "[]\n");
}


// The tree writer's form of an order as an element of the indented array: every line one level in.
std::string as_array_element(const Order& o) {
    std::string text = order_to_json(o, 2).value(), element = "  ";
    for (char c : text) {
        element += c;
        if (c == '\n') element += "  ";
    }
    return element;
}

// Orders whose JSON form has every awkward corner: absent fields, non-finite and extreme numbers, empty and
// absent legs, escapes, control characters and multi-byte text.
std::vector<Order> awkward_orders() {
    constexpr double inf = std::numeric_limits<double>::infinity();
    std::vector<Order> out;
    out.push_back(Order{});  // every written field null
    Order full = order("2024-03-04T15:30:00.123Z", "2024-03-04T15:29:59Z", "AAPL");
    full.account = "D1001";
    full.orderId = "123456";
    full.version = std::numeric_limits<std::int64_t>::min();
    full.legCount = std::numeric_limits<std::int64_t>::max();
    full.finalStatus = false;
    full.quantity = 100;
    full.limitPrice = 0.1;
    full.averagePrice = -0.0;
    full.filledQuantity = 1e300;
    full.remainingQuantity = 5e-324;
    full.instruments = nlohmann::json{{"symbol", "AAPL"}};  // read-only: never written
    full.createdTime = 1;
    OrderLeg leg;
    leg.instrument = "AAPL";
    leg.price = std::nan("");
    leg.legRatio = inf;
    leg.quantity = -inf;
    leg.filledQuantity = 1e-7;
    leg.remainingQuantity = 123456789012345678.0;
    leg.averagePrice = std::numeric_limits<double>::max();
    full.legs = std::vector<OrderLeg>{leg, OrderLeg{}};
    out.push_back(full);
    Order empty_legs = order(std::nullopt, std::nullopt, "");
    empty_legs.legs = std::vector<OrderLeg>{};
    empty_legs.finalStatus = true;
    empty_legs.quantity = std::nan("");
    out.push_back(empty_legs);
    Order text = order(std::nullopt, std::nullopt, std::string("nul\0in", 6));
    text.status = "quote \" backslash \\ slash / \b\f\n\r\t \x01\x1f\x7f";
    text.rejectReason = "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xed\x9f\xbf \xef\xbf\xbf \xf4\x8f\xbf\xbf";
    text.side = "";
    out.push_back(text);
    return out;
}

TEST(HistoryExport, JsonStreamIsTheTreeWritersTextForAwkwardOrders) {
    const std::vector<Order> orders = awkward_orders();
    std::vector<const Order*> all;
    std::string expected = "[\n";
    for (std::size_t i = 0; i < orders.size(); ++i) {
        all.push_back(&orders[i]);
        expected += as_array_element(orders[i]) + (i + 1 < orders.size() ? ",\n" : "\n");
    }
    expected += "]\n";
    std::ostringstream out;
    ASSERT_TRUE(write_orders_json(all, out));
    EXPECT_EQ(out.str(), expected);

    // Compact and indented forms of each order on their own, and of a record holding a parsed JSON value.
    for (const Order& o : orders) {
        for (int indent : {-1, 0, 2, 4}) {
            std::string text;
            JsonTextWriter writer(text, indent);
            write_json_text(o, writer);
            ASSERT_TRUE(writer.ok());
            EXPECT_EQ(text, order_to_json(o, indent).value()) << indent;
        }
    }
    Position p;
    p.takeProfit = nlohmann::json::parse(R"({"b": [1, 2.5, {}, [], "x\u0001"], "a": {"n": null}})");
    p.stopLoss = nlohmann::json::array();
    for (int indent : {-1, 2}) {
        std::string text;
        JsonTextWriter writer(text, indent, 0);
        write_json_text(p, writer);
        EXPECT_EQ(text, write_json(p, indent).value()) << indent;
    }
}

TEST(HistoryExport, JsonStreamFailsOnInvalidUtf8AsTheTreeWriterDoesAndEndsBeforeThatOrder) {
    const Order good = order("2024-03-04T15:30:00Z", std::nullopt, "AAPL");
    for (std::string bad : {"\xff", "ab\xc3", "\xc3(", "a\xe0\x80\x80", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                            "\xf0\x9f\x98", "\x80", "\xf5\x80\x80\x80"}) {
        Order o = order(std::nullopt, std::nullopt, "X");
        o.legs = std::vector<OrderLeg>{OrderLeg{}};
        o.legs->back().positionEffect = bad;
        const auto tree = order_to_json(o, 2);
        ASSERT_FALSE(tree) << bad;
        std::ostringstream out;
        const auto written = write_orders_json({&good, &o, &good}, out);
        ASSERT_FALSE(written) << bad;
        EXPECT_EQ(written.error().kind(), Error::Kind::Json);
        EXPECT_EQ(written.error().message(), tree.error().message()) << bad;
        EXPECT_EQ(out.str(), "[\n" + as_array_element(good) + ",\n") << bad;
    }
}

}  // namespace
}  // namespace kestrix::cli
