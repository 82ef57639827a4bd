#pragma once
// Book: one symbol's order book, bids and asks each in the order the broker keeps them (best first).
//
// Two ways in, one picture out: a whole ladder replaces both sides (brokers that send the full book each
// time), and a row operation changes one side in place (brokers that send inserts, updates and deletes by
// row position). Each side holds at most `max_levels` rows: a longer ladder is cut there, an insert into a
// full side drops the side's last row, and an append to a full side is dropped. Row operations are taken defensively, since
// a broker's positions do not always match the local book: an insert past the end appends, an update or a
// delete of a row that does not exist changes nothing, a negative position is dropped.

#include <cstddef>
#include <vector>

#include "core/domain/events.hpp"

namespace kestrix {

class Book {
public:
    explicit Book(std::size_t max_levels) : max_levels_(max_levels) {}

    const std::vector<DepthLevel>& bids() const { return bids_; }
    const std::vector<DepthLevel>& asks() const { return asks_; }
    std::size_t max_levels() const { return max_levels_; }

    // Replaces both sides with the ladder's (empty sides clear the book).
    void replace(std::vector<DepthLevel> bids, std::vector<DepthLevel> asks);

    // Applies one row operation; false when it changed nothing (a dropped or out-of-range operation).
    bool change(const event::DepthChange& change);

    bool operator==(const Book&) const = default;

private:
    std::size_t max_levels_;
    std::vector<DepthLevel> bids_;
    std::vector<DepthLevel> asks_;
};

}  // namespace kestrix
