#pragma once
// MarketState: beside AppState, the market picture of each tracked symbol, changed only by applying
// BrokerEvents: the latest quote with the time it arrived, the book, and the last prints of the tape.
//
// - Quotes merge: an update's present fields replace the kept ones, absent fields keep theirs; `delayed`
//   is what the latest update says. The previous close is kept beside the quote: an update that carries
//   only it changes neither the quote, nor its version, nor its age.
// - Depth keeps its meaning per broker and ends as one picture: a DepthUpdate (a whole ladder) replaces the
//   symbol's book, a DepthChange (one row operation) edits it in place (see Book); a ladder with both sides
//   empty clears the book, which is how a broker's "book reset" is told.
// - A TimeAndSale goes into the symbol's tape ring.
// - Bounded whatever the broker sends: only tracked symbols are kept (a consumer tracks what it subscribed
//   and untracks what it released; events for other symbols are dropped), each book side and each tape
//   has a fixed bound, and the list of changed symbols holds each symbol at most once.
// - Coalescing: every change bumps the symbol's version and marks it changed; `take_changed()` hands the
//   changed symbols to the consumer once each, however many updates they had, so a slow consumer reads
//   the latest picture instead of a backlog.
//
// Owned by one thread; not synchronised (MarketFeed shares one between a producer and a consumer thread).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/domain/events.hpp"
#include "core/market/book.hpp"
#include "core/market/tape.hpp"
#include "core/domain/types.hpp"

namespace kestrix {

using MarketClock = std::function<std::chrono::steady_clock::time_point()>;

struct MarketLimits {
    std::size_t book_levels = 64;  // rows kept per book side
    std::size_t tape_prints = 100;  // prints kept per symbol
};

// The latest quote of a symbol and when it arrived.
struct MarketQuote {
    PriceQuote quote{};
    std::chrono::steady_clock::time_point received{};  // of the latest update

    std::chrono::steady_clock::duration age(std::chrono::steady_clock::time_point now) const {
        return now - received;
    }
    bool operator==(const MarketQuote&) const = default;
};

// One symbol's picture. The versions start at 0 and grow by one with each change of their part; `version`
// grows with every change of any part, so a screen redraws a pane only when its counter moved.
struct SymbolMarket {
    std::string symbol{};
    std::optional<MarketQuote> quote{};  // none until the first quote update
    std::optional<double> previous_close{};  // the previous day's close, once the broker gave it
    Book book;
    Tape tape;
    std::uint64_t version = 0;
    std::uint64_t quote_version = 0;
    std::uint64_t book_version = 0;
    std::uint64_t tape_version = 0;
};

class MarketState {
public:
    explicit MarketState(MarketLimits limits = {}, MarketClock clock = std::chrono::steady_clock::now);

    // Starts keeping the symbol's picture (no change when it is kept already).
    void track(const std::string& symbol);
    // Forgets the symbol's picture; later events for it are dropped.
    void untrack(const std::string& symbol);
    bool tracked(const std::string& symbol) const { return markets_.contains(symbol); }

    // Applies one event; never fails. Events that are not market data, and market data of symbols that
    // are not tracked, change nothing. True when the picture changed.
    bool apply(const BrokerEvent& event);

    // The symbol's picture; nullptr when it is not tracked. Valid until the next track/untrack.
    const SymbolMarket* find(const std::string& symbol) const;

    // The symbols changed since the last call, each once, in the order of their first change; clears the
    // list.
    std::vector<std::string> take_changed();

    const MarketLimits& limits() const { return limits_; }

private:
    SymbolMarket* changing(const std::string& symbol);

    MarketLimits limits_;
    MarketClock clock_;
    struct Entry {
        SymbolMarket market;
        bool changed = false;  // listed in changed_
    };
    std::unordered_map<std::string, Entry> markets_;
    std::vector<std::string> changed_;
};

}  // namespace kestrix
