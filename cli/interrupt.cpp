/*
 * Swaps in one handler for both signals that only stores to a process-wide flag, and restores the
 * saved handlers afterwards.
 */
#include "cli/interrupt.hpp"

namespace kestrix::cli {
namespace {

std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void on_interrupt(int) { interrupted.store(true); }

}  // namespace

InterruptScope::InterruptScope() {
    // Cleared before the handlers go in, so a signal arriving during setup is not lost.
    interrupted.store(false);
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocking wait returns early with EINTR
    ::sigaction(SIGINT, &action, &previous_int_);
    ::sigaction(SIGTERM, &action, &previous_term_);
}

InterruptScope::~InterruptScope() {
    ::sigaction(SIGINT, &previous_int_, nullptr);
    ::sigaction(SIGTERM, &previous_term_, nullptr);
    // Cleared last, once our handler can no longer set it again.
    interrupted.store(false);
}

const std::atomic<bool>& InterruptScope::flag() { return interrupted; }

}  // namespace kestrix::cli
