#include "tui/input/decoder.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/util/debug.hpp"
#include "decoder_support.hpp"
#include "tui/input/utf8.hpp"

namespace kestrix::tui {
namespace {

using namespace std::chrono_literals;
using Clock = InputDecoder::Clock;
using test::describe;

const Clock::time_point t0{};
// Long past any deadline the decoder sets.
const Clock::time_point later = t0 + 1h;

struct Case {
    std::string bytes;
    std::string events;  // as describe() writes them
};

// All the bytes arrive at one moment (however they are split into reads); what still waits at the end is
// settled long after.
std::string decode_all(const std::vector<std::string_view>& reads) {
    InputDecoder d;
    std::vector<InputEvent> events;
    for (const auto r : reads) {
        auto got = d.feed(r, t0);
        events.insert(events.end(), got.begin(), got.end());
    }
    auto rest = d.expire(later);
    events.insert(events.end(), rest.begin(), rest.end());
    return describe(events);
}

// Every case decodes the same in one read, split in two at every byte, and one byte per read: a read
// boundary never changes what the bytes mean.
void check_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        const std::string_view all = c.bytes;
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(decode_all({all}), c.events);
        for (std::size_t k = 1; k < all.size(); ++k)
            EXPECT_EQ(decode_all({all.substr(0, k), all.substr(k)}), c.events) << "split at " << k;
        std::vector<std::string_view> bytes;
        for (std::size_t k = 0; k < all.size(); ++k) bytes.push_back(all.substr(k, 1));
        EXPECT_EQ(decode_all(bytes), c.events) << "byte by byte";
    }
}

std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out += static_cast<char>(b);
    return out;
}

TEST(InputDecoder, TextAndControlKeys) {
    check_cases({
        {"a", "a"},
        {"A", "Shift+A"},
        {"!@", "! @"},
        {" ", "Space"},
        {"\xc3\xa9", "\xc3\xa9"},                  // é
        {"\xe2\x82\xac", "\xe2\x82\xac"},          // €
        {"\xf0\x9d\x84\x9e", "\xf0\x9d\x84\x9e"},  // a character beyond the basic plane
        {"\r", "Enter"},
        {"\n", "Enter"},
        {"\t", "Tab"},
        {"\x7f", "Backspace"},
        {"\x08", "Backspace"},
        {"\x01", "Ctrl+A"},
        {"\x03", "Ctrl+C"},
        {"\x0b", "Ctrl+K"},
        {"\x1a", "Ctrl+Z"},
        {bytes({0}), "Ctrl+Space"},
        {"\x1c\x1d\x1e\x1f", "Ctrl+\\ Ctrl+] Ctrl+^ Ctrl+_"},
    });
}

TEST(InputDecoder, EscapeWithAKeyInOneReadIsAlt) {
    check_cases({
        {"\x1b" "1", "Alt+1"},
        {"\x1b!", "Alt+!"},
        {"\x1b" "c", "Alt+C"},
        {"\x1b" "C", "Alt+Shift+C"},
        {"\x1b\x7f", "Alt+Backspace"},
        {"\x1b\r", "Alt+Enter"},
        {"\x1b\x01", "Ctrl+Alt+A"},
        {"\x1b\xc3\xa9", "Alt+\xc3\xa9"},
        {"\x1b", "Esc"},
        {"\x1b\x1b", "Esc Esc"},
        {"\x1b\x1b[A", "Esc Up"},
        {"\x1b\xff" "a", "Esc a"},  // a broken byte after ESC is dropped, never Alt
    });
}

TEST(InputDecoder, CsiAndSs3Keys) {
    check_cases({
        {"\x1b[A\x1b[B\x1b[C\x1b[D", "Up Down Right Left"},
        {"\x1b[H\x1b[F", "Home End"},
        {"\x1b[1;5A", "Ctrl+Up"},
        {"\x1b[1;2D", "Shift+Left"},
        {"\x1b[1;3C", "Alt+Right"},
        {"\x1b[1;8B", "Ctrl+Alt+Shift+Down"},
        {"\x1b[2~\x1b[3~\x1b[5~\x1b[6~", "Insert Delete PageUp PageDown"},
        {"\x1b[1~\x1b[4~\x1b[7~\x1b[8~", "Home End Home End"},  // vt and rxvt forms
        {"\x1b[3;5~", "Ctrl+Delete"},
        {"\x1b[11~\x1b[12~\x1b[13~\x1b[14~\x1b[15~\x1b[17~", "F1 F2 F3 F4 F5 F6"},
        {"\x1b[18~\x1b[19~\x1b[20~\x1b[21~\x1b[23~\x1b[24~", "F7 F8 F9 F10 F11 F12"},
        {"\x1b[15;2~", "Shift+F5"},
        {"\x1b[24;5~", "Ctrl+F12"},
        {"\x1b[1;2P\x1b[1;3S", "Shift+F1 Alt+F4"},
        {"\x1b[P", "F1"},
        {"\x1b[Z", "Shift+Tab"},
        {"\x1b[[A\x1b[[E", "F1 F5"},  // the Linux console
        {"\x1bOA\x1bOB\x1bOC\x1bOD", "Up Down Right Left"},
        {"\x1bOH\x1bOF", "Home End"},
        {"\x1bOP\x1bOQ\x1bOR\x1bOS", "F1 F2 F3 F4"},
        {"\x1bO2P", "Shift+F1"},
        {"\x1bOM\x1bOp\x1bOy\x1bOk\x1bOX", "Enter 0 9 + ="},  // the keypad in application mode
    });
}

TEST(InputDecoder, ExtendedKeyReports) {
    check_cases({
        // xterm modifyOtherKeys: the character comes already shifted.
        {"\x1b[27;5;49~", "Ctrl+1"},
        {"\x1b[27;3;49~", "Alt+1"},
        {"\x1b[27;2;33~", "!"},
        {"\x1b[27;5;13~", "Ctrl+Enter"},
        {"\x1b[27;6;65~", "Ctrl+Shift+A"},
        // CSI u (tmux extended keys, the kitty protocol): the unshifted key, the shifted one when reported.
        {"\x1b[49;5u", "Ctrl+1"},
        {"\x1b[13;2u", "Shift+Enter"},
        {"\x1b[27u", "Esc"},
        {"\x1b[99;5u", "Ctrl+C"},
        {"\x1b[49;3u", "Alt+1"},
        {"\x1b[97;2u", "Shift+A"},
        {"\x1b[49:33;2u", "!"},
        {"\x1b[49:33;4u", "Alt+!"},  // alternate keys reported: Alt with the shifted character
        {"\x1b[99:67;2u", "Shift+C"},
        {"\x1b[49;2u", "Shift+1"},  // the shifted character unknown: never the plain '1' or a guessed '!'
        {"\x1b[97;6u", "Ctrl+Shift+A"},
        {"\x1b[9;2u", "Shift+Tab"},
        {"\x1b[127u", "Backspace"},
        {"\x1b[97;;97u", "a"},                              // with the associated text
        {"\x1b[97;65u", "Shift+A"},                         // Caps Lock: the capital
        {"\x1b[97;66u\x1b[49;65u", "a 1"},                  // Caps Lock with Shift; Caps Lock on a digit
        {"\x1b[97;133u", "Ctrl+A"},                         // Ctrl with Caps Lock is still Ctrl+A
        {"\x1b[49;2;33u", "!"},                             // the text the key typed, whatever the layout
        {"\x1b[97;65;65u\x1b[97;;97:98u", "Shift+A a"},     // more than one character is no key's text
        {"\x1b[97;5;97u", "Ctrl+A"},                        // text never hides Ctrl
        {"\x1b[57399u\x1b[57414u\x1b[57419u", "0 Enter Up"},  // keypad keys
        {"\x1b[57441;2u", ""},                              // a modifier key alone
        {"\x1b[97;9u\x1b[97;17u\x1b[97;33u", ""},           // Super, Hyper, Meta: none of ours
        // kitty event types: press, repeat (flagged), release (dropped).
        {"\x1b[97;1:1u", "a"},
        {"\x1b[97;1:2u", "a(repeat)"},
        {"\x1b[97;1:3u", ""},
        {"\x1b[49;3:2u", "Alt+1(repeat)"},
        {"\x1b[1;1:2A\x1b[1;1:3A", "Up(repeat)"},
        {"\x1b[3;1:2~\x1b[3;5:3~", "Delete(repeat)"},
    });
}

TEST(InputDecoder, MalformedSequencesAreDroppedWhole) {
    const std::string overlong = "\x1b[" + std::string(100, '1') + ";5A";
    check_cases({
        {"\x1b[1x" "a", "a"},
        {"\x1b[99X", ""},
        {"\x1b[>1u\x1b[=5u", ""},
        {"\x1b[1;5\r", "Enter"},             // a control byte ends a broken sequence and counts itself
        {"\x1b[1\x1b" "1", "Alt+1"},          // and so does a new ESC
        {overlong + "b", "b"},               // too long: dropped up to its final byte, never its digits
        {"\x1b[201~", ""},                   // an end of paste without a beginning
        {"\x1b[M !!x", "x"},                 // a mouse report's three bytes are no keys
        {"\x1b[I\x1b[O", ""},                // focus reports
        {"\x1b[1;5:3:4:5A", ""},             // too many sub-parameters
        {"\x1b[9999999A", ""},               // a number beyond any key
        {"\x1b[1;300A", ""},                 // modifiers beyond any key
        {"\x1b[2;2;2~", ""},
        {"\x1b[5A", ""},                     // a count where only 1 may stand
        {"\x1b[27;5~\x1b[27;5;1~", ""},      // modifyOtherKeys without a key, with a control code
        {"\x1b[1114112u", ""},               // past U+10FFFF
        {"\x1b[55296u", ""},                 // a surrogate
        {"\x1bO", ""},
        {"\x1bO1234567890P", ""},
        {"\x1bO\x01", "Ctrl+A"},
        {"\x1b[[Z", ""},
        {"\x1b[", ""},
        {"\x1b[1;5", ""},
    });
}

TEST(InputDecoder, BrokenUtf8IsDropped) {
    check_cases({
        {"\xff", ""},
        {"a\xff" "b", "a b"},
        {"\xc0\xaf", ""},          // an overlong '/'
        {"\xed\xa0\x80", ""},      // a surrogate
        {"\xf4\x90\x80\x80", ""},  // past U+10FFFF
        {"\xc2\x85", ""},          // a C1 control
        {"\xe2\x82", ""},          // cut short
        {"\xe2\x82" "a", "a"},
        {"\x80\xbf" "1", "1"},
    });
}

TEST(InputDecoder, BracketedPasteIsDataNeverKeys) {
    check_cases({
        {"\x1b[200~!@#\x1b[201~", "paste[!@#]"},
        {"\x1b[200~\x1b[201~", "paste[]"},
        {"a\x1b[200~Alt\x1b" "1 and \x1b[15~\x1b[201~b", "a paste[Alt1 and [15~] b"},
        {"\x1b[200~line\r\nnext\rlast\n\tend\x1b[201~", "paste[line\nnext\nlast\n\tend]"},
        {"\x1b[200~\x01\x03\x7f\xc2\x85\xff" "ok\x1b[201~", "paste[ok]"},
        {"\x1b[200~\x1b[200~x\x1b[20\x1b[201~", "paste[[200~x[20]"},
        {"\x1b[200~\xc3\xa9\x1b[201~", "paste[\xc3\xa9]"},
        {"\x1b[200~abc", "paste[abc]"},  // never ended: ends at its idle bound
    });
}

TEST(InputDecoder, OversizePasteIsCutAndItsRestDropped) {
    const std::string big(InputDecoder::kMaxPasteBytes + 5000, '!');
    const std::string data = "\x1b[200~" + big + "\x1b[201~" + "q";
    for (std::size_t chunk : {std::size_t{1000}, std::size_t{4096}, data.size()}) {
        InputDecoder d;
        std::vector<InputEvent> events;
        for (std::size_t i = 0; i < data.size(); i += chunk) {
            auto got = d.feed(std::string_view(data).substr(i, chunk), t0);
            events.insert(events.end(), got.begin(), got.end());
            EXPECT_LE(d.pending_bytes(), 8u);
        }
        ASSERT_EQ(events.size(), 2u) << chunk;
        const auto& paste = std::get<PasteEvent>(events[0]);
        EXPECT_EQ(paste.text, std::string(InputDecoder::kMaxPasteBytes, '!'));
        EXPECT_TRUE(paste.truncated);
        EXPECT_EQ(describe({events[1]}), "q");
    }
}

// One step of a timing case: bytes arriving, or the caller's timer running out, `at` after the start.
struct Step {
    std::chrono::milliseconds at;
    std::string bytes;
    bool expire = false;
};

std::string run_steps(const std::vector<Step>& steps, std::chrono::milliseconds esc_timeout = 25ms) {
    InputDecoder d(esc_timeout);
    std::vector<InputEvent> events;
    for (const auto& s : steps) {
        auto got = s.expire ? d.expire(t0 + s.at) : d.feed(s.bytes, t0 + s.at);
        events.insert(events.end(), got.begin(), got.end());
    }
    return describe(events);
}

Step at(int ms, std::string bytes) { return Step{std::chrono::milliseconds(ms), std::move(bytes)}; }
Step expire_at(int ms) { return Step{std::chrono::milliseconds(ms), "", true}; }

TEST(InputDecoder, EscThenAKeyIsAltOnlyWithinTheTimeout) {
    struct TimingCase {
        std::string name;
        std::vector<Step> steps;
        std::string events;
    };
    const std::vector<TimingCase> cases{
        {"one read", {at(0, "\x1b" "1")}, "Alt+1"},
        {"next read in time", {at(0, "\x1b"), at(10, "1")}, "Alt+1"},
        {"next read late, timer not yet run", {at(0, "\x1b"), at(30, "1")}, "Esc 1"},
        {"next read at the deadline", {at(0, "\x1b"), at(25, "1")}, "Esc 1"},
        {"timer early", {at(0, "\x1b"), expire_at(24), at(24, "1")}, "Alt+1"},
        {"timer at the deadline", {at(0, "\x1b"), expire_at(25), at(26, "1")}, "Esc 1"},
        {"lone Esc", {at(0, "\x1b"), expire_at(25)}, "Esc"},
        {"Esc then a paste", {at(0, "\x1b"), at(5, "\x1b[200~1\x1b[201~")}, "Esc paste[1]"},
        {"split sequence in time", {at(0, "\x1b"), at(10, "[1;"), at(20, "5A")}, "Ctrl+Up"},
        {"sequence come apart in time", {at(0, "\x1b"), at(10, "["), expire_at(500), at(600, "A"), at(601, "b")},
         "b"},
        {"Alt+Shift+O then a key", {at(0, "\x1bO"), at(300, "x"), at(301, "\x1bOx")}, "8"},
        {"Alt+[ then keys", {at(0, "\x1b["), at(300, "15~"), at(400, "1")}, "1"},
        {"late end of a sequence, then a key in the same read", {at(0, "\x1b[1;5"), at(100, "A!")}, "!"},
        {"late paste start still a paste", {at(0, "\x1b[20"), at(100, "0~!@\x1b[201~")}, "paste[!@]"},
        {"truncated sequence: later digits are no keys", {at(0, "\x1b["), expire_at(1000), at(1000, "1"),
                                                          at(2000, "x"), at(2001, "1")}, "1"},
        {"'[' after the timeout is a key", {at(0, "\x1b"), at(40, "[")}, "Esc ["},
        {"split character in time", {at(0, "\xc3"), at(10, "\xa9")}, "\xc3\xa9"},
        {"split character late", {at(0, "\xc3"), expire_at(25), at(30, "\xa9" "a")}, "a"},
        {"Alt with a split character", {at(0, "\x1b\xc3"), at(10, "\xa9")}, "Alt+\xc3\xa9"},
        {"a key after a late one", {at(0, "\x1b"), at(30, "1\x1b"), at(40, "2")}, "Esc 1 Alt+2"},
        {"paste ends at its idle bound", {at(0, "\x1b[200~ab"), expire_at(1999), at(1999, "c"),
                                          expire_at(3998), expire_at(3999), at(4000, "!")}, "paste[abc] !"},
        {"paste cut at its end marker's beginning", {at(0, "\x1b[200~ab\x1b[20"), expire_at(2000)}, "paste[ab[20]"},
    };
    for (const auto& c : cases) EXPECT_EQ(run_steps(c.steps), c.events) << c.name;

    // The timeout is the caller's: a longer one joins what a shorter one keeps apart.
    EXPECT_EQ(run_steps({at(0, "\x1b"), at(60, "1")}, 100ms), "Alt+1");
    EXPECT_EQ(run_steps({at(0, "\x1b"), at(60, "1")}, 50ms), "Esc 1");
}

TEST(InputDecoder, DeadlineTellsWhenToComeBack) {
    InputDecoder d(25ms);
    EXPECT_EQ(d.deadline(), std::nullopt);
    d.feed("\x1b", t0);
    EXPECT_EQ(d.deadline(), t0 + 25ms);
    d.feed("", t0 + 10ms);  // an empty read changes nothing
    EXPECT_EQ(d.deadline(), t0 + 25ms);
    d.feed("\xc3", t0 + 10ms);  // Alt with a character still split: the ESC's deadline holds
    EXPECT_EQ(d.deadline(), t0 + 25ms);
    d.feed("\xa9", t0 + 12ms);
    EXPECT_EQ(d.deadline(), std::nullopt);
    d.feed("\x1b[1;", t0 + 20ms);  // a sequence waits for its end without a deadline
    EXPECT_EQ(d.deadline(), std::nullopt);
    d.feed("5A\x1b[200~", t0 + 30ms);
    EXPECT_EQ(d.deadline(), t0 + 30ms + InputDecoder::kPasteIdleTimeout);
    d.feed("x", t0 + 40ms);
    EXPECT_EQ(d.deadline(), t0 + 40ms + InputDecoder::kPasteIdleTimeout);
    d.feed("\x1b[201~", t0 + 50ms);
    EXPECT_EQ(d.deadline(), std::nullopt);
}

TEST(InputDecoder, ReportsTheKeyboardProtocolAnswers) {
    InputDecoder d;
    EXPECT_EQ(d.keyboard_flags(), std::nullopt);
    EXPECT_FALSE(d.device_attributes_seen());
    EXPECT_EQ(describe(d.feed("\x1b[?15u", t0)), "");
    EXPECT_EQ(d.keyboard_flags(), 15u);
    EXPECT_EQ(describe(d.feed("\x1b[?62;22c" "a", t0)), "a");
    EXPECT_TRUE(d.device_attributes_seen());

    InputDecoder plain;
    plain.feed("\x1b[?1;2c", t0);
    EXPECT_TRUE(plain.device_attributes_seen());
    EXPECT_EQ(plain.keyboard_flags(), std::nullopt);
}

// Random bytes, weighted towards the pieces of escape sequences and pastes: the decoder never fails,
// holds little between reads, and gives only well-formed events.
TEST(InputDecoder, RandomInputGivesWellFormedEventsAndBoundedState) {
    const std::vector<std::string> pieces{"\x1b", "[", "O", "1", "2", "5", ";", ":", "~", "u", "A", "Z", "?",
                                          "\x1b[200~", "\x1b[201~", "\x1b[20", "\r", "\x7f", "\xc3", "\xa9",
                                          "\xff", "\xe2\x82", "a", "!", "M", " ", "\x03", "27;5;"};
    std::mt19937 rng(20270101);
    InputDecoder d;
    auto now = t0;
    std::size_t keys = 0, pastes = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string chunk;
        const int n = static_cast<int>(rng() % 12);
        for (int i = 0; i < n; ++i) {
            if (rng() % 4 == 0) chunk += static_cast<char>(rng() % 256);
            else chunk += pieces[rng() % pieces.size()];
        }
        now += std::chrono::milliseconds(rng() % 40);
        auto events = rng() % 5 == 0 ? d.expire(now) : d.feed(chunk, now);
        for (const auto& e : events) {
            if (const auto* k = std::get_if<KeyEvent>(&e)) {
                ++keys;
                if (k->key.code == KeyCode::Char) {
                    EXPECT_TRUE(detail::is_printable(k->key.ch)) << static_cast<std::uint32_t>(k->key.ch);
                } else {
                    EXPECT_EQ(static_cast<std::uint32_t>(k->key.ch), 0u);
                }
                EXPECT_FALSE(key_name(k->key).empty());
            } else {
                ++pastes;
                const auto& p = std::get<PasteEvent>(e);
                EXPECT_TRUE(is_valid_utf8(p.text));
                EXPECT_LE(p.text.size(), InputDecoder::kMaxPasteBytes);
                for (const char c : p.text)
                    EXPECT_TRUE((static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) || c == '\n' || c == '\t');
            }
        }
        ASSERT_LE(d.pending_bytes(), InputDecoder::kMaxSequenceBytes + 8) << round;
        if (const auto dl = d.deadline()) {
            ASSERT_LE(*dl, now + InputDecoder::kPasteIdleTimeout);
        }
    }
    // The mix reached both kinds of event.
    EXPECT_GT(keys, 1000u);
    EXPECT_GT(pastes, 10u);
}

// The same random bytes arriving at one moment mean the same whatever the reads they come in.
TEST(InputDecoder, RandomInputMeansTheSameHoweverItIsSplit) {
    const std::vector<std::string> pieces{"\x1b", "[", "O", "1", "3", ";", ":", "~", "u", "A", "P", "?", "M",
                                          "\x1b[200~", "\x1b[201~", "\x1b[20", "\xc3", "\xa9", "\xe2\x82",
                                          "\xff", "x", "!", "\r", "\x7f", "27;5;", std::string(70, '2')};
    std::mt19937 rng(424242);
    for (int round = 0; round < 300; ++round) {
        std::string input;
        const int n = 1 + static_cast<int>(rng() % 40);
        for (int i = 0; i < n; ++i) input += pieces[rng() % pieces.size()];
        const std::string whole = decode_all({input});
        std::vector<std::string_view> reads;
        for (std::size_t at = 0; at < input.size();) {
            const std::size_t len = 1 + rng() % 7;
            reads.push_back(std::string_view(input).substr(at, len));
            at += len;
        }
        ASSERT_EQ(decode_all(reads), whole) << testing::PrintToString(input);
    }
}

}  // namespace
}  // namespace kestrix::tui
