#include "core/types.hpp"

#include <gtest/gtest.h>

namespace kestrix {
namespace {

TEST(Order, ReadsAllRecordsOfTheDomain) {
    auto order = read_json<Order>(R"({"orderId":123,"quantity":"NaN","legs":[{"price":1}]})");
    ASSERT_TRUE(order) << order.error().to_string();
    EXPECT_EQ(order->orderId, "123");
    EXPECT_FALSE(order->quantity);
    EXPECT_TRUE(read_json<Position>(R"({"quantity":1})"));
    EXPECT_TRUE(read_json<Instrument>(R"({"precision":1})"));
    EXPECT_TRUE(read_json<AccountMetrics>(R"({"equity":1})"));
    EXPECT_TRUE(read_json<std::vector<Order>>(R"([{}])"));
}

}  // namespace
}  // namespace kestrix
