// The order-history writers: time-key order, table, CSV and JSON.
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

}  // namespace
}  // namespace kestrix::cli
