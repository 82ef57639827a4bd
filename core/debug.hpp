#pragma once
// Diagnostic output shared by every area: timestamped lines and the state-diagnostics switch.

#include <optional>
#include <string>
#include <string_view>

namespace kestrix {

// Writes "[<local %Y-%m-%d %H:%M:%S.mmm>] <message>\n" to standard error in one write, and appends it to
// the log file when one is set. Never fails: a line that cannot be written is lost.
void log_always(std::string_view message);

// The optional diagnostic log file (unset at start). Setting takes the lock exclusively.
void set_log_path(std::optional<std::string> path);
std::optional<std::string> log_path();

// Writes text to standard error in one write (a line from another thread never lands inside it).
void write_stderr(std::string_view text);

// True when KESTRIX_DEBUG is set to any valid UTF-8 value (empty included). Read once per process.
bool debug_enabled();

// True when text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace kestrix
