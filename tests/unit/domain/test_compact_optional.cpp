// The compact optionals of the order records: they must behave as the std::optional they stand for.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/util/compact_optional.hpp"

namespace kestrix {
namespace {

// The lengths 14 to 17 crowd around the inline limit, 300 lies far beyond it, and 0 checks that an
// empty text is still present.
TEST(OptionalText, KeepsEveryLengthAcrossTheInlineLimitThroughCopiesAndMoves) {
    for (std::size_t n : {0u, 1u, 14u, 15u, 16u, 17u, 300u}) {
        std::string text(n, 'x');
        for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + i % 26);
        // With n = 14 the text begins 'a', NUL, 'c', so a length found by searching for the
        // terminator would give 1 and fail the comparisons.
        if (n > 2) text[1] = '\0';  // any byte, an embedded NUL included
        OptionalText value = text;
        ASSERT_TRUE(value.has_value()) << n;
        EXPECT_EQ(*value, text) << n;
        EXPECT_EQ(value->size(), n);

        OptionalText copy = value;
        EXPECT_EQ(copy, value);
        // A std::optional stays engaged after being moved from; this type becomes absent instead,
        // so code must not rely on has_value() surviving a move.
        OptionalText moved = std::move(copy);
        EXPECT_EQ(*moved, text);
        EXPECT_FALSE(copy.has_value());  // a moved-from text is absent

        // Assignments between long and short, present and absent texts free and keep what they should.
        OptionalText other = std::string(40, 'z');
        // The target holds 40 characters here, so n = 0 replaces a long text with a short one and
        // n = 300 a long one with a longer one.
        other = value;
        EXPECT_EQ(*other, text);
        other = "short";
        EXPECT_EQ(other, "short");
        other = std::nullopt;
        EXPECT_FALSE(other);
        other = moved;
        // An assignment that released its own text before copying would lose it here.
        other = other;  // self-assignment
        EXPECT_EQ(*other, text);

        const std::optional<std::string> standard = value;
        EXPECT_EQ(standard, text);
        EXPECT_EQ(OptionalText(standard), value);
    }
}

TEST(OptionalText, AbsentIsNotEmptyAndComparesAsStdOptional) {
    const OptionalText absent;
    const OptionalText empty = "";
    EXPECT_FALSE(absent.has_value());
    EXPECT_TRUE(empty.has_value());
    EXPECT_NE(absent, empty);
    EXPECT_EQ(absent, std::nullopt);
    EXPECT_NE(absent, "");
    EXPECT_EQ(empty, std::string());
    EXPECT_EQ(absent, std::optional<std::string>());
    EXPECT_NE(empty, std::optional<std::string>());
    EXPECT_EQ(absent.value_or("fallback"), "fallback");
    EXPECT_EQ(empty.value_or("fallback"), "");
    EXPECT_THROW((void)absent.value(), std::bad_optional_access);
    EXPECT_EQ(OptionalText(std::optional<std::string>()), absent);

    OptionalText value = std::string(20, 'q');
    value.reset();
    EXPECT_FALSE(value);
    value.emplace("again");
    EXPECT_EQ(value, "again");
    for (std::size_t n : {10u, 40u}) {  // from a view of its own text, inline and on the heap
        value = std::string(n, 'r');
        // The argument points into the storage being replaced, so emplace must finish reading it
        // before that storage is freed.
        value.emplace((*value).substr(1));
        EXPECT_EQ(value, std::string(n - 1, 'r'));
    }
}

// NaN marks absence, so a NaN that is stored cannot be told from a missing number.
TEST(OptionalNumber, NanIsAbsentAndEveryOtherValueIsKept) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    for (double v : {0.0, -0.0, 1.5, -1e300, 5e-324, inf, -inf}) {
        const OptionalNumber n = v;
        ASSERT_TRUE(n.has_value()) << v;
        // -0.0 == 0.0 holds, so the sign needs a check of its own.
        EXPECT_EQ(std::signbit(*n), std::signbit(v));
        EXPECT_EQ(*n, v);
        EXPECT_EQ(n, std::optional<double>(v));
    }
    EXPECT_FALSE(OptionalNumber(std::nan("")).has_value());
    EXPECT_FALSE(OptionalNumber(std::optional<double>()).has_value());
    // NaN never equals itself, so comparing the raw doubles would make two absent values unequal;
    // equality has to look at absence first.
    EXPECT_EQ(OptionalNumber(), OptionalNumber(std::nan("")));
    EXPECT_NE(OptionalNumber(), 0.0);
    EXPECT_EQ(OptionalNumber().value_or(7.0), 7.0);
    EXPECT_THROW((void)OptionalNumber().value(), std::bad_optional_access);
    const std::optional<double> standard = OptionalNumber(2.5);
    EXPECT_EQ(standard, 2.5);
    EXPECT_EQ(std::optional<double>(OptionalNumber()), std::nullopt);
}

}  // namespace
}  // namespace kestrix
