#pragma once
// Small text helpers for showing outside text: cutting it to a number of characters and making it safe
// for a terminal.

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrix {

// The first `max_chars` characters (UTF-8 code points; continuation bytes belong to the character before
// them) of `text`.
std::string_view truncate_chars(std::string_view text, std::size_t max_chars);

// `text` with every control character written as an escape, so text from a server cannot move the cursor,
// recolour or retitle the user's terminal: C0 controls (tab and line breaks included) and DEL become
// "\xHH" (ESC -> "\x1b") and the C1 controls U+0080..U+009F become "\u0080".."\u009f". Everything else,
// invalid UTF-8 included, is kept as it is.
std::string escape_control(std::string_view text);

}  // namespace kestrix
