#pragma once
// Tape: the last prints of one symbol in a ring of fixed capacity; the oldest print makes room for a new
// one. `total()` counts every print ever pushed, so a consumer that remembers it knows how many prints
// arrived since it last looked (and, when more than the capacity did, that it missed some).

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/domain/events.hpp"

namespace kestrix {

class Tape {
public:
    explicit Tape(std::size_t capacity) : capacity_(capacity) { ring_.reserve(capacity); }

    std::size_t capacity() const { return capacity_; }
    std::size_t size() const { return ring_.size(); }
    std::uint64_t total() const { return total_; }

    void push(event::TimeAndSale print) {
        ++total_;
        if (capacity_ == 0) return;
        if (ring_.size() < capacity_) {
            ring_.push_back(std::move(print));
        } else {
            ring_[next_] = std::move(print);
        }
        next_ = (next_ + 1) % capacity_;
    }

    // The `count` newest prints (all kept prints when count is larger), newest first.
    std::vector<event::TimeAndSale> newest(std::size_t count) const {
        std::vector<event::TimeAndSale> out;
        const std::size_t n = count < ring_.size() ? count : ring_.size();
        out.reserve(n);
        for (std::size_t i = 0; i < n; ++i) out.push_back(ring_[(next_ + capacity_ - 1 - i) % capacity_]);
        return out;
    }

    // Every kept print, newest first.
    std::vector<event::TimeAndSale> prints() const { return newest(ring_.size()); }

private:
    std::size_t capacity_;
    std::vector<event::TimeAndSale> ring_;  // grows to capacity_, then is overwritten in place
    std::size_t next_ = 0;                  // the slot the next print goes to
    std::uint64_t total_ = 0;
};

}  // namespace kestrix
