// Text made safe for the screen, number forms and theme names.
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "tui/screen/text.hpp"
#include "tui/screen/theme.hpp"

namespace kestrix::tui {
namespace {

// Bytes that are not valid UTF-8 turn into one '?' per byte, so the three bytes of the surrogate
// give three. A valid character that must not reach the screen gives a single '?', as the three
// bytes of U+200B do.
TEST(ScreenText, ControlsEscapesAndInvalidUtf8BecomeQuestionMarks) {
    // setlocale acts on the whole process, so tests that run after this one see the same locale.
    std::setlocale(LC_ALL, "C.UTF-8");
    struct Case {
        std::string in;
        std::wstring out;
    };
    const std::vector<Case> cases = {
        {"AAPL", L"AAPL"},
        {"\x1b[31mred", L"?[31mred"},
        {"a\tb\r\nc\x7f", L"a?b??c?"},
        {"\xc2\x9b" "2J", L"?2J"},        // U+009B, the 8-bit CSI, as UTF-8
        {"\x9b" "2J", L"?2J"},            // a lone continuation byte
        {"\xc0\xaf", L"??"},              // overlong '/'
        {"\xed\xa0\x80", L"???"},         // a surrogate
        {"caf\xc3\xa9", L"caf\u00e9"},    // é is kept
        {"\xe4\xb8\xad", L"\u4e2d"},      // a wide character is kept
        {"\xe2\x80\x8b", L"?"},           // a zero-width space would break the columns
        {"\xe2\x80\xae" "evil", L"?evil"},  // right-to-left override
        {"cut\xe2\x82", L"cut??"},        // a sequence cut short
    };
    for (const Case& c : cases) EXPECT_EQ(screen_text(c.in), c.out) << c.in;
    // The ideograph takes two columns and the 'A' one, so two characters measure 3.
    EXPECT_EQ(text_width(L"\u4e2dA"), 3);
}

TEST(ScreenText, NumbersInATradersForms) {
    struct Case {
        std::string got;
        std::string want;
    };
    // Prices under 1 in size get four decimals, others two. format_change picks its decimals from
    // the second argument: -0.0123 against 0.5123 keeps four, while -0.001 against 189.36 rounds
    // to "0.00" and loses its sign. Percentages come in as percent, not as fractions (0.1958 is
    // "+0.20%"), and ages as milliseconds, with a negative age shown as "0.0s".
    const std::vector<Case> cases = {
        {format_price(189.356), "189.36"}, {format_price(1.0), "1.00"}, {format_price(0.51234), "0.5123"},
        {format_price(std::nullopt), "-"}, {format_price(-0.25), "-0.2500"},
        {format_size(100), "100"}, {format_size(0.5), "0.5"}, {format_size(12'500), "12.5K"},
        {format_size(1'250'000), "1.25M"}, {format_size(12'500, false), "12500"}, {format_size(-20), "-20"},
        {format_money(25'000), "25,000.00"}, {format_money(1'234'567.891), "1,234,567.89"},
        {format_money(-12.5, true), "-12.50"}, {format_money(136, true), "+136.00"},
        {format_money(0.001, true), "0.00"}, {format_money(-0.001, true), "0.00"}, {format_money(999.999), "1,000.00"},
        {format_change(0.3700000000000045, 189.36), "+0.37"}, {format_change(-1.5, 189.36), "-1.50"},
        {format_change(-0.0123, 0.5123), "-0.0123"}, {format_change(-0.001, 189.36), "0.00"},
        {format_change(2.5, std::nullopt), "+2.50"}, {format_change(std::nullopt, 189.36), "-"},
        {format_percent(0.1958), "+0.20%"}, {format_percent(-0.001), "0.00%"}, {format_percent(std::nullopt), "-"},
        {format_age(150), "0.1s"}, {format_age(12'000), "12s"}, {format_age(240'000), "4m"},
        {format_age(7'200'000), "2h"}, {format_age(std::nullopt), "-"}, {format_age(-5), "0.0s"},
    };
    // The calls ran while the table was being built, so a failure shows the two strings but not
    // the input number.
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ScreenTheme, NamesNoColourAndColourlessTerminals) {
    EXPECT_EQ(parse_theme(std::nullopt).value(), Theme::Dark);
    EXPECT_EQ(parse_theme("light").value(), Theme::Light);
    EXPECT_EQ(parse_theme("mono").value(), Theme::Mono);
    const auto unknown = parse_theme("solarized");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(), "config error: unknown theme \"solarized\" (known: dark, light, mono)");
    // Either reason is enough for Mono: the second argument being true, or the third being false.
    // The requested theme survives when neither holds.
    EXPECT_EQ(effective_theme(Theme::Light, true, true), Theme::Mono);
    EXPECT_EQ(effective_theme(Theme::Dark, false, false), Theme::Mono);
    EXPECT_EQ(effective_theme(Theme::Light, false, true), Theme::Light);
    ::setenv("NO_COLOR", "", 1);
    EXPECT_TRUE(no_color_requested()) << "set, even empty, means no colour";
    ::unsetenv("NO_COLOR");
    // The variable stays unset for the tests that follow in this process, whatever it held before.
    EXPECT_FALSE(no_color_requested());
}

}  // namespace
}  // namespace kestrix::tui
