/*
 * Shares one market state between threads under a single mutex. Applying an event sets pending_
 * and wakes the waiting consumer, which clears the flag and copies out the changed pictures.
 * Closing ends the waiting for good.
 */
#include "core/market/market_feed.hpp"

#include <utility>

namespace kestrix {

MarketFeed::MarketFeed(MarketLimits limits, MarketClock clock) : state_(limits, std::move(clock)) {}

void MarketFeed::track(const std::string& symbol) {
    std::lock_guard lock(mutex_);
    state_.track(symbol);
}

void MarketFeed::untrack(const std::string& symbol) {
    std::lock_guard lock(mutex_);
    state_.untrack(symbol);
}

void MarketFeed::apply(const BrokerEvent& event) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        // The exchange runs only if the event changed something, so an ignored event never sets
        // pending_.
        wake = state_.apply(event) && !std::exchange(pending_, true);
    }
    // Only the first change after a take wakes the consumer: the ones after it are in the same picture.
    if (wake) changed_.notify_all();
}

std::vector<SymbolMarket> MarketFeed::take_changed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return pending_ || closed_; });
    // Cleared under the same lock that empties the changed list, so a later change sets it again
    // and is not missed.
    pending_ = false;
    std::vector<SymbolMarket> out;
    for (const auto& symbol : state_.take_changed())
        if (const SymbolMarket* m = state_.find(symbol)) out.push_back(*m);
    return out;
}

std::optional<SymbolMarket> MarketFeed::snapshot(const std::string& symbol) const {
    std::lock_guard lock(mutex_);
    const SymbolMarket* m = state_.find(symbol);
    if (!m) return std::nullopt;
    return *m;
}

void MarketFeed::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

}  // namespace kestrix
