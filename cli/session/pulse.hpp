#pragma once
// A thread's pulse: a sign of life that someone outside wants from this thread at least every so often while
// it works (the background session's client gives up on a command that stays silent). The thread's own
// waits keep it: a wait on a thread with a pulse wakes when the next sign is due, gives it, and waits on.
// A wait that does not look at the pulse leaves the sign to someone else (the session's accept loop sends
// it late for a command busy elsewhere); the session's LineReader (the answer to a question) looks.
//
//   PulseScope scope(&connection);                 // for the command's run on this thread
//   until = pulse_wake(deadline); wait(until);     // wakes by connection.due() at the latest
//   if (!done && until < deadline) pulse_beat();   // calls connection.beat() once it is due
//
// A thread without a pulse (every thread but a served command's) waits exactly as before.
#include <algorithm>
#include <chrono>

namespace kestrix::cli::session {

class Pulse {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~Pulse() = default;
    // When the next sign of life is due; Clock::time_point::max() for none (the listener went away).
    virtual Clock::time_point due() const = 0;
    // Gives the sign when it is due (another may have been given since the wait woke). Called without any
    // of the waiting code's locks held: it may take as long as a write to a slow reader.
    virtual void beat() = 0;
};

namespace pulse_detail {
inline thread_local Pulse* current = nullptr;
}

// Sets this thread's pulse for its lifetime (the previous one comes back after).
class PulseScope {
public:
    explicit PulseScope(Pulse* pulse) : previous_(pulse_detail::current) { pulse_detail::current = pulse; }
    PulseScope(const PulseScope&) = delete;
    PulseScope& operator=(const PulseScope&) = delete;
    ~PulseScope() { pulse_detail::current = previous_; }

private:
    Pulse* previous_;
};

// How long a wait until `deadline` may sleep before this thread's next sign of life is due.
inline Pulse::Clock::time_point pulse_wake(Pulse::Clock::time_point deadline) {
    const Pulse* p = pulse_detail::current;
    return p == nullptr ? deadline : std::min(deadline, p->due());
}

// After a wait woke without what it waited for: gives the sign of life when it is due.
inline void pulse_beat() {
    if (Pulse* p = pulse_detail::current; p != nullptr && Pulse::Clock::now() >= p->due()) p->beat();
}

}  // namespace kestrix::cli::session
