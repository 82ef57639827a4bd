#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cli/format.hpp"
#include "core/domain/types.hpp"

namespace kestrix::cli {
namespace {

// Each value must print in full decimal notation with just enough digits to read back: 1e21
// becomes a 1 and 21 zeros, while 0.30000000000000004 keeps its 17 digits because 0.3 is another
// double.
TEST(CliFormat, ShortestNumberHasNoExponentAndNoTrailingZeros) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {1.0, "1"},
        {100.0, "100"},
        {0.01, "0.01"},
        {0.1, "0.1"},
        {2.5, "2.5"},
        {-0.25, "-0.25"},
        {0.30000000000000004, "0.30000000000000004"},
        {1e21, "1000000000000000000000"},
        {1e-7, "0.0000001"},
        {123456789.125, "123456789.125"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(shortest_number(c.value), c.text) << c.text;
    // Reads back as the same value, also at the extremes.
    for (double v : {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(), 1.0 / 3.0}) {
        std::string text = shortest_number(v);
        EXPECT_EQ(text.find('e'), std::string::npos);
        // Exact equality is intended: a lost digit would give a neighbouring double.
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    }
}

TEST(CliFormat, AccountTypeWordIsPaperOnlyWhenTheBrokerSaysSo) {
    Account a;
    // paperMoney is still unset here, and unset counts as live.
    EXPECT_EQ(account_type_word(a), "Live");
    a.paperMoney = false;
    EXPECT_EQ(account_type_word(a), "Live");
    a.paperMoney = true;
    EXPECT_EQ(account_type_word(a), "Paper");
}

TEST(CliFormat, UnknownTextAndSeparator) {
    EXPECT_EQ(or_unknown(std::nullopt), "?");
    // A text that is present but empty stays empty; only nullopt becomes a question mark.
    EXPECT_EQ(or_unknown(std::string("")), "");
    EXPECT_EQ(separator(3), "---\n");
}

}  // namespace
}  // namespace kestrix::cli
