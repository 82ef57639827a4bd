#pragma once
// Diagnostic output shared by every area: one sink that every diagnostic line of the core goes through,
// timestamped lines and the state-diagnostics switch.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kestrix {

// Writes "[<local %Y-%m-%d %H:%M:%S.mmm>] <message>\n" as a logged Progress line to the sink (by default:
// standard error in one write, and appended to the log file when one is set). Never fails: a line that
// cannot be written is lost.
void log_always(std::string_view message);

// The optional diagnostic log file (unset at start). Setting takes the lock exclusively.
void set_log_path(std::optional<std::string> path);
std::optional<std::string> log_path();

// Writes text to standard error in one write (a line from another thread never lands inside it).
void write_stderr(std::string_view text);

// Writes a finished progress text (newline included) to the sink.
void diag_progress(std::string_view text);

// True when KESTRIX_DEBUG is set to any valid UTF-8 value (empty included). Read once per process.
bool debug_enabled();

// True when text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// ---- the diagnostics sink --------------------------------------------------------------------------------

// Progress and warning lines are always kept; debug lines ("[state]", "[tws]") only when debug_enabled().
enum class DiagLevel { Progress, Debug };

// Where the core's diagnostic lines go.
class DiagnosticSink {
public:
    virtual ~DiagnosticSink() = default;
    // Whether a line of `level` would be kept. Callers format nothing when it would not (see diag_line).
    virtual bool enabled(DiagLevel level) const = 0;
    // Finished text (one or more whole lines, newlines included). `logged`: a timestamped log_always line,
    // which also belongs in the log file.
    virtual void line(std::string_view text, bool logged) = 0;
};

// The process default: Progress always, Debug when debug_enabled(); each text goes, its lines' control
// characters escaped (escape_control_lines), to standard error (file descriptor 2) in one write and a logged one is also appended to the log file when log_path() is
// set. It keeps no state of its own, so every copy of the core (the program, a loaded module) behaves the
// same.
DiagnosticSink& default_diagnostics();

// The sink in force: the innermost live ScopedDiagnostics, else the process default.
DiagnosticSink& diagnostics();

// Puts `sink` in force for the whole process (every thread) while it lives; the previous sink comes back
// when it ends. For tests; scopes end in the reverse order of their start.
class ScopedDiagnostics {
public:
    explicit ScopedDiagnostics(DiagnosticSink& sink);
    ~ScopedDiagnostics();
    ScopedDiagnostics(const ScopedDiagnostics&) = delete;
    ScopedDiagnostics& operator=(const ScopedDiagnostics&) = delete;

private:
    DiagnosticSink* previous_;
};

// Writes the text `make()` returns as one line of `level`, calling `make` only when the sink keeps such
// lines: diag_line(DiagLevel::Debug, [&] { return fmt::format(...); }).
template <class MakeText>
void diag_line(DiagLevel level, MakeText&& make) {
    DiagnosticSink& sink = diagnostics();
    if (sink.enabled(level)) sink.line(std::forward<MakeText>(make)(), false);
}

// "[<local %Y-%m-%d %H:%M:%S.mmm>] <message>\n", the text of a log_always line.
std::string log_line_text(std::string_view message);

// A log_always line of `level`, its message made only when the sink keeps such lines.
template <class MakeMessage>
void log_line(DiagLevel level, MakeMessage&& make) {
    DiagnosticSink& sink = diagnostics();
    if (sink.enabled(level)) sink.line(log_line_text(std::forward<MakeMessage>(make)()), true);
}

}  // namespace kestrix

// One diagnostic text of `level`, formatted with fmt only when the sink keeps it (the arguments are not
// evaluated otherwise): KX_DIAG(DiagLevel::Debug, "[state] PRICE_UPDATE symbol={}\n", symbol).
#define KX_DIAG(level, ...) ::kestrix::diag_line((level), [&] { return ::fmt::format(__VA_ARGS__); })

// A log_always line whose message is formatted only when the sink keeps it: KX_LOG("[sls] POST {}", url).
#define KX_LOG(...) \
    ::kestrix::log_line(::kestrix::DiagLevel::Progress, [&] { return ::fmt::format(__VA_ARGS__); })
