// The order-history writers: time-key order, table, CSV and JSON.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/history_export.hpp"
#include "cli/process_end.hpp"
#include "core/domain/records_json.hpp"

namespace kestrix::cli {
namespace {

// Takes both times separately because the writers use the transaction time and fall back to the
// issue time when it is absent.
Order order(std::optional<std::string> transaction, std::optional<std::string> issue, std::string symbol) {
    Order o;
    o.transactionTime = std::move(transaction);
    o.issueTime = std::move(issue);
    o.instrument = std::move(symbol);
    return o;
}

// Reduces the sorted pointers to their symbols, so an expected order can be written as a plain
// list.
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
    // D and G have empty keys and keep their arrival order. E comes before A although its instant
    // is 123 ms later, since the keys are compared as text and '.' (0x2e) is below 'Z' (0x5a). C's
    // older issue time is ignored because it has a transaction time. F comes last only if bytes
    // compare as unsigned; as signed chars, 0xc3 would be negative and sort first.
    EXPECT_EQ(symbols(sorted_by_time_key(orders)), (std::vector<std::string>{"D", "G", "B", "E", "A", "C", "F"}));
}

// Keys alike in long runs of bytes, of every length around the first 24 bytes, with NUL and high bytes:
// the order is that of a stable sort of the key texts.
TEST(HistoryExport, SortsLongAndAlikeKeysAsTheirBytes) {
    std::mt19937 rng(7);
    const std::string alphabet("\0" "09.Z\x7f\x80\xff", 8);
    std::vector<Order> orders;
    for (int i = 0; i < 3000; ++i) {
        std::string key = rng() % 2 ? "2024-03-04T15:30:00.1" : "2024-03-04T15:30:00.123Z";
        key.resize(rng() % 31, '0');
        for (std::size_t b = key.empty() ? 0 : rng() % key.size(); b < key.size(); ++b)
            if (rng() % 3 == 0) key[b] = alphabet[rng() % alphabet.size()];
        orders.push_back(order(key, std::nullopt, std::to_string(i)));
    }
    std::vector<const Order*> expected;
    for (const Order& o : orders) expected.push_back(&o);
    std::stable_sort(expected.begin(), expected.end(),
                     [](const Order* a, const Order* b) { return time_key(*a) < time_key(*b); });
    EXPECT_EQ(sorted_by_time_key(orders), expected);
}

// Keys that differ in a few byte positions only, with NUL and high bytes there and lengths around 24: the
// sort by one number per key (each position's byte replaced by its rank) against a stable sort of the texts.
TEST(HistoryExport, SortsKeysDifferingInFewPositionsAsTheirBytes) {
    std::mt19937 rng(11);
    const std::string alphabet("\0" "09.Z\x7f\x80\xff", 8);
    for (int round = 0; round < 20; ++round) {
        std::vector<std::size_t> positions;
        for (int k = 0; k < 1 + round % 6; ++k) positions.push_back(rng() % 26);
        std::vector<Order> orders;
        for (int i = 0; i < 500; ++i) {
            std::string key = "2024-03-04T15:30:00.123Z";
            key.resize(20 + rng() % 9, '0');
            for (std::size_t b : positions)
                if (b < key.size() && rng() % 2) key[b] = alphabet[rng() % alphabet.size()];
            orders.push_back(order(key, std::nullopt, std::to_string(i)));
        }
        std::vector<const Order*> expected;
        for (const Order& o : orders) expected.push_back(&o);
        std::stable_sort(expected.begin(), expected.end(),
                         [](const Order* a, const Order* b) { return time_key(*a) < time_key(*b); });
        EXPECT_EQ(sorted_by_time_key(orders), expected) << round;
    }
}

// Keys alike once padded with NUL bytes to 24 (a key and the same with NULs after it), keys that all agree in
// some byte positions or in every one, and keys alike in their first 24 bytes but not after.
TEST(HistoryExport, SortsKeysThatAgreeInTheirFirstBytesAsTheirBytes) {
    const std::string day = "2024-03-04T15:30:00.123Z";
    const std::vector<std::vector<std::string>> cases = {
        {},
        {day},
        {"a", std::string("a\0", 2), "", std::string(1, '\0'), std::string("a\0\0", 3), "a", ""},
        {day, day, day, day},
        {day + "1", day, day + std::string(1, '\0'), day + "0", day, day + "10", day + "1"},
        {std::string(23, 'x'), std::string(23, 'x') + std::string(1, '\0'), std::string(24, 'x'), std::string(22, 'x')},
        {"\xff", "\x80", "\x7f", "\x01", std::string(1, '\0'), "\xff\xff"},
    };
    for (const auto& keys : cases) {
        std::vector<Order> orders;
        for (std::size_t i = 0; i < keys.size(); ++i)
            orders.push_back(order(keys[i], std::nullopt, std::to_string(i)));
        std::vector<const Order*> expected;
        for (const Order& o : orders) expected.push_back(&o);
        std::stable_sort(expected.begin(), expected.end(),
                         [](const Order* a, const Order* b) { return time_key(*a) < time_key(*b); });
        EXPECT_EQ(symbols(sorted_by_time_key(orders)), symbols(expected));
    }
}

TEST(HistoryExport, TableRowsWithAbsentValues) {
    Order full = order("2024-03-04T15:30:00.123Z", std::nullopt, "AAPL");
    full.side = "BUY";
    full.type = "LIMIT";
    full.status = "COMPLETED";
    full.quantity = 100;
    // The nearest double to 182.255 lies slightly below it, so two decimals give 182.25 and not
    // 182.26.
    full.limitPrice = 182.255;
    full.averagePrice = 182.1;
    // One decimal rounds 99.95 up to 100.0, so the table can show a fill as complete when it is
    // slightly short.
    full.filledQuantity = 99.95;
    Order bare;
    // A time that is present but empty prints as blanks, while an absent one prints "--". The
    // 14-character symbol is not cut to its column and pushes the rest of the row to the right.
    Order empty_time = order("", std::nullopt, "VERYLONGSYMBOL");
    std::vector<Order> orders = {full, bare, empty_time};
    std::vector<const Order*> rows = {&orders[0], &orders[1], &orders[2]};
    std::ostringstream out;
    write_orders_table(rows, out);
    // The time is cut to 19 characters, which drops the fraction and the zone. An absent quantity
    // prints as 0.0, unlike the other absent numbers, which print as "--".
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
    // With both fields set, tif wins and GTC is written. The first order has only timeInForce, so
    // DAY is used there.
    b.tif = "GTC";
    b.timeInForce = "DAY";
    std::vector<Order> orders = {a, b, Order{}};
    std::vector<const Order*> rows = {&orders[0], &orders[1], &orders[2]};
    std::ostringstream out;
    write_orders_csv(rows, out);
    // Unlike the table, CSV keeps the full time and leaves an absent quantity empty. Prices get
    // four decimals, so 1.23456 becomes 1.2346, and quantities get one. Quotes inside a quoted
    // field are doubled. The order with no fields still yields all eleven columns, hence ten
    // commas.
    EXPECT_EQ(out.str(),
              "time,symbol,side,type,status,qty,limit_price,fill_price,filled_qty,tif,order_chain_id\n"
              "2024-03-04T15:30:00.123Z,\"BRK,B\",BUY,LIMIT,\"say \"\"hi\"\"\",10.0,1.5000,1.2346,10.0,DAY,77\n"
              "2024-03-05T00:00:00Z,\"MULTI\nLINE\",,,,,,,,GTC,\n"
              ",,,,,,,,,,\n");
}

// The CSV writer against the obvious form of each line (fmt's "{:.Nf}" and csv_field per field) on orders
// whose numbers cover the corners of fixed-point rounding: ties, whole numbers near and beyond 2^53,
// negative zero, infinities, the extremes, and random values of every magnitude.
TEST(HistoryExport, CsvNumbersAndFieldsAreTheFormattedTextOfEveryValue) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    std::vector<double> values = {0.0, -0.0, 1.0, -1.0, 0.05, 0.15, 0.25, 0.125, 2.5, 0.00005, 0.00015, 1.00005,
                                  182.255, 99.95, 1e15, 9007199254740991.0, 9007199254740992.0,
                                  9007199254740993.0, 1e16 + 1, 1.8e19, 1e22, 1e300, -1e300, 5e-324,
                                  std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                                  std::numeric_limits<double>::min(), inf, -inf};
    std::mt19937_64 rng(7);
    for (int i = 0; i < 2000; ++i) {
        values.push_back(static_cast<double>(rng() % 10'000'000) / 100.0);
        values.push_back(std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 140) - 90) *
                         (rng() % 2 ? 1 : -1));
        values.push_back(static_cast<double>(static_cast<std::int64_t>(rng() % 2'000'000) - 1'000'000));
        // at and beside the ties of one and four decimals
        const double tie = (static_cast<double>(rng() % 100'000'000) + 0.5) / 10'000.0;
        values.push_back(tie);
        values.push_back(std::nextafter(tie, 0.0));
        values.push_back(-std::nextafter(tie, 1e9));
        values.push_back((static_cast<double>(rng() % 100'000) + 0.5) / 10.0);
        values.push_back(-static_cast<double>(rng() % 1000) / 1e7);
    }
    const std::vector<std::string> texts = {"", "AAPL", "BRK,B", "say \"hi\"", "\"", "\"\"", "a\rb", "a\nb",
                                            "caf\xc3\xa9", "x\x01y", "2024-03-04T15:30:00.123Z"};
    std::vector<Order> orders;
    for (std::size_t i = 0; i < values.size(); ++i) {
        Order o;
        auto text = [&](std::size_t k) { return texts[(i * 7 + k) % texts.size()]; };
        if (i % 3 == 0) o.transactionTime = text(0);
        if (i % 4 == 0) o.issueTime = text(1);
        if (i % 5 != 1) o.instrument = text(2);
        if (i % 6 != 2) o.side = text(3);
        if (i % 7 != 3) o.type = text(4);
        if (i % 8 != 4) o.status = text(5);
        if (i % 9 != 5) o.tif = text(6);
        if (i % 2 == 0) o.timeInForce = text(7);
        if (i % 10 != 6) o.orderChainId = text(8);
        if (i % 11 != 7) o.quantity = values[i];
        if (i % 12 != 8) o.limitPrice = values[(i + 1) % values.size()];
        if (i % 13 != 9) o.averagePrice = values[(i + 2) % values.size()];
        if (i % 14 != 10) o.filledQuantity = values[(i + 3) % values.size()];
        orders.push_back(o);
    }
    std::vector<const Order*> rows;
    std::string expected = "time,symbol,side,type,status,qty,limit_price,fill_price,filled_qty,tif,order_chain_id\n";
    auto text = [](const OptionalText& v) { return csv_field(v ? *v : ""); };
    auto fixed = [](const OptionalNumber& v, int decimals) {
        return v ? fmt::format("{:.{}f}", *v, decimals) : std::string();
    };
    for (const Order& o : orders) {
        rows.push_back(&o);
        const auto& tif = o.tif ? o.tif : o.timeInForce;
        expected += fmt::format("{},{},{},{},{},{},{},{},{},{},{}\n", csv_field(time_key(o)), text(o.instrument),
                                text(o.side), text(o.type), text(o.status), fixed(o.quantity, 1),
                                fixed(o.limitPrice, 4), fixed(o.averagePrice, 4), fixed(o.filledQuantity, 1),
                                text(tif), text(o.orderChainId));
    }
    std::ostringstream out;
    write_orders_csv(rows, out);
    EXPECT_EQ(out.str(), expected);
}

// Lines longer than the writer's 64 KB block and texts longer than it, quoted and not, among short lines:
// each is the obvious form of its fields.
TEST(HistoryExport, CsvLinesLongerThanTheBlockAreWhole) {
    const std::vector<std::string> texts = {"short", std::string(7, 'x'), std::string(8, 'x'),
                                            std::string(9, 'x') + "\n", "", "2024-03-04T15:30:00.123Z"};
    const std::vector<std::string> long_texts = {std::string(70'000, 'a'), std::string(200'000, 'b') + ",",
                                                 "\"" + std::string(65'536, 'c') + "\""};
    std::vector<Order> orders;
    for (std::size_t i = 0; i < 3000; ++i) {
        const auto text = [&](std::size_t k) {
            return (i + k) % 400 == 0 ? long_texts[(i / 400 + k) % long_texts.size()] : texts[(i + k) % texts.size()];
        };
        Order o = order(text(0), std::nullopt, text(1));
        if (i % 2) o.status = text(2);
        o.orderChainId = std::to_string(i);
        o.quantity = static_cast<double>(i);
        orders.push_back(o);
    }
    std::vector<const Order*> rows;
    std::string expected = "time,symbol,side,type,status,qty,limit_price,fill_price,filled_qty,tif,order_chain_id\n";
    for (const Order& o : orders) {
        rows.push_back(&o);
        expected += fmt::format("{},{},,,{},{:.1f},,,,,{}\n", csv_field(time_key(o)), csv_field(*o.instrument),
                                o.status ? csv_field(*o.status) : "", *o.quantity, *o.orderChainId);
    }
    std::ostringstream out;
    write_orders_csv(rows, out);
    EXPECT_EQ(out.str(), expected);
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

    // No orders must still give a valid document, with the brackets together and no line break
    // between them.
    std::ostringstream none;
    ASSERT_TRUE(write_orders_json({}, none));
    EXPECT_EQ(none.str(), "[]\n");
}


// The tree writer's form of an order as an element of the indented array: every line one level in.
std::string as_array_element(const Order& o) {
    // Each newline in the text is a layout break, because newlines inside JSON strings are
    // escaped; adding two spaces after every one therefore can't alter a value.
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
    full.instruments = json_value_text(nlohmann::json{{"symbol", "AAPL"}});  // read-only: never written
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
    // Keys and texts to escape, longer than eight bytes and not, and a key too long for the one-append way.
    const std::map<std::string, std::string> members = {
        {"", "a"},
        {"plain", "12345678\"9"},
        {"quote\"", "\\"},
        {"ab\\cdefgh\"ij", "caf\xc3\xa9 and more"},
        {"caf\xc3\xa9 \x01\x1f", "\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x01"},
        {std::string(300, 'k'), std::string(300, 'v')},
    };
    for (int indent : {-1, 0, 2, 4}) {
        std::string text;
        JsonTextWriter writer(text, indent);
        write_json_text(members, writer);
        EXPECT_EQ(text, write_json(members, indent).value()) << indent;
    }
    Position p;
    p.takeProfit = json_value_text(nlohmann::json::parse(R"({"b": [1, 2.5, {}, [], "x\u0001"], "a": {"n": null}})"));
    p.stopLoss = json_value_text(nlohmann::json::array());
    for (int indent : {-1, 2}) {
        std::string text;
        JsonTextWriter writer(text, indent, 0);
        write_json_text(p, writer);
        EXPECT_EQ(text, write_json(p, indent).value()) << indent;
    }
}

// Elements longer than the writer's 64 KB block (a text of 100 KB, one needing escapes, an order of 3,000
// legs) among usual ones, so that the block is sent and grows: the text is still the tree writer's.
std::vector<Order> orders_longer_than_a_block() {
    std::vector<Order> orders = awkward_orders();
    for (int i = 0; i < 400; ++i) {
        Order o = order("2024-03-04T15:30:00." + std::to_string(100 + i) + "Z", std::nullopt, "AAPL");
        o.quantity = i;
        o.limitPrice = i / 7.0;
        o.legs = std::vector<OrderLeg>(1 + i % 3);
        orders.push_back(o);
    }
    orders[100].status = std::string(100'000, 's');
    orders[200].rejectReason = "caf\xc3\xa9 \"" + std::string(70'000, '\t') + "\"";
    orders[300].legs = std::vector<OrderLeg>(3000);
    for (OrderLeg& leg : *orders[300].legs) leg.price = 1.25;
    return orders;
}

TEST(HistoryExport, JsonStreamOfElementsLongerThanTheBlockIsTheTreeWritersText) {
    const std::vector<Order> orders = orders_longer_than_a_block();
    std::vector<const Order*> all;
    for (const Order& o : orders) all.push_back(&o);
    std::ostringstream out;
    ASSERT_TRUE(write_orders_json(all, out));
    EXPECT_EQ(out.str(), orders_to_json(orders, 2).value() + "\n");
}

TEST(HistoryExport, JsonStreamFailsOnInvalidUtf8AsTheTreeWriterDoesAndEndsBeforeThatOrder) {
    const Order good = order("2024-03-04T15:30:00Z", std::nullopt, "AAPL");
    // The samples cover bytes that can't start a character, sequences cut short, a wrong
    // continuation byte, overlong forms, a surrogate, and a value above U+10FFFF.
    for (std::string bad : {"\xff", "ab\xc3", "\xc3(", "a\xe0\x80\x80", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                            "\xf0\x9f\x98", "\x80", "\xf5\x80\x80\x80"}) {
        Order o = order(std::nullopt, std::nullopt, "X");
        o.legs = std::vector<OrderLeg>{OrderLeg{}};
        // The bad text sits inside a leg, so the failure comes after part of the order has already
        // been converted; none of that part may reach the output.
        o.legs->back().positionEffect = bad;
        const auto tree = order_to_json(o, 2);
        ASSERT_FALSE(tree) << bad;
        std::ostringstream out;
        const auto written = write_orders_json({&good, &o, &good}, out);
        ASSERT_FALSE(written) << bad;
        EXPECT_EQ(written.error().kind(), Error::Kind::Json);
        EXPECT_EQ(written.error().message(), tree.error().message()) << bad;
        // The first order and its separator are already written when the second one fails. Nothing
        // follows, not even the closing bracket, so the output is an unfinished document and
        // callers have to check the result.
        EXPECT_EQ(out.str(), "[\n" + as_array_element(good) + ",\n") << bad;
    }
}

// Text that is not UTF-8 after 2 MB of an order's own text, in an order after many: the block has been sent
// and grows while that order is written, and the output still ends with the order before it.
TEST(HistoryExport, JsonStreamFailingInAnOrderLongerThanTheBlockEndsBeforeThatOrder) {
    std::vector<Order> orders = orders_longer_than_a_block();
    Order bad = order(std::nullopt, std::nullopt, std::string(2'000'000, 'x'));
    bad.rejectReason = "\xff";
    orders.insert(orders.begin() + 350, bad);
    std::vector<const Order*> all;
    std::string expected = "[\n";
    for (std::size_t i = 0; i < orders.size(); ++i) {
        all.push_back(&orders[i]);
        if (i < 350) expected += as_array_element(orders[i]) + ",\n";
    }
    std::ostringstream out;
    const auto written = write_orders_json(all, out);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), order_to_json(bad, 2).error().message());
    EXPECT_EQ(out.str(), expected);
}

// The orders of a command are left to the end of the process only once it is declared to end with its
// command (each test runs in a process of its own): before, their owner keeps and frees them.
TEST(ProcessEnd, KeepsOnlyInAProcessThatEndsWithItsCommand) {
    std::vector<Order> orders(3, order("2024-03-04T15:30:00.123Z", std::nullopt, "AAPL"));
    ASSERT_FALSE(process_ends_after_command());
    keep_until_exit(std::move(orders));
    EXPECT_EQ(orders.size(), 3u);

    end_process_after_command();
    ASSERT_TRUE(process_ends_after_command());
    for (int i = 0; i < 20; ++i) {  // more than are kept: the rest are freed at once
        std::vector<Order> more = orders;
        keep_until_exit(std::move(more));
        EXPECT_TRUE(more.empty());
    }
}

}  // namespace
}  // namespace kestrix::cli
