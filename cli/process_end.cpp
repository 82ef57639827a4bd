#include "cli/process_end.hpp"

#include <array>
#include <atomic>
#include <cstddef>

namespace kestrix::cli {
namespace {

std::atomic<bool> ends_after_command{false};
// A few slots: the one-shot program runs one command. Plain pointers: nothing is freed at exit.
std::array<std::atomic<const void*>, 8> kept_values{};
std::atomic<std::size_t> kept_count{0};

}  // namespace

void end_process_after_command() { ends_after_command.store(true, std::memory_order_relaxed); }
bool process_ends_after_command() { return ends_after_command.load(std::memory_order_relaxed); }

namespace detail {
bool keep(const void* kept) {
    const std::size_t slot = kept_count.fetch_add(1, std::memory_order_relaxed);
    if (slot >= kept_values.size()) return false;
    kept_values[slot].store(kept, std::memory_order_relaxed);
    return true;
}
}  // namespace detail

}  // namespace kestrix::cli
