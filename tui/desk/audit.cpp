// The audit log file: created 0600, appended line by line.
#include "tui/desk/audit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "core/util/text.hpp"
#include "core/util/time.hpp"

namespace kestrix::tui {

Result<std::string> AuditLog::default_path(const std::optional<std::string>& configured) {
    // An empty configured path counts as not configured.
    if (configured && !configured->empty()) return *configured;
    const char* state = std::getenv("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is ignored and HOME is tried next.
    if (state && *state == '/') return std::string(state) + "/kestrix/tui-audit.log";
    const char* home = std::getenv("HOME");
    if (home && *home) return std::string(home) + "/.local/state/kestrix/tui-audit.log";
    return fail(Error::config("no place for the terminal's audit log: set [tui] debug_log, XDG_STATE_HOME or HOME"));
}

Result<AuditLog> AuditLog::open(const std::string& path) {
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        // True only when the directory was created just now, so the permissions of one that
        // already exists stay as they are. Errors are not reported here: if the directory is
        // missing, the open below fails and says so.
        if (std::filesystem::create_directories(parent, ec))
            std::filesystem::permissions(parent, std::filesystem::perms::owner_all, ec);
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return fail(Error::io(fmt::format("cannot open the audit log {}: {}", path, std::strerror(errno))));
    return AuditLog(fd, path);
}

// The mutex cannot move, so the new object gets its own; a log must therefore not be in use by
// another thread while it moves. The source's descriptor becomes -1, which keeps its destructor
// from closing the file.
AuditLog::AuditLog(AuditLog&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

AuditLog::~AuditLog() {
    if (fd_ >= 0) ::close(fd_);
}

Status AuditLog::write(std::string_view text) {
    auto mono = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now().time_since_epoch()).count();
    // Escaping turns control characters in the text into visible ones, so the final newline is
    // what ends the record.
    std::string line = fmt::format("{} {} {}\n", mono, format_local(now_epoch_ms(), "%Y-%m-%dT%H:%M:%S"),
                                   escape_control(text));
    std::lock_guard lock(mutex_);
    // One write per line: with O_APPEND a line is never interleaved with another writer's.
    ssize_t written = ::write(fd_, line.data(), line.size());
    if (written < 0) return fail(Error::io(fmt::format("audit log {}: {}", path_, std::strerror(errno))));
    // The part that was written stays in the file; the rest is not retried.
    if (static_cast<std::size_t>(written) != line.size())
        return fail(Error::io(fmt::format("audit log {}: short write", path_)));
    return {};
}

}  // namespace kestrix::tui
