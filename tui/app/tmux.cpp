/*
 * Builds a warning when a terminal multiplexer may merge Esc with the key after it.
 * escape_time_warning() looks at the environment first: under tmux it runs the tmux client as a
 * child process, reads the number from a pipe and lets tmux_escape_time_warning() judge it; under
 * GNU screen it returns a fixed hint. Failure to get a number gives no warning rather than an
 * error.
 */
#include "tui/app/tmux.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>

#include <fmt/format.h>

extern char** environ;

namespace kestrix::tui {
namespace {

// `tmux show -sv escape-time` of the server this terminal runs under; nullopt when it does not answer a
// number within the limit.
std::optional<long> ask_tmux_escape_time() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made by dup2 stays open across exec, while both original pipe ends close there
    // because of O_CLOEXEC.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    char tmux[] = "tmux", show[] = "show", flags[] = "-sv", option[] = "escape-time";
    char* argv[] = {tmux, show, flags, option, nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "tmux", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    if (spawned == 0) {
        // One deadline covers the whole answer: each poll gets only the time left, so output that
        // trickles in cannot extend the wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0 || out.size() > 64) break;
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[64];
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            // Zero is end of file, which can arrive because the parent has closed its own copy of
            // the write end.
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        ::kill(pid, SIGKILL);  // ours, and done by now or given up on
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    ::close(fds[0]);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    long value = 0;
    // The whole text must be a number: "500" gives 500, while "500 ms" stops at the space and
    // gives nullopt.
    auto [end, ec] = std::from_chars(out.data(), out.data() + out.size(), value);
    if (out.empty() || ec != std::errc{} || end != out.data() + out.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> tmux_escape_time_warning(long escape_time_ms) {
    // The limit itself passes: 50 gives no warning, 51 does.
    if (escape_time_ms <= largest_safe_escape_time_ms) return std::nullopt;
    return fmt::format("tmux escape-time is {} ms: Esc then a key may arrive as Alt+key; set it to 10 "
                       "(tmux set -sg escape-time 10)",
                       escape_time_ms);
}

std::optional<std::string> escape_time_warning() {
    const char* in_tmux = std::getenv("TMUX");
    if (in_tmux != nullptr && *in_tmux != '\0') {
        if (auto ms = ask_tmux_escape_time()) return tmux_escape_time_warning(*ms);
        return std::nullopt;
    }
    const char* in_screen = std::getenv("STY");
    if (in_screen != nullptr && *in_screen != '\0')
        return std::string("under GNU screen: set `maptimeout 10` so that Esc then a key never reads as Alt+key");
    return std::nullopt;
}

}  // namespace kestrix::tui
