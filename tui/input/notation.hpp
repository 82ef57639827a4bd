#pragma once
// The key notation of the configuration and the screen: "!", "Shift+C", "Alt+1", "Ctrl+K", "F5",
// "Shift+F5", "Enter", "PageUp", ...

#include <string>
#include <string_view>

#include "core/util/error.hpp"
#include "tui/input/key.hpp"

namespace kestrix::tui {

// The key `notation` names, when a plain terminal delivers it distinctly. Modifiers (`Ctrl+`, `Alt+`,
// `Shift+`, any case, each at most once) come before the key; the key is one printable character, `Space`,
// or a name: Enter, Tab, Backspace, Esc, Up, Down, Left, Right, Home, End, PageUp, PageDown, Insert, Delete,
// F1..F12 (any case). A character stands for itself; `Shift+` before a character Shift produces is that
// character (`Shift+!` is `!`, `Shift+c` and `Shift+C` are `C`); with Alt or Ctrl a letter names its key
// (`Alt+c` = `Alt+C`, `Alt+Shift+C` the capital). Refused, with the reason: what a terminal sends the same
// bytes for as another key (`Ctrl+M` is Enter, `Ctrl+I` Tab, `Ctrl+[` Esc, `Ctrl+H` Backspace, `Ctrl+J`
// Enter, `Alt+[` and `Alt+Shift+O` begin escape sequences, `Alt+Esc`), what it does not send at all
// (`Ctrl+1`, `Ctrl+Shift+A`, `Shift+Enter` need an extended keyboard protocol), and `Shift+` before a
// digit or an unshifted symbol (`Shift+1`: which character that is depends on the keyboard layout).
// Errors are Error::config with the reason alone; the caller names the binding.
Result<Key> parse_key(std::string_view notation);

// The canonical notation of `key`: modifiers in the order Ctrl, Alt, Shift; letters upper case with
// `Shift+` for a capital ("c", "Shift+C", "Alt+C", "Alt+Shift+C", "Ctrl+A"); other characters as
// themselves ("!", "Alt+1", "+"); ' ' as "Space". parse_key(key_name(k)) == k for every key parse_key gives.
std::string key_name(const Key& key);

}  // namespace kestrix::tui
