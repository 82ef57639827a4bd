#include "core/ibkr/tws/wake_batch.hpp"

#include <algorithm>

namespace kestrix::ibkr::tws {
namespace {
thread_local WakeBatch* current = nullptr;
}  // namespace

WakeBatch::WakeBatch() { current = this; }

WakeBatch::~WakeBatch() {
    flush();
    current = nullptr;
}

void WakeBatch::flush() {
    // Swapped out first: a woken consumer never runs code that reaches this batch, but the list stays
    // consistent whatever the notifications do.
    auto owed = std::exchange(owed_, {});
    for (auto& [owner, cv] : owed) cv->notify_one();
    owed.clear();
    if (owed_.empty()) owed_ = std::move(owed);  // keeps the capacity for the next read
}

void WakeBatch::wake(std::shared_ptr<const void> owner, std::condition_variable& cv) {
    WakeBatch* batch = current;
    if (!batch) {
        cv.notify_one();
        return;
    }
    auto& owed = batch->owed_;
    if (std::none_of(owed.begin(), owed.end(), [&](const auto& entry) { return entry.second == &cv; }))
        owed.emplace_back(std::move(owner), &cv);
}

}  // namespace kestrix::ibkr::tws
