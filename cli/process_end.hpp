#pragma once
// Memory a command may leave to the end of the process: freeing a year of orders block by block costs the
// one-shot program milliseconds at its exit for nothing, as the kernel takes the whole address space back at
// once. The session runs one command after another, so there everything is freed as usual.

#include <type_traits>
#include <utility>

namespace kestrix::cli {

// Declares that the process ends once its command has ended (the one-shot program, right before it runs
// its command on the connection it made): from then on keep_until_exit keeps what it is given.
void end_process_after_command();
bool process_ends_after_command();

namespace detail {
// Holds `kept` until the process ends, reachable from a static table so that the leak checker counts it as
// in use; false when the table is full.
bool keep(const void* kept);
}  // namespace detail

// Takes `value` from its owner: kept whole until the process ends when it ends after its command, left to
// its owner to free otherwise. The process still ends through its usual path (the output flushed, a failed
// write reported); only these blocks are not freed one by one on the way.
template <class T>
void keep_until_exit(T&& value) {
    using Value = std::remove_cvref_t<T>;
    if (!process_ends_after_command()) return;
    auto* kept = new Value(std::forward<T>(value));
    if (!detail::keep(kept)) delete kept;
}

}  // namespace kestrix::cli
