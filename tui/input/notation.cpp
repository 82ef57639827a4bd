/*
 * Turns the text of a key binding into a Key and a Key back into text. parse_key strips modifier
 * prefixes into three flags, looks the rest up as a key name and, failing that, reads it as one
 * character; the flags are then checked against what a terminal can send, and a combination that
 * does not arrive as itself ends in an error with the reason. key_name goes the other way through
 * the same name table. A capital letter is carried by the character itself, not by the shift flag,
 * and both directions depend on that.
 */
#include "tui/input/notation.hpp"

#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "tui/input/utf8.hpp"

namespace kestrix::tui {
namespace {

// Ties a spelling to its key code; parse_key searches by name, key_name by code.
struct NamedKey {
    std::string_view name;  // canonical spelling
    KeyCode code;
};

// One row per key code: key_name appends the name of every row whose code matches, so a second row
// for the same code would print both names. Other spellings belong in kAliases, which key_name
// does not read.
constexpr std::array kNamedKeys{
    NamedKey{"Enter", KeyCode::Enter},       NamedKey{"Tab", KeyCode::Tab},
    NamedKey{"Backspace", KeyCode::Backspace}, NamedKey{"Esc", KeyCode::Escape},
    NamedKey{"Up", KeyCode::Up},             NamedKey{"Down", KeyCode::Down},
    NamedKey{"Left", KeyCode::Left},         NamedKey{"Right", KeyCode::Right},
    NamedKey{"Home", KeyCode::Home},         NamedKey{"End", KeyCode::End},
    NamedKey{"PageUp", KeyCode::PageUp},     NamedKey{"PageDown", KeyCode::PageDown},
    NamedKey{"Insert", KeyCode::Insert},     NamedKey{"Delete", KeyCode::Delete},
    NamedKey{"F1", KeyCode::F1},   NamedKey{"F2", KeyCode::F2},   NamedKey{"F3", KeyCode::F3},
    NamedKey{"F4", KeyCode::F4},   NamedKey{"F5", KeyCode::F5},   NamedKey{"F6", KeyCode::F6},
    NamedKey{"F7", KeyCode::F7},   NamedKey{"F8", KeyCode::F8},   NamedKey{"F9", KeyCode::F9},
    NamedKey{"F10", KeyCode::F10}, NamedKey{"F11", KeyCode::F11}, NamedKey{"F12", KeyCode::F12},
};

// Other spellings people write for the same keys.
constexpr std::array<std::pair<std::string_view, KeyCode>, 7> kAliases{{
    {"Return", KeyCode::Enter},
    {"Escape", KeyCode::Escape},
    {"PgUp", KeyCode::PageUp},
    {"PgDn", KeyCode::PageDown},
    {"Ins", KeyCode::Insert},
    {"Del", KeyCode::Delete},
    {"BS", KeyCode::Backspace},
}};

// The length test comes first so that one index serves both views. The casts to unsigned char are
// needed because std::tolower is undefined for negative values, which a plain char can hold for
// the bytes of UTF-8 text.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Plain range tests on the code point, so an accented letter does not count as a letter: Shift or
// Ctrl before it is refused, and Alt leaves its case alone.
bool is_ascii_lower(char32_t c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_upper(char32_t c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_letter(char32_t c) { return is_ascii_lower(c) || is_ascii_upper(c); }
// Relies on F1 to F12 standing in order in KeyCode with no other key between them.
bool is_function_key(KeyCode c) { return c >= KeyCode::F1 && c <= KeyCode::F12; }

// Keys a terminal reports with any mix of Shift, Alt and Ctrl (xterm's "CSI 1;m X" and "CSI n;m ~").
bool takes_any_modifier(KeyCode c) {
    switch (c) {
        case KeyCode::Up: case KeyCode::Down: case KeyCode::Left: case KeyCode::Right:
        case KeyCode::Home: case KeyCode::End: case KeyCode::PageUp: case KeyCode::PageDown:
        case KeyCode::Insert: case KeyCode::Delete:
            return true;
        default:
            // Enter, Tab, Backspace and Esc come out false here; parse_key then judges their
            // modifiers key by key.
            return is_function_key(c);
    }
}

// The characters Shift gives on a US keyboard: with `Shift+` before them they are themselves.
constexpr std::string_view kShiftedSymbols = "~!@#$%^&*()_+{}|:\"<>?";

Error refuse(std::string_view why) { return Error::config(std::string(why)); }

// Whether Ctrl with the character `c` (a letter in lower case) reaches the program as a key of its own, and
// why not when it does not.
std::optional<std::string_view> ctrl_char_problem(char32_t c) {
    // Ctrl clears the upper bits of a letter's ASCII code: h is 0x68, so Ctrl+H is 0x08, the BS
    // byte. The letters h, i, j and m must be caught here, before the general letter test below,
    // which would accept them.
    switch (c) {
        case 'h': return "the same as Backspace to a terminal (both send the byte BS)";
        case 'i': return "the same as Tab to a terminal (both send the byte HT)";
        case 'j': return "the same as Enter to a terminal (both send a line feed)";
        case 'm': return "the same as Enter to a terminal (both send a carriage return)";
        case '[': return "the same as Esc to a terminal (both send the byte ESC)";
        default: break;
    }
    if (is_ascii_lower(c) || c == ' ' || c == '\\' || c == ']' || c == '^' || c == '_') return std::nullopt;
    if (c >= '0' && c <= '9')
        return "not sent by a terminal (Ctrl with a digit needs an extended keyboard protocol)";
    return "not sent by a terminal as a key of its own (Ctrl goes with a letter, Space, \\, ], ^ or _)";
}

}  // namespace

// Shift is dealt with before Ctrl and Ctrl before Alt. The Shift branch returns in every case, so
// the Ctrl and Alt branches after it need not think about Shift.
Result<Key> parse_key(std::string_view notation) {
    if (notation.empty()) return fail(refuse("no key given"));
    bool ctrl = false, alt = false, shift = false;
    std::string_view rest = notation;
    // Modifiers: "Name+" prefixes. A lone "+" (or "Alt++") is the plus key itself.
    for (;;) {
        const auto plus = rest.find('+');
        // Stops when no plus is left, when it comes first or when it is the last character.
        // "Alt++" has its first plus at 3 of 5 characters, so Alt is taken and "+" remains, where
        // the plus at 0 ends the loop. "Ctrl+" stops at once and is refused further down as
        // neither a character nor a name.
        if (plus == std::string_view::npos || plus == 0 || plus + 1 == rest.size()) break;
        const std::string_view mod = rest.substr(0, plus);
        bool* flag = nullptr;
        if (iequals(mod, "Ctrl") || iequals(mod, "Control")) flag = &ctrl;
        else if (iequals(mod, "Alt") || iequals(mod, "Meta")) flag = &alt;
        else if (iequals(mod, "Shift")) flag = &shift;
        else return fail(refuse(fmt::format("unknown modifier \"{}\" (Ctrl, Alt and Shift are known)",
                                                   std::string(mod))));
        // The flag counts, not the spelling: Ctrl+Control+A is refused too.
        if (*flag) return fail(refuse(fmt::format("the modifier {} given twice", std::string(mod))));
        *flag = true;
        rest = rest.substr(plus + 1);
    }

    // A named key.
    std::optional<KeyCode> named;
    // Names are tried before characters. Both tables are read to the end, and as no spelling
    // occurs twice their order decides nothing.
    for (const auto& k : kNamedKeys)
        if (iequals(rest, k.name)) named = k.code;
    for (const auto& [name, code] : kAliases)
        if (iequals(rest, name)) named = code;
    if (named) {
        // A named key has no character, so ch stays 0, and here Shift is kept as a flag.
        Key key{.code = *named, .ch = 0, .alt = alt, .ctrl = ctrl, .shift = shift};
        if (takes_any_modifier(*named)) return key;
        switch (*named) {
            case KeyCode::Escape:
                if (ctrl || alt || shift)
                    return fail(refuse("not sent distinctly by a terminal: it sends Esc alone, or the start "
                                  "of another key"));
                return key;
            case KeyCode::Tab:
                if (ctrl) return fail(refuse("not sent by a terminal (Ctrl+Tab arrives as Tab)"));
                if (alt)
                    return fail(refuse("taken by the desktop to switch windows; it does not reach the "
                                  "terminal"));
                return key;  // Tab and Shift+Tab
            default:  // Enter, Backspace
                if (ctrl || shift)
                    return fail(refuse("not sent distinctly by a terminal (it sends the plain key; telling it "
                                  "apart needs an extended keyboard protocol)"));
                return key;  // and Alt+: ESC before the key
        }
    }

    // A character.
    char32_t cp = 0;
    // The prefix loop leaves at least one byte in rest, which read_utf8 needs because it reads the
    // first byte unchecked. Comparing length with the whole size refuses "ab": one byte is read
    // and one is left over.
    std::size_t length = 0;
    if (iequals(rest, "Space")) {
        cp = ' ';
        length = rest.size();
    } else if (detail::read_utf8(rest, cp, length) != detail::Utf8Read::Ok || length != rest.size()) {
        return fail(refuse("neither one character nor a key name (Enter, Tab, Esc, Up, F1, ...)"));
    }
    if (!detail::is_printable(cp)) return fail(refuse("not a printable character"));

    if (shift) {
        // A small letter becomes its capital by subtracting 32 (c, 0x63, becomes C, 0x43); a
        // capital stays. The test against 0x80 stands before the cast to char, which could cut a
        // larger code point down to a byte that matches a symbol.
        if (is_ascii_letter(cp)) {
            cp = cp - (is_ascii_lower(cp) ? 'a' - 'A' : 0);
        } else if (cp < 0x80 && kShiftedSymbols.find(static_cast<char>(cp)) != std::string_view::npos) {
            // Shift+! is the character ! itself.
        } else if (cp == ' ') {
            return fail(refuse("not sent distinctly by a terminal (it sends Space)"));
        } else {
            return fail(refuse("ambiguous: the character Shift gives with it depends on the keyboard layout; "
                              "write that character itself (e.g. \"!\" rather than \"Shift+1\")"));
        }
        // cp is already the capital here, so Alt+Shift+o is caught as well.
        if (alt && cp == 'O')
            return fail(refuse("not sent distinctly by a terminal: its escape sequences begin with the same "
                               "bytes"));
        if (ctrl)
            return fail(refuse("not sent distinctly by a terminal (Ctrl with Shift needs an extended keyboard "
                              "protocol)"));
        // The character holds the effect of Shift, so the shift flag stays false.
        return Key{.code = KeyCode::Char, .ch = cp, .alt = alt};
    }
    if (ctrl) {
        // Ctrl keys are stored with a small letter. @ is turned into Space because a terminal
        // sends the byte NUL for both, so Ctrl+@ and Ctrl+Space give equal keys.
        const char32_t lower = is_ascii_upper(cp) ? cp + ('a' - 'A') : (cp == '@' ? U' ' : cp);
        if (auto problem = ctrl_char_problem(lower)) return fail(refuse(*problem));
        return Key{.code = KeyCode::Char, .ch = lower, .alt = alt, .ctrl = true};
    }
    if (alt) {
        if (cp == '[')
            return fail(refuse("not sent distinctly by a terminal: its escape sequences begin with the same "
                              "bytes"));
        // With Alt a letter names its key: Alt+C is Alt with the c key, Alt+Shift+C the capital.
        return Key{.code = KeyCode::Char, .ch = is_ascii_upper(cp) ? cp + ('a' - 'A') : cp, .alt = true};
    }
    return Key{.code = KeyCode::Char, .ch = cp};
}

std::string key_name(const Key& key) {
    std::string out;
    if (key.ctrl) out += "Ctrl+";
    if (key.alt) out += "Alt+";
    if (key.code != KeyCode::Char) {
        if (key.shift) out += "Shift+";
        for (const auto& k : kNamedKeys)
            if (k.code == key.code) out += k.name;
        return out;
    }
    const char32_t cp = key.ch;
    // Letters print as capitals once a modifier is involved, so Shift+ has to tell the case. A
    // bare c fails this test and is printed unchanged further down.
    if (is_ascii_letter(cp) && (key.ctrl || key.alt || key.shift || is_ascii_upper(cp))) {
        if (is_ascii_upper(cp) || key.shift) out += "Shift+";
        out += static_cast<char>(is_ascii_lower(cp) ? cp - ('a' - 'A') : cp);
        return out;
    }
    if (key.shift) out += "Shift+";
    if (cp == ' ') {
        out += "Space";
    } else if (detail::is_printable(cp)) {
        detail::append_utf8(out, cp);
    } else {
        // At least four hex digits, so 7 gives U+0007. parse_key does not read this form back: it
        // takes "U" for an unknown modifier.
        out += fmt::format("U+{:04X}", static_cast<std::uint32_t>(cp));
    }
    return out;
}

}  // namespace kestrix::tui
