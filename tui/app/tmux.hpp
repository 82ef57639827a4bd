#pragma once
// Under a terminal multiplexer the ESC timeout is the multiplexer's too: tmux holds a lone ESC for its
// `escape-time` and then may hand ESC and the next key over together, which then reads as Alt+key. The
// terminal warns when that time is large.

#include <optional>
#include <string>

namespace kestrix::tui {

// The largest escape-time that cannot merge an Esc and a key typed after it by a person.
inline constexpr long largest_safe_escape_time_ms = 50;

// The warning for the message line, or nullopt: under tmux ($TMUX set) it asks the server for its
// escape-time (`tmux show -sv escape-time`, waiting at most half a second); under GNU screen ($STY set),
// whose timeout cannot be asked, it says what to set.
std::optional<std::string> escape_time_warning();

// The warning for a known escape-time in milliseconds (nullopt when it is small enough).
std::optional<std::string> tmux_escape_time_warning(long escape_time_ms);

}  // namespace kestrix::tui
