/*
 * Translates the numbers and final letters of terminal key reports into keys. Params::parse splits
 * the parameter text into fields and sub-fields, modifiers turns a modifier number into the Mods
 * that code_key takes, and the remaining functions map a number or letter to a key. No state is
 * kept between calls, and each of these steps answers nullopt for input it does not accept.
 */
#include "tui/input/key_reports.hpp"

#include "tui/input/utf8.hpp"

namespace kestrix::tui::detail {
namespace {

bool is_ascii_lower(char32_t c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_upper(char32_t c) { return c >= 'A' && c <= 'Z'; }

// The kitty protocol's codes for keypad keys (the others in its private range, modifier keys, F13 and up,
// media keys, are none of ours).
std::optional<Key> kitty_private_key(std::uint32_t code) {
    // The digits are consecutive: 57404 - 57399 = 5 gives '5'. Keypad keys become the same Key as
    // their main keyboard counterparts, so the two cannot be told apart later.
    if (code >= 57399 && code <= 57408) return Key{.code = KeyCode::Char, .ch = U'0' + (code - 57399)};
    constexpr std::string_view kSymbols = "./*-+";  // 57409..57413
    if (code >= 57409 && code <= 57413) return Key{.code = KeyCode::Char, .ch = char32_t(kSymbols[code - 57409])};
    switch (code) {
        case 57414: return Key{.code = KeyCode::Enter};
        case 57415: return Key{.code = KeyCode::Char, .ch = U'='};
        case 57416: return Key{.code = KeyCode::Char, .ch = U','};
        case 57417: return Key{.code = KeyCode::Left};
        case 57418: return Key{.code = KeyCode::Right};
        case 57419: return Key{.code = KeyCode::Up};
        case 57420: return Key{.code = KeyCode::Down};
        case 57421: return Key{.code = KeyCode::PageUp};
        case 57422: return Key{.code = KeyCode::PageDown};
        case 57423: return Key{.code = KeyCode::Home};
        case 57424: return Key{.code = KeyCode::End};
        case 57425: return Key{.code = KeyCode::Insert};
        case 57426: return Key{.code = KeyCode::Delete};
        default: return std::nullopt;
    }
}

}  // namespace

// Fields are split by ';' and sub-fields by ':'. "97:65;5" stores 97 at [0][0], 65 at [0][1] and 5
// at [1][0], with a count of 2. A position without digits is not written, so an omitted value is
// not taken for a zero. Empty text counts as one field.
std::optional<Params> Params::parse(std::string_view text) {
    Params p;
    std::size_t field = 0, sub = 0;
    bool have_digit = false;
    std::uint32_t value = 0;
    const auto store = [&] {
        if (have_digit) p.values_[field][sub] = value;
        have_digit = false;
        value = 0;
    };
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            // Testing after every digit also prevents overflow: the value is at most 0x10ffff
            // before the next multiplication by ten, which fits in 32 bits.
            if (value > 0x10ffff) return std::nullopt;
            have_digit = true;
        } else if (c == ';') {
            store();
            // The index is checked before anything is stored under it, so store() never writes
            // past the last field; the sub-field check does the same.
            if (++field >= kMaxFields) return std::nullopt;
            sub = 0;
        } else if (c == ':') {
            store();
            if (++sub >= kMaxSub) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    // The last value has no separator after it, so it is stored here.
    store();
    p.count_ = field + 1;
    return p;
}

// The number sent is one more than the modifier bits: 6 gives bits 5, which is Shift and Ctrl. A
// missing value or 0 counts as 1, no modifiers; without that, subtracting from 0 would wrap
// around.
std::optional<Mods> modifiers(std::optional<std::uint32_t> value) {
    std::uint32_t v = value.value_or(1);
    if (v == 0) v = 1;
    if (v > 256) return std::nullopt;
    const std::uint32_t bits = v - 1;
    // Super, Hyper and Meta have no place in Key, so such a report is refused instead of passing
    // for the key without them. Num Lock (128) is let through and ignored.
    if (bits & (8 | 16 | 32)) return std::nullopt;
    return Mods{.shift = (bits & 1) != 0, .alt = (bits & 2) != 0, .ctrl = (bits & 4) != 0,
                .caps_lock = (bits & 64) != 0};
}

// The numbering has gaps, so it cannot be computed: F5 is 15 but F6 is 17, and F10 is 21 but F11
// is 23.
std::optional<KeyCode> tilde_key(std::uint32_t n) {
    switch (n) {
        case 1: case 7: return KeyCode::Home;
        case 2: return KeyCode::Insert;
        case 3: return KeyCode::Delete;
        case 4: case 8: return KeyCode::End;
        case 5: return KeyCode::PageUp;
        case 6: return KeyCode::PageDown;
        case 11: return KeyCode::F1;
        case 12: return KeyCode::F2;
        case 13: return KeyCode::F3;
        case 14: return KeyCode::F4;
        case 15: return KeyCode::F5;
        case 17: return KeyCode::F6;
        case 18: return KeyCode::F7;
        case 19: return KeyCode::F8;
        case 20: return KeyCode::F9;
        case 21: return KeyCode::F10;
        case 23: return KeyCode::F11;
        case 24: return KeyCode::F12;
        default: return std::nullopt;
    }
}

std::optional<KeyCode> letter_key(char final) {
    switch (final) {
        case 'A': return KeyCode::Up;
        case 'B': return KeyCode::Down;
        case 'C': return KeyCode::Right;
        case 'D': return KeyCode::Left;
        case 'H': return KeyCode::Home;
        case 'F': return KeyCode::End;
        case 'P': return KeyCode::F1;
        case 'Q': return KeyCode::F2;
        case 'R': return KeyCode::F3;
        case 'S': return KeyCode::F4;
        default: return std::nullopt;
    }
}

std::optional<Key> code_key(std::uint32_t code, std::optional<std::uint32_t> shifted, std::optional<std::uint32_t> text,
                            Mods m, bool code_is_shifted) {
    Key key;
    switch (code) {
        case 13: key.code = KeyCode::Enter; break;
        case 9: key.code = KeyCode::Tab; break;
        case 27: key.code = KeyCode::Escape; break;
        case 127:
        case 8: key.code = KeyCode::Backspace; break;
        default:
            // The Unicode private use area, U+E000 to U+F8FF. A code here without a known key is
            // dropped, not delivered as a character.
            if (code >= 57344 && code <= 63743) {
                auto k = kitty_private_key(code);
                if (!k) return std::nullopt;
                key = *k;
            } else {
                if (!is_printable(code)) return std::nullopt;
                key.ch = code;
            }
    }
    key.alt = m.alt;
    key.ctrl = m.ctrl;
    key.shift = m.shift;
    if (key.code != KeyCode::Char) return key;
    // Reported text takes precedence over the code: Shift+1 with the text '!' becomes a plain '!'.
    // With Ctrl or Alt the text is ignored and the key comes from the code.
    if (text && !m.ctrl && !m.alt && is_printable(*text)) {
        key.ch = *text;
        key.shift = false;
        return key;
    }
    // Shift is cleared once the character itself shows it: 'a' becomes 'A' without the flag. This
    // holds with Ctrl too, so Ctrl+Shift+A keeps the capital and differs from Ctrl+A.
    if (m.shift) {
        if (shifted && is_printable(*shifted)) {
            key.ch = *shifted;
            key.shift = false;
        } else if (is_ascii_lower(key.ch)) {
            key.ch -= 'a' - 'A';
            key.shift = false;
        } else if (is_ascii_upper(key.ch) || code_is_shifted) {
            key.shift = false;
        }
        // else: a character Shift changes in a way not reported (Shift+1): it stays flagged, so it never
        // passes for the plain character.
    } else if (key.ctrl && is_ascii_upper(key.ch)) {
        key.ch += 'a' - 'A';
    }
    // Runs after the Shift step, so the two cancel out: 'a' with both is raised to 'A' and lowered
    // again here. Ctrl and Alt combinations are left out, which keeps them the same whether Caps
    // Lock is on or off.
    if (m.caps_lock && !m.ctrl && !m.alt && !shifted) {
        if (is_ascii_lower(key.ch)) key.ch -= 'a' - 'A';
        else if (is_ascii_upper(key.ch) && m.shift) key.ch += 'a' - 'A';
    }
    return key;
}

}  // namespace kestrix::tui::detail
