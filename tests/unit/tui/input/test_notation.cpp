/*
 * Ties three views of a key together: the notation a user writes, the Key value it parses to, and
 * the bytes a terminal sends for it. The first test parses each accepted notation, names the key
 * and parses that name again. The second holds the refusals to their exact messages. The third
 * sends bytes through a fresh InputDecoder and expects the very Key that parse_key gives, which is
 * what lets a binding be matched to a key press by plain comparison.
 */
#include "tui/input/notation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoder_support.hpp"
#include "tui/input/decoder.hpp"

namespace kestrix::tui {
namespace {

// Takes no shift argument, because for a character Shift shows in the character itself: 'C'
// against 'c', '!' against '1'.
Key ch(char32_t c, bool alt = false, bool ctrl = false) {
    return Key{.code = KeyCode::Char, .ch = c, .alt = alt, .ctrl = ctrl};
}
// Named keys have no shifted character, so here Shift is a flag, and ch keeps its default.
Key named(KeyCode code, bool alt = false, bool ctrl = false, bool shift = false) {
    return Key{.code = code, .alt = alt, .ctrl = ctrl, .shift = shift};
}

// Several spellings may lead to one key, but each key has one canonical name. Modifier and key
// names are read without regard to case, and modifiers may come in different orders, while the
// name puts them as Ctrl, Alt, Shift.
TEST(KeyNotation, AcceptedNotationsAndTheirCanonicalNames) {
    struct Case {
        std::string notation;
        Key key;
        std::string name;
    };
    // The case of a letter counts only when it stands alone or with Shift. "C" gives 'C', named
    // "Shift+C", but "Alt+C" gives 'c' with Alt, and only "Alt+Shift+C" gives 'C' with Alt. The
    // '+' character is also the separator, so "Alt++" must split into Alt and '+'.
    const std::vector<Case> cases{
        {"!", ch('!'), "!"},
        {"Shift+!", ch('!'), "!"},
        {"Shift+@", ch('@'), "@"},
        {"Shift+C", ch('C'), "Shift+C"},
        {"Shift+c", ch('C'), "Shift+C"},
        {"C", ch('C'), "Shift+C"},
        {"c", ch('c'), "c"},
        {"1", ch('1'), "1"},
        {"Alt+1", ch('1', true), "Alt+1"},
        {"alt+1", ch('1', true), "Alt+1"},
        {"Meta+1", ch('1', true), "Alt+1"},
        {"Alt+!", ch('!', true), "Alt+!"},
        {"Alt+Shift+!", ch('!', true), "Alt+!"},
        {"Alt+C", ch('c', true), "Alt+C"},
        {"Alt+c", ch('c', true), "Alt+C"},
        {"Alt+Shift+C", ch('C', true), "Alt+Shift+C"},
        {"Shift+Alt+c", ch('C', true), "Alt+Shift+C"},
        {"Alt+O", ch('o', true), "Alt+O"},
        {"Ctrl+K", ch('k', false, true), "Ctrl+K"},
        {"ctrl+k", ch('k', false, true), "Ctrl+K"},
        {"Control+K", ch('k', false, true), "Ctrl+K"},
        {"Ctrl+Space", ch(' ', false, true), "Ctrl+Space"},
        {"Ctrl+@", ch(' ', false, true), "Ctrl+Space"},
        {"Ctrl+\\", ch('\\', false, true), "Ctrl+\\"},
        {"Ctrl+]", ch(']', false, true), "Ctrl+]"},
        {"Ctrl+Alt+A", ch('a', true, true), "Ctrl+Alt+A"},
        {"Alt+Ctrl+a", ch('a', true, true), "Ctrl+Alt+A"},
        {"F5", named(KeyCode::F5), "F5"},
        {"f12", named(KeyCode::F12), "F12"},
        {"Shift+F5", named(KeyCode::F5, false, false, true), "Shift+F5"},
        {"Ctrl+Alt+Shift+F12", named(KeyCode::F12, true, true, true), "Ctrl+Alt+Shift+F12"},
        {"Ctrl+Up", named(KeyCode::Up, false, true), "Ctrl+Up"},
        {"Alt+PgDn", named(KeyCode::PageDown, true), "Alt+PageDown"},
        {"Shift+Delete", named(KeyCode::Delete, false, false, true), "Shift+Delete"},
        {"Enter", named(KeyCode::Enter), "Enter"},
        {"return", named(KeyCode::Enter), "Enter"},
        {"Alt+Enter", named(KeyCode::Enter, true), "Alt+Enter"},
        {"Alt+Backspace", named(KeyCode::Backspace, true), "Alt+Backspace"},
        {"Esc", named(KeyCode::Escape), "Esc"},
        {"Escape", named(KeyCode::Escape), "Esc"},
        {"Tab", named(KeyCode::Tab), "Tab"},
        {"Shift+Tab", named(KeyCode::Tab, false, false, true), "Shift+Tab"},
        {"+", ch('+'), "+"},
        {"Alt++", ch('+', true), "Alt++"},
        {"Shift++", ch('+'), "+"},
        {"Space", ch(' '), "Space"},
        {" ", ch(' '), "Space"},
        {"Alt+Space", ch(' ', true), "Alt+Space"},
        {"\xc3\xa9", ch(U'\u00e9'), "\xc3\xa9"},
        {"Alt+\xc3\xa9", ch(U'\u00e9', true), "Alt+\xc3\xa9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.notation);
        const auto key = parse_key(c.notation);
        ASSERT_TRUE(key) << key.error().message();
        EXPECT_EQ(*key, c.key);
        EXPECT_EQ(key_name(*key), c.name);
        // The name may differ from what was written but must lead back to the same key. "Ctrl+@"
        // parses to Ctrl with a space, is named "Ctrl+Space", and that parses to Ctrl with a space
        // again.
        const auto again = parse_key(key_name(*key));
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(*again, *key);
    }
}

// A binding is refused when ordinary terminal input could not tell its key apart, even if an
// extended protocol could, so a configuration does not depend on the terminal it runs in.
TEST(KeyNotation, RefusesKeysATerminalCannotDeliverDistinctly) {
    struct Case {
        std::string notation;
        std::string message;
    };
    // Near pairs mark the borders. "Shift+1" is refused while "Shift+!" is accepted, since only
    // the second says which character arrives. "Alt+" lacks a key, unlike "Alt++". The lone byte
    // \xff is not valid UTF-8 and so is no character at all, while \x01 is one character that
    // cannot be printed. A repeated modifier is quoted as spelled the second time: "alt".
    const std::vector<Case> cases{
        {"", "no key given"},
        {"Ctrl+1", "not sent by a terminal (Ctrl with a digit needs an extended keyboard protocol)"},
        {"Ctrl+Shift+A", "not sent distinctly by a terminal (Ctrl with Shift needs an extended keyboard protocol)"},
        {"Alt+Esc", "not sent distinctly by a terminal: it sends Esc alone, or the start of another key"},
        {"Shift+Esc", "not sent distinctly by a terminal: it sends Esc alone, or the start of another key"},
        {"Ctrl+M", "the same as Enter to a terminal (both send a carriage return)"},
        {"Ctrl+J", "the same as Enter to a terminal (both send a line feed)"},
        {"Ctrl+I", "the same as Tab to a terminal (both send the byte HT)"},
        {"Ctrl+[", "the same as Esc to a terminal (both send the byte ESC)"},
        {"Ctrl+h", "the same as Backspace to a terminal (both send the byte BS)"},
        {"Ctrl+.", "not sent by a terminal as a key of its own (Ctrl goes with a letter, Space, \\, ], ^ or _)"},
        {"Shift+1", "ambiguous: the character Shift gives with it depends on the keyboard layout; write that "
                    "character itself (e.g. \"!\" rather than \"Shift+1\")"},
        {"Shift+-", "ambiguous: the character Shift gives with it depends on the keyboard layout; write that "
                    "character itself (e.g. \"!\" rather than \"Shift+1\")"},
        {"Alt+Shift+2", "ambiguous: the character Shift gives with it depends on the keyboard layout; write that "
                        "character itself (e.g. \"!\" rather than \"Shift+1\")"},
        {"Shift+\xc3\xa9", "ambiguous: the character Shift gives with it depends on the keyboard layout; write "
                           "that character itself (e.g. \"!\" rather than \"Shift+1\")"},
        {"Shift+Space", "not sent distinctly by a terminal (it sends Space)"},
        {"Alt+[", "not sent distinctly by a terminal: its escape sequences begin with the same bytes"},
        {"Alt+Shift+O", "not sent distinctly by a terminal: its escape sequences begin with the same bytes"},
        {"Shift+Enter", "not sent distinctly by a terminal (it sends the plain key; telling it apart needs an "
                        "extended keyboard protocol)"},
        {"Ctrl+Backspace", "not sent distinctly by a terminal (it sends the plain key; telling it apart needs an "
                           "extended keyboard protocol)"},
        {"Ctrl+Tab", "not sent by a terminal (Ctrl+Tab arrives as Tab)"},
        {"Alt+Tab", "taken by the desktop to switch windows; it does not reach the terminal"},
        {"Win+A", "unknown modifier \"Win\" (Ctrl, Alt and Shift are known)"},
        {"Alt+alt+1", "the modifier alt given twice"},
        {"ab", "neither one character nor a key name (Enter, Tab, Esc, Up, F1, ...)"},
        {"F13", "neither one character nor a key name (Enter, Tab, Esc, Up, F1, ...)"},
        {"Alt+", "neither one character nor a key name (Enter, Tab, Esc, Up, F1, ...)"},
        {"\xff", "neither one character nor a key name (Enter, Tab, Esc, Up, F1, ...)"},
        {"\x01", "not a printable character"},
        {"\x7f", "not a printable character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.notation);
        const auto key = parse_key(c.notation);
        // The streamed part is evaluated only when the assertion fails, which is when a key is
        // there to be named.
        ASSERT_FALSE(key) << key_name(*key);
        EXPECT_EQ(key.error().kind(), Error::Kind::Config);
        EXPECT_EQ(key.error().message(), c.message);
    }
}

// What a binding names is what the decoder makes of the bytes terminals send for that key, plain and with
// the extended keyboard protocols on, so a binding fires on its key.
TEST(KeyNotation, NamesTheKeysTheDecoderDelivers) {
    struct Case {
        std::string notation;
        std::string bytes;
    };
    // Modifiers in the extended reports are sent as 1 plus Shift 1, Alt 2 and Ctrl 4: the 3 in
    // "49;3u" is Alt, and the 7 in "97;7u" is Alt with Ctrl. Literals such as "\x1b" "1" are split
    // because a hex escape takes in every hex digit that follows. The NUL byte needs the counted
    // constructor, as a plain literal would end at it and give an empty string.
    const std::vector<Case> cases{
        {"!", "!"},
        {"Shift+!", "!"},
        {"Shift+C", "C"},
        {"c", "c"},
        {"Alt+1", "\x1b" "1"},
        {"Alt+1", "\x1b[49;3u"},
        {"Alt+1", "\x1b[27;3;49~"},
        {"Alt+C", "\x1b" "c"},
        {"Alt+C", "\x1b[99;3u"},
        {"Alt+Shift+C", "\x1b" "C"},
        {"Alt+Shift+C", "\x1b[99:67;4u"},
        {"Ctrl+K", "\x0b"},
        {"Ctrl+K", "\x1b[107;5u"},
        {"Ctrl+C", "\x03"},
        {"Ctrl+C", "\x1b[99;5u"},
        {"Ctrl+Space", std::string(1, '\0')},
        {"Ctrl+Alt+A", "\x1b\x01"},
        {"Ctrl+Alt+A", "\x1b[97;7u"},
        {"!", "\x1b[49:33;2u"},
        {"!", "\x1b[27;2;33~"},
        {"Shift+C", "\x1b[99:67;2u"},
        {"Shift+C", "\x1b[99;2u"},
        {"F1", "\x1bOP"},
        {"F1", "\x1b[11~"},
        {"F5", "\x1b[15~"},
        {"Shift+F5", "\x1b[15;2~"},
        {"Ctrl+Up", "\x1b[1;5A"},
        {"Up", "\x1bOA"},
        {"Alt+Enter", "\x1b\r"},
        {"Shift+Tab", "\x1b[Z"},
        {"Shift+Tab", "\x1b[9;2u"},
        {"Esc", "\x1b[27u"},
        {"Enter", "\r"},
        {"Enter", "\x1b[13u"},
        {"Backspace", "\x7f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.notation + " from " + testing::PrintToString(c.bytes));
        const auto key = parse_key(c.notation);
        ASSERT_TRUE(key) << key.error().message();
        InputDecoder d;
        // There is one feed and no expire, so the bytes must be complete in themselves. A lone ESC
        // byte would still be waiting for its timeout and give no event, which is why Esc appears
        // only in its "\x1b[27u" form.
        const auto events = d.feed(c.bytes, InputDecoder::Clock::time_point{});
        ASSERT_EQ(events.size(), 1u) << test::describe(events);
        // Compares the key alone and leaves out the repeat flag, which belongs to the event. If a
        // paste came instead, std::get would throw and fail the test.
        EXPECT_EQ(std::get<KeyEvent>(events[0]).key, *key) << test::describe(events);
    }
}

}  // namespace
}  // namespace kestrix::tui
