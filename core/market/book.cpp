/*
 * Keeps one symbol's bid and ask ladders, either swapping both whole or editing one row by
 * position, with neither side ever longer than max_levels_.
 */
#include "core/market/book.hpp"

#include <algorithm>
#include <utility>

namespace kestrix {

namespace {

DepthLevel level_of(const event::DepthChange& c) {
    DepthLevel level{.price = c.price, .size = c.size};
    if (!c.market_maker.empty()) level.market_makers.push_back(DepthMarketMaker{c.market_maker, c.size});
    return level;
}

}  // namespace

void Book::replace(std::vector<DepthLevel> bids, std::vector<DepthLevel> asks) {
    if (bids.size() > max_levels_) bids.resize(max_levels_);
    if (asks.size() > max_levels_) asks.resize(max_levels_);
    bids_ = std::move(bids);
    asks_ = std::move(asks);
}

bool Book::change(const event::DepthChange& c) {
    std::vector<DepthLevel>& side = c.side == DepthSide::Bid ? bids_ : asks_;
    // Tested before the cast: -1 would become a huge unsigned index, and an insert would then be
    // clamped into an append.
    if (c.position < 0) return false;
    const auto at = static_cast<std::size_t>(c.position);
    switch (c.operation) {
        case DepthOperation::Insert: {
            const std::size_t to = std::min(at, side.size());
            if (to >= max_levels_) return false;  // an append to a full side
            // With max_levels_ 3 and a full side, position 1 drops the last row and shifts row 1
            // down, while position 9 is clamped to 3 and refused above, before anything is popped.
            if (side.size() == max_levels_) side.pop_back();
            side.insert(side.begin() + static_cast<std::ptrdiff_t>(to), level_of(c));
            return true;
        }
        case DepthOperation::Update:
            if (at >= side.size()) return false;
            side[at] = level_of(c);
            return true;
        case DepthOperation::Delete:
            if (at >= side.size()) return false;
            side.erase(side.begin() + static_cast<std::ptrdiff_t>(at));
            return true;
    }
    return false;
}

}  // namespace kestrix
