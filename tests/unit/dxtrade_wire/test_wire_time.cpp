// The decoder's direct time formatting gives exactly the text of epoch_ms_to_iso.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "core/dxtrade/wire_time.hpp"
#include "core/time.hpp"

namespace kestrix::dxtrade {
namespace {

// Requires both formatters to give identical text, first at chosen edges such as the turn of a
// second or day, leap days and the int64 limits, then at 20,000 seeded random instants.
TEST(IsoTimeText, MatchesEpochMsToIso) {
    const std::int64_t fixed[] = {
        0, 999, 1000, -1, -1000, -1001, 86'399'999, 86'400'000, 951'782'400'000 /* 2000-02-29 */,
        4'107'542'399'999 /* 2100-02-28T23:59:59.999 */, 4'107'542'400'000, 1'709'649'000'000,
        253'402'300'799'999 /* 9999-12-31T23:59:59.999 */, 253'402'300'800'000, -62'167'219'200'001,
        INT64_MAX, INT64_MIN,
    };
    for (auto ms : fixed) EXPECT_EQ(iso_time_text(ms), epoch_ms_to_iso(ms)) << ms;

    std::mt19937_64 rng(7);
    // The bounds lie about 12,700 years either side of 1970, beyond four-digit years.
    std::uniform_int_distribution<std::int64_t> instants(-400'000'000'000'000, 400'000'000'000'000);
    for (int i = 0; i < 20'000; ++i) {
        const auto ms = instants(rng);
        ASSERT_EQ(iso_time_text(ms), epoch_ms_to_iso(ms)) << ms;
    }
}

}  // namespace
}  // namespace kestrix::dxtrade
