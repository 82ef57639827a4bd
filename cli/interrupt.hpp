#pragma once
// Ctrl+C (SIGINT) and SIGTERM as a request to end a command that runs until it is told to stop (watch,
// events): while an InterruptScope lives, either signal only sets a flag, which the command looks at between
// its waits, so it ends with its own clean-up (subscriptions released) and exit status. Outside a scope the
// signals keep their usual meaning.
//
// One scope at a time, on the process's main thread only: the background session has handlers of its own
// and never opens one.

#include <atomic>
#include <csignal>

#include "cli/output.hpp"

namespace kestrix::cli {

class InterruptScope {
public:
    InterruptScope();
    ~InterruptScope();  // the handlers from before come back; the flag is cleared
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

    // Set once SIGINT or SIGTERM arrived inside the scope.
    static const std::atomic<bool>& flag();
    static bool requested() { return flag().load(); }

private:
    struct sigaction previous_int_ {};
    struct sigaction previous_term_ {};
};

// Whether a stream command is to end now: interrupted (inside a scope), or its output's asking side has
// gone (a command served by the session whose client ended, was killed or had its pipe closed).
inline bool told_to_stop(const Output& io) {
    return InterruptScope::requested() || (io.asker != nullptr && io.asker->gone().has_value());
}

}  // namespace kestrix::cli
