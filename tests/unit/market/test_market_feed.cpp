#include "core/market/market_feed.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kestrix {
namespace {

using namespace std::chrono_literals;

// A producer thread pushes 10,000 quote updates and prints while the consumer takes what changed: every
// take holds each symbol once, the values it sees only move forward, and the last take shows the last
// update, with the tape never past its bound.
TEST(MarketFeed, SlowConsumerSeesTheLatestPicture) {
    MarketFeed feed(MarketLimits{.tape_prints = 8});
    feed.track("XYZ");
    constexpr int updates = 10000;
    std::jthread producer([&] {
        for (int i = 1; i <= updates; ++i) {
            feed.apply(event::PriceUpdate{{.symbol = "XYZ", .bid = static_cast<double>(i)}});
            feed.apply(event::TimeAndSale{.symbol = "XYZ", .price = static_cast<double>(i)});
        }
    });

    double seen = 0;
    int takes = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (seen < updates && std::chrono::steady_clock::now() < deadline) {
        const auto changed = feed.take_changed(1s);
        if (changed.empty()) continue;
        ++takes;
        ASSERT_EQ(changed.size(), 1u);
        const SymbolMarket& m = changed.front();
        ASSERT_TRUE(m.quote);
        EXPECT_GE(*m.quote->quote.bid, seen);
        seen = *m.quote->quote.bid;
        EXPECT_LE(m.tape.size(), 8u);
        std::this_thread::sleep_for(1ms);  // a consumer slower than its producer
    }
    producer.join();
    EXPECT_EQ(seen, updates);
    EXPECT_LT(takes, updates);  // coalesced, not one take per update

    const auto last = feed.snapshot("XYZ");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->tape.total(), static_cast<std::uint64_t>(updates));
    EXPECT_EQ(last->tape.prints().front().price, updates);
    EXPECT_FALSE(feed.snapshot("ABC"));
}

TEST(MarketFeed, CloseWakesAWaitingConsumer) {
    MarketFeed feed;
    feed.track("XYZ");
    std::jthread closer([&] {
        std::this_thread::sleep_for(50ms);
        feed.close();
    });
    // Without the close the take would wait out its full minute.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(feed.take_changed(60s).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

}  // namespace
}  // namespace kestrix
