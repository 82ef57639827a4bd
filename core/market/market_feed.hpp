#pragma once
// MarketFeed: a MarketState shared between the thread that receives the broker's events (the producer)
// and the thread that draws or prints them (the consumer).
//
// The producer applies events as they come; the consumer takes copies of the symbols that changed since
// its last take. Updates coalesce in the state itself, so memory stays bounded by the tracked symbols
// (never by the update rate) and a slow consumer gets the latest picture of each changed symbol, not a
// queue of everything that happened while it was busy (the tape's `total()` tells it how many prints it
// passed over).
//
// Thread model: any number of threads may call any member; one mutex guards the state, held by the
// producer for one event's apply and by the consumer for the copies of what changed.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/market/market_state.hpp"

namespace kestrix {

class MarketFeed {
public:
    explicit MarketFeed(MarketLimits limits = {}, MarketClock clock = std::chrono::steady_clock::now);

    void track(const std::string& symbol);
    void untrack(const std::string& symbol);

    // Producer: applies one event and wakes a waiting consumer when the picture changed.
    void apply(const BrokerEvent& event);

    // Consumer: copies of the symbols changed since the last take, each once, waiting up to `timeout` for
    // a change. Empty when nothing changed in time or once the feed is closed.
    std::vector<SymbolMarket> take_changed(std::chrono::milliseconds timeout);

    // A copy of the symbol's current picture; nullopt when it is not tracked.
    std::optional<SymbolMarket> snapshot(const std::string& symbol) const;

    // Wakes a waiting consumer; later takes return what changed without waiting.
    void close();

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    MarketState state_;
    bool pending_ = false;  // a change not yet taken
    bool closed_ = false;
};

}  // namespace kestrix
