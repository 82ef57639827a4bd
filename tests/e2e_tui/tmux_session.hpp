#pragma once
// The real terminal program under a private tmux server (`tmux -L NAME -f /dev/null`), driven the way a
// user drives it: keys (`send-keys`), a bracketed paste (`paste-buffer -p`), and read back from the pane
// (`capture-pane`, `#{alternate_on}`). The command runs in `sh -c` and prints "[exit N]" when it ends, so
// a test reads the exit status from the pane. A pane can also hold an interactive shell with job control
// (`with_shell`), into which command lines are typed: what a suspend and `fg` need. The server (and only it)
// is killed at the end.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrix::e2e {

class TmuxSession {
public:
    // Whether tmux is installed (the tests skip without it).
    static bool available();

    // Starts `argv` with `env` set, in a window of the given size.
    TmuxSession(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int columns = 160,
                int rows = 48);
    // A pane with an interactive shell (`sh -i`, job control on, the prompt `prompt`) and `env` set.
    static std::unique_ptr<TmuxSession> with_shell(const std::map<std::string, std::string>& env, int columns = 160,
                                                   int rows = 48);
    static constexpr const char* prompt = "kx$ ";
    ~TmuxSession();
    TmuxSession(const TmuxSession&) = delete;
    TmuxSession& operator=(const TmuxSession&) = delete;

    // Typed literally (`send-keys -l`), or as tmux key names (`send-keys M-1`, `Escape`, `C-c`, `Enter`).
    void type(const std::string& text) const;
    void key(const std::string& name) const;
    // A bracketed paste of `text`.
    void paste(const std::string& text) const;
    // Into the shell of `with_shell`: the command line of `argv` (each word quoted) and Enter.
    void command(const std::vector<std::string>& argv) const;
    // The exit status of the shell's last command, asked for once the shell's prompt is back on the normal
    // screen (never typed into a program that still runs).
    std::optional<int> shell_exit(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

    // The process id of the program named `comm` running below the pane's shell, once it runs.
    std::optional<int> program_pid(const std::string& comm) const;

    std::string screen() const;
    bool alternate_on() const;
    // A server option (`set -s NAME VALUE`), e.g. extended-keys on.
    void server_option(const std::string& name, const std::string& value) const;
    // The pane's value of a tmux format, e.g. "#{cursor_flag}".
    std::string format(const std::string& text) const;
    // Waits until the pane shows `text` (up to `limit`); the last screen when it never did.
    bool wait_for(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    bool wait_until(const std::function<bool(const std::string&)>& pred,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    // The exit status once the command has ended and printed it.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

private:
    struct Shell {};
    TmuxSession(Shell, const std::string& command, int columns, int rows);
    std::string run(const std::vector<std::string>& args) const;
    std::string name_;
};

}  // namespace kestrix::e2e
