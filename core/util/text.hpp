#pragma once
// Small text helpers for showing outside text: cutting it to a number of characters and making it safe
// for a terminal; the debug form of values in diagnostic lines.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix {

// `text` with its ASCII letters in upper case (symbols, status words); other bytes are kept as they are.
std::string ascii_upper(std::string_view text);

// Appends the UTF-8 form of code point `cp` (at most U+10FFFF; the caller decides what it accepts).
void append_utf8(std::string& out, char32_t cp);

// The first `max_chars` characters (UTF-8 code points; continuation bytes belong to the character before
// them) of `text`.
std::string_view truncate_chars(std::string_view text, std::size_t max_chars);

// `text` with every control character written as an escape, so text from a server cannot move the cursor,
// recolour or retitle the user's terminal: C0 controls (tab and line breaks included) and DEL become
// "\xHH" (ESC -> "\x1b") and the C1 controls U+0080..U+009F become "\u0080".."\u009f". Everything else,
// invalid UTF-8 included, is kept as it is.
std::string escape_control(std::string_view text);
// `text` made of whole lines, each line's content through escape_control and its "\n" kept.
std::string escape_control_lines(std::string_view text);

// The name among `names` nearest to a misspelt `word`: fewest single-character insertions, deletions,
// substitutions and swaps of neighbours, and at most a third of the word's length away (at least one, at
// most two), so that only a plausible slip is suggested. The first such name wins a tie; nullopt when none is near.
std::optional<std::string_view> nearest_name(std::string_view word, const std::vector<std::string_view>& names);

// ---- debug form: None / Some(...), "quoted" texts, [a, b] lists, {"key": value} maps ---------------------

// A quoted text: quotes and backslashes escaped with a backslash, "\n" "\r" "\t", other C0 controls and DEL
// as "\u{1b}", so a text from a server cannot drive the terminal it is shown on.
std::string debug_form(std::string_view text);
inline std::string debug_form(const std::string& text) { return debug_form(std::string_view(text)); }
inline std::string debug_form(const char* text) { return debug_form(std::string_view(text)); }
// A float as its shortest round-trip text, whole numbers keeping ".0", exponents without '+' or padding,
// NaN, inf and -inf.
std::string debug_form(double value);

template <class T, class... Options>
std::string debug_form(const std::optional<T>& value, Options... options);
template <class T>
std::string debug_form(const std::vector<T>& list);
// Any map from texts to values, in the map's own iteration order.
template <class Map>
    requires requires { typename Map::mapped_type; typename Map::key_type; }
std::string debug_form(const Map& map);

template <class T, class... Options>
std::string debug_form(const std::optional<T>& value, Options... options) {
    if (!value) return "None";
    return "Some(" + debug_form(*value, options...) + ")";
}

template <class T>
std::string debug_form(const std::vector<T>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ", ";
        out += debug_form(list[i]);
    }
    return out + "]";
}

template <class Map>
    requires requires { typename Map::mapped_type; typename Map::key_type; }
std::string debug_form(const Map& map) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : map) {
        if (!first) out += ", ";
        first = false;
        out += debug_form(key) + ": " + debug_form(value);
    }
    return out + "}";
}

}  // namespace kestrix
