// The document written by the credential migration: exact layout, and that it reads back to the same
// Config through the reader.

#include "core/config/toml_writer.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kestrix {
namespace {

// Checks the TOML text produced for a Config, first as exact strings and then by parsing it again
// and comparing the values. The exact comparisons fix the order of tables and keys, the number
// format and the escaping; the round trips show that awkward values survive the reader. In this
// first test the four credential fields are filled although the expected text has none of them, so
// a writer that let one through would fail. The second hotkey has no quantity, and its line is
// left out rather than written with a placeholder.
TEST(TomlWriter, FullConfigInFixedOrder) {
    Config c;
    c.broker.broker_type = BrokerType::Ibkr;
    c.broker.base_url = "https://trade.example/x";
    c.broker.gateway_address = "127.0.0.1:4002";
    c.broker.client_id = -7;
    c.broker.username = "never-written-user";
    c.broker.password = "never-written-pass";
    c.broker.runtime_username = "never-written-ru";
    c.broker.runtime_password = "never-written-rp";
    c.account.id = "U1";
    c.account.allow_live = true;
    c.tui.refresh_ms = 250;
    c.tui.debug_log = "/tmp/t.log";
    c.hotkeys = {{"F1", "limit_buy", 3.0, -0.25}, {"F2", "cancel_all", std::nullopt, 1e-7}};
    c.theme = "dark";
    EXPECT_EQ(write_config_toml(c),
              "theme = \"dark\"\n"
              "\n"
              "[broker]\n"
              "broker_type = \"ibkr\"\n"
              "base_url = \"https://trade.example/x\"\n"
              "gateway_address = \"127.0.0.1:4002\"\n"
              "client_id = -7\n"
              "\n"
              "[account]\n"
              "id = \"U1\"\n"
              "allow_live = true\n"
              "\n"
              "[tui]\n"
              "refresh_ms = 250\n"
              "debug_log = \"/tmp/t.log\"\n"
              "\n"
              "[[hotkeys]]\n"
              "key = \"F1\"\n"
              "action = \"limit_buy\"\n"
              "quantity = 3.0\n"
              "price_offset = -0.25\n"
              "\n"
              "[[hotkeys]]\n"
              "key = \"F2\"\n"
              "action = \"cancel_all\"\n"
              "price_offset = 1e-07\n");
}

// A Config that was never given hotkeys holds the built-in ones, and they are written out in full.
// Unset optional fields such as the account id get no line.
TEST(TomlWriter, DefaultsAndBuiltInHotkeys) {
    Config c;
    c.broker.base_url = "u";
    EXPECT_EQ(write_config_toml(c),
              "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"u\"\n\n"
              "[account]\nallow_live = false\n\n"
              "[tui]\nrefresh_ms = 100\n\n"
              "[[hotkeys]]\nkey = \"Shift+!\"\naction = \"limit_buy\"\nquantity = 1.0\n\n"
              "[[hotkeys]]\nkey = \"Shift+@\"\naction = \"limit_buy\"\nquantity = 2.0\n\n"
              "[[hotkeys]]\nkey = \"Alt+1\"\naction = \"limit_sell\"\nquantity = 1.0\nprice_offset = 0.05\n\n"
              "[[hotkeys]]\nkey = \"Alt+2\"\naction = \"limit_sell\"\nquantity = 2.0\nprice_offset = 0.05\n\n"
              "[[hotkeys]]\nkey = \"Shift+C\"\naction = \"close_half\"\n\n"
              "[[hotkeys]]\nkey = \"Shift+X\"\naction = \"close_position\"\n");
}

TEST(TomlWriter, FloatsInShortestFormThatReadBack) {
    struct Case {
        double value;
        const char* text;
    };
    // Whole numbers keep a ".0", since TOML would read a bare 1 as an integer. The sum 0.1 + 0.2
    // needs 17 significant digits to read back exactly, while 0.05 needs just one.
    const Case cases[] = {
        {1.0, "1.0"},     {0.05, "0.05"},   {-2.0, "-2.0"},  {0.1 + 0.2, "0.30000000000000004"},
        {1e21, "1e+21"},  {1e-7, "1e-07"},  {-0.0, "-0.0"},  {123456789.0, "123456789.0"},
        {std::numeric_limits<double>::infinity(), "inf"},    {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toml_float(c.value), c.text);
        // The reader takes it back as the same float.
        auto parsed = Config::parse(std::string("[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"k\"\naction = \"a\"\n"
                                                "quantity = ") + c.text + "\n",
                                    "t");
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().to_string();
        // The document has one hotkey with a quantity, so element 0 exists once the parse has
        // succeeded.
        const double back = *parsed->hotkeys.at(0).quantity;
        // NaN compares unequal even to itself, so it needs its own check.
        if (std::isnan(c.value)) EXPECT_TRUE(std::isnan(back));
        else EXPECT_EQ(back, c.value) << c.text;
        // -0.0 == 0.0 holds, so a lost minus sign would show up only here.
        EXPECT_EQ(std::signbit(back), std::signbit(c.value)) << c.text;
    }
}

TEST(TomlWriter, StringsAreEscaped) {
    EXPECT_EQ(toml_string("plain"), "\"plain\"");
    // Quote and backslash each gain a backslash: a"b\c becomes a\"b\\c between the quotes.
    EXPECT_EQ(toml_string("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(toml_string("t\tn\nr\rb\bf\f"), "\"t\\tn\\nr\\rb\\bf\\f\"");
    EXPECT_EQ(toml_string(std::string("\x01\x1f\x7f", 3)), "\"\\u0001\\u001F\\u007F\"");
    // The length 5 covers n, u, l, the NUL and x; without it the string would stop after "nul".
    EXPECT_EQ(toml_string(std::string("nul\0x", 5)), "\"nul\\u0000x\"");
    // Valid UTF-8 beyond ASCII is copied as it is, not escaped.
    EXPECT_EQ(toml_string("caf\xc3\xa9 \xe2\x9c\x93"), "\"caf\xc3\xa9 \xe2\x9c\x93\"");
}

// Neither Config sets a username or password: the writer omits them, so the final comparison could
// not hold if they were set.
TEST(TomlWriter, WrittenDocumentReadsBackToTheSameConfig) {
    Config awkward;
    // Holds a quote, a backslash, a newline and a # that must not start a comment when read back.
    awkward.broker.base_url = "https://x.example/?a=\"1\"&b=\\2\n#not a comment";
    awkward.broker.gateway_address = std::string("h\0st:1", 6);
    awkward.broker.client_id = 2147483647;
    awkward.account.id = "\xe5\xb8\xb3\xe6\x88\xb7 'quoted' \x7f";
    // The largest signed 64-bit value, which is also the top of the integer range TOML requires
    // readers to handle.
    awkward.tui.refresh_ms = 9223372036854775807ull;
    awkward.tui.debug_log = "C:\\logs\\tui.log";
    // The smallest 32-bit int, written as a subtraction because 2147483648 by itself does not fit
    // an int.
    awkward.tui.client_id = -2147483647 - 1;
    awkward.tui.esc_timeout_ms = 0;
    awkward.tui.max_order_quantity = 0.5;
    awkward.tui.max_order_value = 1e300;
    awkward.tui.max_price_deviation = 2.5;
    awkward.tui.max_quote_age_ms = 9223372036854775807ull;
    awkward.tui.debounce_ms = 150;
    awkward.session.idle_minutes = 2147483647;
    awkward.session.client_id = -5;
    awkward.hotkeys = {};  // stays empty, does not turn into the built-ins
    // Unescaped, the quote would end the string early and leave the rest of the line as broken
    // syntax.
    awkward.theme = "]] [broker] = \"";

    Config plain;
    plain.broker.base_url = "u";
    // Covers extreme exponents in both directions, a key and an action made of quote characters,
    // and a missing price offset that must come back as missing.
    plain.hotkeys = {{"Ctrl+=", "x", 1e300, -1e-300}, {"'", "\"", 0.1, std::nullopt}};

    for (const Config& c : {awkward, plain}) {
        const std::string text = write_config_toml(c);
        auto back = Config::parse(text, "written");
        ASSERT_TRUE(back) << back.error().to_string() << "\n" << text;
        EXPECT_EQ(*back, c) << text;
    }
}

}  // namespace
}  // namespace kestrix
