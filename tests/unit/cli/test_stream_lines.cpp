// The human lines of the streams: prices as a ticket writes them.
#include <gtest/gtest.h>

#include <limits>

#include "cli/format.hpp"
#include "cli/stream_lines.hpp"

namespace kestrix::cli {
namespace {

TEST(StreamLines, PricesHaveAtLeastTwoDecimals) {
    const struct {
        double price;
        const char* text;
    } cases[] = {
        {189.4, "189.40"}, {189.41, "189.41"}, {5, "5.00"}, {0.1234, "0.1234"}, {0.5, "0.50"},
        {-1.5, "-1.50"},   {0, "0.00"},
    };
    for (const auto& c : cases) EXPECT_EQ(price_text(c.price), c.text) << c.price;
    // Infinity has no decimals to pad, so the text must be exactly what shortest_number gives.
    EXPECT_EQ(price_text(std::numeric_limits<double>::infinity()), shortest_number(std::numeric_limits<double>::infinity()));

    PriceQuote q;
    q.symbol = "AAPL";
    q.bid = 189.4;
    q.ask = 189.5;
    const std::string line = quote_text(q, 0);
    EXPECT_NE(line.find(" bid 189.40 ask 189.50"), std::string::npos) << line;
    const std::string depth = depth_text("AAPL", {{189.4, 100, {}}}, {}, 0);
    EXPECT_NE(depth.find(" 189.40 x 100"), std::string::npos) << depth;
}

}  // namespace
}  // namespace kestrix::cli
