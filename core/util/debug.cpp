/*
 * Routes diagnostic text to the sink in force and holds the process-wide state behind that: the
 * sink override, the log file path and the debug switch. A text reaches the sink's line() through
 * diag_progress, log_always or the header's templates; the default sink escapes it, writes it to
 * standard error and, when it is a logged one, appends it to the file. A shared mutex guards the
 * path, while the override is an atomic pointer that ScopedDiagnostics swaps in and later puts
 * back.
 */
#include "core/util/debug.hpp"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "core/util/text.hpp"

namespace kestrix {
namespace {

std::shared_mutex g_log_path_mutex;
std::optional<std::string> g_log_path;

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        // A call interrupted by a signal has written nothing, so the same bytes are tried again;
        // any other error drops the rest of the text without a report.
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // write() may take fewer bytes than asked: after 3 of 10, the loop goes on with the
        // remaining 7.
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string local_timestamp() {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    std::tm tm{};
    time_t secs = tv.tv_sec;
    ::localtime_r(&secs, &tm);
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    // 45678 microseconds become 45 milliseconds, padded to "045".
    return fmt::format("{}.{:03}", std::string_view(buf, n), tv.tv_usec / 1000);
}

class StandardErrorSink final : public DiagnosticSink {
public:
    bool enabled(DiagLevel level) const override { return level == DiagLevel::Progress || debug_enabled(); }
    // The lines carry texts from servers and from the command line: shown with their control characters
    // escaped, on the terminal and in the log file alike.
    void line(std::string_view raw, bool logged) override {
        const std::string text = escape_control_lines(raw);
        write_stderr(text);
        if (!logged) return;
        // Held until the append is done, so set_log_path waits for it, while other threads can
        // still log under their own shared locks.
        std::shared_lock lock(g_log_path_mutex);
        if (!g_log_path) return;
        int fd = ::open(g_log_path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return;
        write_all(fd, text);
        ::close(fd);
    }
};

std::atomic<DiagnosticSink*> g_sink_override{nullptr};

}  // namespace

DiagnosticSink& default_diagnostics() {
    static StandardErrorSink sink;  // stateless: every copy of this code writes the same way
    return sink;
}

DiagnosticSink& diagnostics() {
    DiagnosticSink* sink = g_sink_override.load(std::memory_order_acquire);
    return sink != nullptr ? *sink : default_diagnostics();
}

ScopedDiagnostics::ScopedDiagnostics(DiagnosticSink& sink)
    : previous_(g_sink_override.exchange(&sink, std::memory_order_acq_rel)) {}

ScopedDiagnostics::~ScopedDiagnostics() { g_sink_override.store(previous_, std::memory_order_release); }

void write_stderr(std::string_view text) { write_all(STDERR_FILENO, text); }

void diag_progress(std::string_view text) { diagnostics().line(text, false); }

std::string log_line_text(std::string_view message) { return fmt::format("[{}] {}\n", local_timestamp(), message); }

void log_always(std::string_view message) {
    log_line(DiagLevel::Progress, [&] { return message; });
}

void set_log_path(std::optional<std::string> path) {
    std::unique_lock lock(g_log_path_mutex);
    g_log_path = std::move(path);
}

std::optional<std::string> log_path() {
    std::shared_lock lock(g_log_path_mutex);
    return g_log_path;
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len;
        std::uint32_t cp;
        if (c < 0x80) { ++i; continue; }
        else if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
        else return false;
        // Must come before the loop reads s[i + k]: a text that ends in mid-sequence, such as a
        // final E2 82 with len 3, is rejected here instead of being read past its end.
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Well-formed bits can still carry a forbidden value: C0 80 decodes to 0, which needs only
        // one byte, and ED A0 80 decodes to 0xD800, a surrogate.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

bool debug_enabled() {
    // A function-local static is initialised exactly once, even with concurrent first callers.
    static const bool enabled = [] {
        const char* v = std::getenv("KESTRIX_DEBUG");
        return v != nullptr && is_valid_utf8(v);
    }();
    return enabled;
}

}  // namespace kestrix
