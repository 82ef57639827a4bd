#pragma once
// The real terminal program under a private tmux server (`tmux -L NAME -f /dev/null`), driven the way a
// user drives it: keys (`send-keys`), a bracketed paste (`paste-buffer -p`), and read back from the pane
// (`capture-pane`, `#{alternate_on}`). The command runs in `sh -c` and prints "[exit N]" when it ends, so
// a test reads the exit status from the pane. The server (and only it) is killed at the end.

#include <chrono>
#include <functional>
#include <map>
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
    ~TmuxSession();
    TmuxSession(const TmuxSession&) = delete;
    TmuxSession& operator=(const TmuxSession&) = delete;

    // Typed literally (`send-keys -l`), or as tmux key names (`send-keys M-1`, `Escape`, `C-c`, `Enter`).
    void type(const std::string& text) const;
    void key(const std::string& name) const;
    // A bracketed paste of `text`.
    void paste(const std::string& text) const;

    // The process id of the program named `comm` running below the pane's shell, once it runs.
    std::optional<int> program_pid(const std::string& comm) const;

    std::string screen() const;
    bool alternate_on() const;
    // Waits until the pane shows `text` (up to `limit`); the last screen when it never did.
    bool wait_for(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    bool wait_until(const std::function<bool(const std::string&)>& pred,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    // The exit status once the command has ended and printed it.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

private:
    std::string run(const std::vector<std::string>& args) const;
    std::string name_;
};

}  // namespace kestrix::e2e
