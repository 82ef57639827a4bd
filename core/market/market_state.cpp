/*
 * Turns broker events into one merged picture per tracked symbol. Each applied change goes through
 * changing(), which raises the symbol's version and lists it for the next take; the branch for the
 * event type then updates its own part and counter. Events for untracked symbols stop there.
 */
#include "core/market/market_state.hpp"

#include <algorithm>
#include <utility>

namespace kestrix {

MarketState::MarketState(MarketLimits limits, MarketClock clock) : limits_(limits), clock_(std::move(clock)) {}

void MarketState::track(const std::string& symbol) {
    // Tracking twice keeps the existing picture; tracking again after an untrack starts empty,
    // with the versions back at 0.
    if (markets_.contains(symbol)) return;
    markets_.emplace(symbol, Entry{SymbolMarket{.symbol = symbol,
                                                .book = Book(limits_.book_levels),
                                                .tape = Tape(limits_.tape_prints)}});
}

void MarketState::untrack(const std::string& symbol) {
    if (markets_.erase(symbol) == 0) return;
    // take_changed() looks up each listed symbol with at(), which would throw for one no longer in
    // the map.
    std::erase(changed_, symbol);
}

const SymbolMarket* MarketState::find(const std::string& symbol) const {
    const auto it = markets_.find(symbol);
    return it == markets_.end() ? nullptr : &it->second.market;
}

// Call it only when a change is certain, since it counts and lists the change before the caller
// makes it; an untracked symbol gives nullptr and touches nothing.
SymbolMarket* MarketState::changing(const std::string& symbol) {
    const auto it = markets_.find(symbol);
    if (it == markets_.end()) return nullptr;
    Entry& entry = it->second;
    ++entry.market.version;
    if (!entry.changed) {
        entry.changed = true;
        changed_.push_back(symbol);
    }
    return &entry.market;
}

bool MarketState::apply(const BrokerEvent& event) {
    if (const auto* e = std::get_if<event::PriceUpdate>(&event)) {
        const PriceQuote& q = e->quote;
        SymbolMarket* m = changing(q.symbol);
        if (!m) return false;
        if (q.previousClose) m->previous_close = q.previousClose;
        // With only a previous close, the symbol still counts as changed, but its quote keeps its
        // version and arrival time.
        if (q.previousClose && !q.bid && !q.ask && !q.last && !q.time && !q.volume) return true;
        ++m->quote_version;
        if (!m->quote) m->quote = MarketQuote{.quote = PriceQuote{.symbol = q.symbol}};
        PriceQuote& kept = m->quote->quote;
        // Kept bid 10.1 and ask 10.3, then an update with only bid 10.2, gives 10.2 and 10.3.
        if (q.bid) kept.bid = q.bid;
        if (q.ask) kept.ask = q.ask;
        if (q.last) kept.last = q.last;
        if (q.time) kept.time = q.time;
        if (q.volume) kept.volume = q.volume;
        kept.delayed = q.delayed;
        m->quote->received = clock_();
        return true;
    }
    if (const auto* e = std::get_if<event::DepthUpdate>(&event)) {
        SymbolMarket* m = changing(e->symbol);
        if (!m) return false;
        ++m->book_version;
        m->book.replace(e->bids, e->asks);
        return true;
    }
    if (const auto* e = std::get_if<event::DepthChange>(&event)) {
        // A dropped operation leaves the book, its version and the changed list as they were.
        const auto it = markets_.find(e->symbol);
        if (it == markets_.end() || !it->second.market.book.change(*e)) return false;
        // Cannot be null here, as the symbol was found just above.
        SymbolMarket* m = changing(e->symbol);
        ++m->book_version;
        return true;
    }
    if (const auto* e = std::get_if<event::TimeAndSale>(&event)) {
        SymbolMarket* m = changing(e->symbol);
        if (!m) return false;
        ++m->tape_version;
        m->tape.push(*e);
        return true;
    }
    return false;
}

std::vector<std::string> MarketState::take_changed() {
    // Each flag must fall together with the list, or the symbol's next change would not be listed.
    for (const auto& symbol : changed_) markets_.at(symbol).changed = false;
    return std::exchange(changed_, {});
}

}  // namespace kestrix
