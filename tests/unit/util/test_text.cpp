/*
 * Pins the exact output of the text helpers: escaping of control characters for a single line and
 * for several lines, the suggestion of a near name for a mistyped word, and the quoted debug form
 * of strings, numbers, optionals, lists and maps. The table tests run every row in a loop and
 * stream the input into the failure text, so a broken row names itself.
 */
#include "core/util/text.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrix {
namespace {

TEST(Text, ControlCharactersAreEscapedAndEverythingElseKept) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain text, caf\xc3\xa9 \xe2\x82\xac", "plain text, caf\xc3\xa9 \xe2\x82\xac"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {"line\r\nnext\ttab", "line\\x0d\\x0anext\\x09tab"},
        {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
        {"\xc2\x9b" "31m C1 CSI, \xc2\x85 NEL, \xc2\xa0 NBSP", "\\u009b31m C1 CSI, \\u0085 NEL, \xc2\xa0 NBSP"},
        {"\xff\xfe invalid \xc2", "\xff\xfe invalid \xc2"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_control(c.in), c.out) << c.in;
}

TEST(Text, LinesKeepTheirBreaksAndEscapeTheRest) {
    // A break is the \n alone: the \r in front of it is still escaped, to \x0d.
    EXPECT_EQ(escape_control_lines("a\x1b[2J\r\nb\x07\n\nno end\t"), "a\\x1b[2J\\x0d\nb\\x07\n\nno end\\x09");
    EXPECT_EQ(escape_control_lines(""), "");
}

TEST(Text, NearestNameIsAPlausibleSlipOrNothing) {
    const std::vector<std::string_view> names = {"status", "positions", "orders", "order-history", "session", "locate"};
    const std::pair<const char*, std::optional<std::string_view>> cases[] = {
        {"stauts", "status"},        // neighbours swapped
        {"statu", "status"},         // one left out
        {"positons", "positions"},   // one left out
        {"order", "orders"},         // the nearer of two
        {"sesion", "session"},
        {"s", std::nullopt},         // too short to be a slip of anything
        {"banana", std::nullopt},    // nothing near
        {"", std::nullopt},
        {"locatexyz", std::nullopt}, // three away from a six-letter word
    };
    for (const auto& [word, expected] : cases) EXPECT_EQ(nearest_name(word, names), expected) << word;
}

TEST(DebugForm, TextsAreQuotedWithControlsEscaped) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"P1", R"("P1")"},
        {"q\"x\\y", R"("q\"x\\y")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        {std::string("\x1b[2J\0\x7f", 6), R"("\u{1b}[2J\u{0}\u{7f}")"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
    };
    for (const auto& c : cases) EXPECT_EQ(debug_form(c.in), c.out) << c.in;
}

TEST(DebugForm, NumbersOptionalsListsAndMaps) {
    // A whole double keeps its ".0", but the exponent form, as in 1e16, gets none.
    EXPECT_EQ(debug_form(100.0), "100.0");
    EXPECT_EQ(debug_form(0.25), "0.25");
    EXPECT_EQ(debug_form(1e16), "1e16");
    EXPECT_EQ(debug_form(-1.5e-7), "-1.5e-7");
    EXPECT_EQ(debug_form(std::optional<double>{}), "None");
    EXPECT_EQ(debug_form(std::optional<double>{2.0}), "Some(2.0)");
    EXPECT_EQ(debug_form(std::optional<std::string>{"x\"y"}), R"(Some("x\"y"))");
    EXPECT_EQ(debug_form(std::vector<std::string>{}), "[]");
    EXPECT_EQ(debug_form(std::vector<std::string>{"a", "b\n"}), R"(["a", "b\n"])");
    std::map<std::string, std::map<std::string, std::string>> routes{{"STOCK", {{"route", "R1"}}}};
    EXPECT_EQ(debug_form(routes), R"({"STOCK": {"route": "R1"}})");
    EXPECT_EQ(debug_form(std::optional<std::map<std::string, std::string>>{}), "None");
}

}  // namespace
}  // namespace kestrix
