#pragma once
// The generated order history the export benchmarks write: `n` orders with one leg each, times spread over a
// month (one in five has only an issue time), a fixed seed so every run writes the same bytes.
#include <charconv>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/types.hpp"
#include "core/util/huge_pages.hpp"

namespace kestrix::bench {

inline std::vector<Order> make_orders(std::size_t n) {
    std::mt19937_64 rng(42);
    constexpr std::string_view symbols[] = {"AAPL", "MSFT", "GME", "AMC", "TSLA", "NVDA", "SPY", "BRK.B"};
    constexpr std::string_view statuses[] = {"COMPLETED", "CANCELED", "WORKING", "REJECTED"};
    // One block, filled at once, as the program's record reader allocates a long list of records.
    std::vector<Order> orders;
    orders.reserve(n);
    advise_huge_pages(orders.data(), n * sizeof(Order));
    orders.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        Order& o = orders[i];
        long sec = static_cast<long>(rng() % (86400L * 30));
        // 2024-03-DDTHH:MM:SS.mmmZ, written digit by digit: with a format call per order, making the orders
        // was three quarters of the export process's own time before it wrote a byte.
        char time[] = "2024-03-00T00:00:00.000Z";
        auto put = [&time](std::size_t at, long value, int digits) {
            for (int d = digits - 1; d >= 0; --d, value /= 10)
                time[at + static_cast<std::size_t>(d)] = static_cast<char>('0' + value % 10);
        };
        put(8, 1 + sec / 86400, 2);
        put(11, sec / 3600 % 24, 2);
        put(14, sec / 60 % 60, 2);
        put(17, sec % 60, 2);
        put(20, static_cast<long>(rng() % 1000), 3);
        const std::string_view time_text(time, sizeof time - 1);
        if (i % 5 == 0) o.issueTime = time_text;
        else o.transactionTime = time_text;
        o.account = "D1001";
        char id[24];
        const std::string_view id_text(id, static_cast<std::size_t>(std::to_chars(id, id + sizeof id, 100000 + i).ptr - id));
        o.orderId = id_text;
        o.orderChainId = id_text;
        const std::string_view symbol = symbols[rng() % 8];
        o.instrument = symbol;
        o.side = rng() % 2 ? "BUY" : "SELL";
        o.type = rng() % 2 ? "LIMIT" : "MARKET";
        o.status = statuses[rng() % 4];
        o.tif = "DAY";
        o.quantity = static_cast<double>(1 + rng() % 1000);
        o.filledQuantity = o.quantity;
        o.limitPrice = static_cast<double>(rng() % 100000) / 100.0;
        o.averagePrice = *o.limitPrice - 0.01;
        OrderLeg& leg = o.legs.emplace(1).front();
        leg.instrument = symbol;
        leg.quantity = o.quantity;
        leg.price = o.limitPrice;
    }
    return orders;
}

}  // namespace kestrix::bench
