#pragma once
// A key as the terminal delivered it, and the events the input decoder makes of the bytes it reads.

#include <cstdint>
#include <string>
#include <variant>

namespace kestrix::tui {

enum class KeyCode : std::uint8_t {
    Char, Enter, Tab, Backspace, Escape, Up, Down, Left, Right, Home, End,
    PageUp, PageDown, Insert, Delete, F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12
};

struct Key {
    KeyCode code = KeyCode::Char;
    char32_t ch = 0;     // for Char: the character as produced (Shift already applied: '!' not Shift+1);
                         // with Ctrl a letter is its lower case ('a' for Ctrl+A), Ctrl+Space is ' '
    bool alt = false;
    bool ctrl = false;
    bool shift = false;  // only for non-character keys (Shift+Tab, Shift+F5) and extended-protocol reports
                         // whose shifted character the terminal did not tell
    bool operator==(const Key&) const = default;
};

// A key press. `repeat`: an auto-repeat of a held key that the terminal told apart (kitty protocol with
// event types); a terminal without it sends repeats as plain presses.
struct KeyEvent {
    Key key;
    bool repeat = false;
    bool operator==(const KeyEvent&) const = default;
};

// A bracketed paste: data, never keys. `text` is valid UTF-8 without control characters other than
// '\n' and '\t' (a CR or CR LF becomes '\n'); `truncated` when the paste was larger than the decoder keeps.
struct PasteEvent {
    std::string text;
    bool truncated = false;
    bool operator==(const PasteEvent&) const = default;
};

using InputEvent = std::variant<KeyEvent, PasteEvent>;

}  // namespace kestrix::tui
