#pragma once
// The desk's audit log: one line per step of every hotkey (the key, the order it meant, the decision, the
// send, the broker's answer, the fate), appended to a file created 0600. Each line starts with the
// monotonic time in milliseconds and the local wall-clock time. Lines carry no secrets: orders, ids and
// reasons only, with control characters escaped. Written from the screen thread and the order thread.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/error.hpp"

namespace kestrix::tui {

class AuditLog {
public:
    // `path` as configured ([tui] debug_log), else $XDG_STATE_HOME/kestrix/tui-audit.log, else
    // ~/.local/state/kestrix/tui-audit.log. Error::config when neither variable is set.
    static Result<std::string> default_path(const std::optional<std::string>& configured);

    // Opens (creating it 0600, and its directory 0700) for appending.
    static Result<AuditLog> open(const std::string& path);

    AuditLog(AuditLog&& other) noexcept;
    AuditLog& operator=(AuditLog&&) = delete;
    AuditLog(const AuditLog&) = delete;
    ~AuditLog();

    // Appends one line (control characters in `text` escaped). A failed or short write is an error; the
    // log stays open for the next line.
    Status write(std::string_view text);

    const std::string& path() const { return path_; }

private:
    AuditLog(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    std::mutex mutex_;
    int fd_ = -1;
    std::string path_;
};

}  // namespace kestrix::tui
