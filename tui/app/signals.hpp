#pragma once
// The signals the terminal acts on, turned into bytes on a pipe the loop polls (the self-pipe): nothing is
// done in the handler but that write, so the one thread that owns the screen gives the terminal back,
// suspends, redraws or quits, in its own time and in order.
//
// SIGINT, SIGTERM, SIGHUP: quit. SIGTSTP: give the terminal back, stop; SIGCONT: take it again, redraw.
// SIGWINCH: the size changed. The previous dispositions come back when the object goes away.

#include <csignal>
#include <memory>
#include <vector>

#include "core/util/error.hpp"

namespace kestrix::tui {

class SignalPipe {
public:
    static Result<std::unique_ptr<SignalPipe>> install();
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;
    ~SignalPipe();

    int fd() const { return read_fd_; }
    // The signals that arrived since the last call, in order (each as often as it was seen).
    std::vector<int> take();

private:
    SignalPipe() = default;
    int read_fd_ = -1;
    struct sigaction previous_[6]{};
    bool installed_ = false;
};

// The signals SignalPipe catches.
inline constexpr int terminal_signals[6] = {SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT, SIGWINCH};

// Stops this process as the default SIGTSTP would (the shell's `fg` continues it), the SignalPipe's own
// handler for it set aside meanwhile.
void stop_self();

}  // namespace kestrix::tui
