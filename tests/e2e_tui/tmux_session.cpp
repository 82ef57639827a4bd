/*
 * Runs a program in the pane of a detached tmux server, sends it keys and pastes, and reads back
 * what the pane shows. Each call is a separate tmux client process started by run_capture, which
 * finds its server through the socket name in name_. Waiting is done by polling: wait_until
 * captures the pane until a predicate holds, and wait_for, wait_exit, shell_exit and program_pid
 * build on it. Exit statuses travel as text, printed in the pane as an `[exit N]` line and parsed
 * from the screen. The server starts in the constructor and is killed in the destructor.
 */
#include "tests/e2e_tui/tmux_session.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kestrix::e2e {
namespace {

// Single-quoted for sh.
std::string quoted(const std::string& word) {
    std::string out = "'";
    for (char c : word) {
        // A quote cannot be escaped inside single quotes, so it closes the string, adds an escaped
        // quote and reopens: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// Runs a program to its end and returns its standard output. `capture` false: its output goes nowhere
// (the tmux command that starts the server: the server lives on with the client's descriptors, so a pipe
// would never see its end).
std::string run_capture(const std::vector<std::string>& argv, bool capture = true) {
    int fds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the child. Only the copy made by
    // adddup2 survives there, so end of file comes once that copy is closed.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (capture) posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    else posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // Output is drained before waitpid, since a child blocked on a full pipe would not exit. With
    // no capture, or after a failed spawn, no writer is left and the first read returns 0.
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    // A failed spawn leaves no child to reap; the caller just gets an empty string.
    if (spawned == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    return out;
}

// Together with the process id this gives each session its own socket name, so sessions in one
// test process or in parallel ones do not share a server.
std::atomic<int> sessions{0};

}  // namespace

bool TmuxSession::available() { return ::access("/usr/bin/tmux", X_OK) == 0; }

namespace {

// `env` set for what follows, never the debug log on the pane.
std::string with_env(const std::map<std::string, std::string>& env) {
    std::string command = "env -u KESTRIX_DEBUG";
    for (const auto& [key, value] : env) command += " " + quoted(key + "=" + value);
    return command;
}

std::string words(const std::vector<std::string>& argv) {
    std::string out;
    // Each word gets a leading space, so the result can be appended directly to with_env's
    // command.
    for (const auto& a : argv) out += " " + quoted(a);
    return out;
}

}  // namespace

TmuxSession::TmuxSession(Shell, const std::string& command, int columns, int rows)
    : name_("kx-tui-" + std::to_string(::getpid()) + "-" + std::to_string(sessions++)) {
    // The session is named `t`, the target the later commands pass with -t. The empty
    // configuration file keeps the user's tmux settings out.
    std::vector<std::string> start = {"tmux", "-L", name_, "-f", "/dev/null", "new-session", "-d", "-x",
                                      std::to_string(columns), "-y", std::to_string(rows), "-s", "t", command};
    run_capture(start, false);
}

// The status stays on the pane after the program ends; the shell then waits to be killed with the server.
TmuxSession::TmuxSession(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         int columns, int rows)
    : TmuxSession(Shell{}, with_env(env) + words(argv) + "; echo \"[exit $?]\"; exec sleep 3600", columns, rows) {}

std::unique_ptr<TmuxSession> TmuxSession::with_shell(const std::map<std::string, std::string>& env, int columns,
                                                     int rows) {
    std::map<std::string, std::string> shell_env = env;
    // shell_exit recognises an idle shell by this exact prompt.
    shell_env["PS1"] = prompt;
    shell_env["ENV"] = "/dev/null";  // no start-up file of the user's
    // exec makes the interactive shell the pane's own process, so programs it starts are direct
    // children, where program_pid looks.
    return std::unique_ptr<TmuxSession>(
        new TmuxSession(Shell{}, "exec " + with_env(shell_env) + " /bin/sh -i", columns, rows));
}

void TmuxSession::command(const std::vector<std::string>& argv) const {
    // Drops the leading space that words() adds; argv must not be empty, because substr(1) throws
    // on an empty string.
    type(words(argv).substr(1));
    key("Enter");
}

TmuxSession::~TmuxSession() { run({"kill-server"}); }

// The tmux exit status is dropped: a failed command shows only as empty output.
std::string TmuxSession::run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"tmux", "-L", name_, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_capture(argv);
}

// -l sends the text literally, so "Enter" is typed as five letters here, while key() presses the
// key of that name.
void TmuxSession::type(const std::string& text) const { run({"send-keys", "-t", "t", "-l", text}); }
void TmuxSession::key(const std::string& name) const { run({"send-keys", "-t", "t", name}); }

void TmuxSession::paste(const std::string& text) const {
    run({"set-buffer", "-b", "kx", "--", text});
    // -p adds the bracketed paste codes only if the program in the pane has asked for them.
    run({"paste-buffer", "-p", "-b", "kx", "-t", "t"});
}

std::optional<int> TmuxSession::shell_exit(std::chrono::milliseconds limit) const {
    // The prompt on the last line of the pane with nothing typed after it (the pane drops trailing spaces).
    std::string bare = prompt;
    while (bare.ends_with(' ')) bare.pop_back();
    const bool back = wait_until(
        [&](const std::string& s) {
            std::string last;
            std::istringstream lines(s);
            for (std::string line; std::getline(lines, line);)
                if (!line.empty()) last = line;
            return last == bare && !alternate_on();
        },
        limit);
    if (!back) return std::nullopt;
    // Nothing else has run since the program ended, so $? is still its status. The echoed command
    // line itself cannot satisfy wait_exit, which needs digits after `exit`.
    type("echo \"[exit $?]\"");
    key("Enter");
    return wait_exit(limit);
}

std::optional<int> TmuxSession::program_pid(const std::string& comm) const {
    const std::string shell = run({"display-message", "-p", "-t", "t", "#{pane_pid}"});
    std::optional<int> found;
    wait_until(
        [&](const std::string&) {
            std::error_code ec;
            // Only direct children of the pane's process are searched, over all its threads. atoi
            // ignores the newline after the pid, and an unreadable directory yields no entries, so
            // the next poll tries again.
            for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(std::atoi(shell.c_str())) + "/task", ec)) {
                std::ifstream children(task.path() / "children");
                int child = 0;
                while (children >> child) {
                    std::ifstream name("/proc/" + std::to_string(child) + "/comm");
                    std::string word;
                    if (name >> word && word == comm) found = child;
                }
            }
            return found.has_value();
        },
        std::chrono::seconds(30));
    return found;
}

std::string TmuxSession::screen() const { return run({"capture-pane", "-p", "-t", "t"}); }

void TmuxSession::server_option(const std::string& name, const std::string& value) const {
    run({"set-option", "-s", name, value});
}

bool TmuxSession::alternate_on() const { return format("#{alternate_on}") == "1"; }

std::string TmuxSession::format(const std::string& text) const {
    std::string out = run({"display-message", "-p", "-t", "t", text});
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

bool TmuxSession::wait_until(const std::function<bool(const std::string&)>& pred,
                             std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The screen is checked before the clock, so even a zero limit gets one look. Leaving
        // aside the time tmux takes, a limit of 120 ms gives looks at 0, 50, 100 and 150 ms.
        if (pred(screen())) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool TmuxSession::wait_for(const std::string& text, std::chrono::milliseconds limit) const {
    return wait_until([&](const std::string& s) { return s.find(text) != std::string::npos; }, limit);
}

std::optional<int> TmuxSession::wait_exit(std::chrono::milliseconds limit) const {
    std::optional<int> status;
    static const std::regex exit_line(R"(\[exit (\d+)\])");
    wait_until(
        [&](const std::string& s) {
            std::smatch m;
            // The search returns the first exit line on the screen, counting from the top.
            if (!std::regex_search(s, m, exit_line)) return false;
            status = std::stoi(m[1]);
            return true;
        },
        limit);
    return status;
}

}  // namespace kestrix::e2e
