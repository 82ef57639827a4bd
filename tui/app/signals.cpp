/*
 * Carries signals from a handler to the loop as single bytes through a non-blocking pipe. install
 * makes the pipe and then sets the handlers, each signal writes its own number, and take empties
 * the pipe. The write end is global because a handler is given no object, so only one SignalPipe
 * may exist at a time.
 */
#include "tui/app/signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace kestrix::tui {
namespace {

int signal_write_fd = -1;

extern "C" void on_terminal_signal(int sig) {
    // The write may change errno under code that was interrupted before it could read its own.
    const int saved = errno;
    if (signal_write_fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(sig);
        [[maybe_unused]] ssize_t n = ::write(signal_write_fd, &byte, 1);  // a full pipe drops it: one is enough
    }
    errno = saved;
}

}  // namespace

Result<std::unique_ptr<SignalPipe>> SignalPipe::install() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail(Error::io(fmt::format("no pipe for signals: {}", std::strerror(errno))));
    std::unique_ptr<SignalPipe> pipe(new SignalPipe());
    pipe->read_fd_ = fds[0];
    // Set before the handlers go in, so that the first signal already has a pipe to write to.
    signal_write_fd = fds[1];
    struct sigaction action {};
    action.sa_handler = on_terminal_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 6; ++i) ::sigaction(terminal_signals[i], &action, &pipe->previous_[i]);
    pipe->installed_ = true;
    return pipe;
}

SignalPipe::~SignalPipe() {
    // The old handlers come back before the pipe closes, or a late signal could write to a closed
    // descriptor.
    if (installed_)
        for (int i = 0; i < 6; ++i) ::sigaction(terminal_signals[i], &previous_[i], nullptr);
    if (signal_write_fd >= 0) ::close(signal_write_fd);
    signal_write_fd = -1;
    if (read_fd_ >= 0) ::close(read_fd_);
}

std::vector<int> SignalPipe::take() {
    std::vector<int> out;
    unsigned char bytes[64];
    ssize_t n;
    // The read end does not block, so an empty pipe makes read fail and ends the loop.
    while ((n = ::read(read_fd_, bytes, sizeof bytes)) > 0)
        for (ssize_t i = 0; i < n; ++i) out.push_back(bytes[i]);
    return out;
}

void stop_self() {
    struct sigaction ours {};
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGTSTP, &dfl, &ours);
    sigset_t tstp, old;
    sigemptyset(&tstp);
    // If SIGTSTP were blocked, raise would only leave it pending and the process would not stop
    // here.
    sigaddset(&tstp, SIGTSTP);
    ::sigprocmask(SIG_UNBLOCK, &tstp, &old);
    ::raise(SIGTSTP);  // stops here until SIGCONT
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    ::sigaction(SIGTSTP, &ours, nullptr);
}

}  // namespace kestrix::tui
