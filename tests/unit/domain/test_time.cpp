/*
 * Checks the time helpers: writing epoch milliseconds as UTC, New York or local text, parsing
 * year-month-day dates, and finding the first and last millisecond of a New York day. Small tables
 * pin single edge cases, while the sweeps compare thousands of instants and days with the date
 * library through the reference functions. Those functions do not call the helpers under test. An
 * instant or day that cannot be expressed is expected as an empty string or empty optional, and a
 * failed parse as a reason text.
 */
#include "core/util/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

namespace kestrix {
namespace {

TEST(EpochMsToIso, Table) {
    struct Case { std::int64_t ms; const char* text; };
    // Milliseconds are dropped by rounding down, not towards zero: -1 belongs to the last second
    // of 1969, and -1001 to the second before that. The last millisecond of the year 9999 still
    // has a text, the next one gives an empty string.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {999, "1970-01-01T00:00:00Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {-1000, "1969-12-31T23:59:59Z"},
        {-1001, "1969-12-31T23:59:58Z"},
        {1709649000000, "2024-03-05T14:30:00Z"},
        {253402300799999, "9999-12-31T23:59:59Z"},
        {253402300800000, ""},
        {std::numeric_limits<std::int64_t>::max(), ""},
        {std::numeric_limits<std::int64_t>::min(), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(epoch_ms_to_iso(c.ms), c.text) << c.ms;
}

// The texts as the date library writes them, for the instants of the years -9999..9999.
std::string reference_iso(std::int64_t ms) {
    using namespace std::chrono;
    const auto lo = duration_cast<milliseconds>(date::sys_days{date::year{-9999} / 1 / 1}.time_since_epoch()).count();
    const auto hi = duration_cast<milliseconds>(date::sys_days{date::year{10000} / 1 / 1}.time_since_epoch()).count();
    // The range is half-open: the first instant of the year 10000 is already outside.
    if (ms < lo || ms >= hi) return {};
    // floor rounds down before 1970 too, where a plain cast would round towards zero. It also
    // drops the fraction, which the library would otherwise print with %S.
    return date::format("%Y-%m-%dT%H:%M:%SZ", date::floor<seconds>(date::sys_time<milliseconds>{milliseconds{ms}}));
}

// Derives the second format from the first. For -1 the ISO text 1969-12-31T23:59:59Z loses its T
// and Z, gains .999, and ends as "1969-12-31 23:59:59.999 UTC".
std::string reference_utc(std::int64_t ms) {
    std::string iso = reference_iso(ms);
    if (iso.empty()) return iso;
    iso[iso.find('T')] = ' ';
    iso.pop_back();  // 'Z'
    // The remainder of a negative number is negative in C++, so -1 gives -1, then 999 after adding
    // 1000. The second remainder brings 1000 back to 0 for whole seconds.
    const auto fraction = ((ms % 1000) + 1000) % 1000;
    if (fraction != 0) iso += fmt::format(".{:03}", fraction);
    return iso + " UTC";
}

TEST(EpochMsToIso, DirectFormattingMatchesTheDateLibrary) {
    // The leap cases differ on purpose: 2000 has a 29 February, 2100 has none, so its 28 February
    // is followed directly by 1 March. -62'167'219'200'001 is the last millisecond before the year
    // 0.
    const std::int64_t fixed[] = {
        0, 999, 1000, -1, -1000, -1001, 86'399'999, 86'400'000, 951'782'400'000 /* 2000-02-29 */,
        4'107'542'399'999 /* 2100-02-28T23:59:59.999 */, 4'107'542'400'000, 1'709'649'000'000,
        253'402'300'799'999 /* 9999-12-31T23:59:59.999 */, 253'402'300'800'000, -62'167'219'200'001,
        INT64_MAX, INT64_MIN,
    };
    for (auto ms : fixed) {
        EXPECT_EQ(epoch_ms_to_iso(ms), reference_iso(ms)) << ms;
        EXPECT_EQ(format_utc_instant(ms), reference_utc(ms)) << ms;
    }

    std::mt19937_64 rng(7);
    // The span reaches about 12,675 years to either side of 1970, past both ends of the supported
    // years, so some draws must give an empty text.
    std::uniform_int_distribution<std::int64_t> instants(-400'000'000'000'000, 400'000'000'000'000);
    for (int i = 0; i < 20'000; ++i) {
        const auto ms = instants(rng);
        ASSERT_EQ(epoch_ms_to_iso(ms), reference_iso(ms)) << ms;
        ASSERT_EQ(format_utc_instant(ms), reference_utc(ms)) << ms;
    }
}

TEST(FormatUtcInstant, FractionOnlyWhenMillisecondsPresent) {
    EXPECT_EQ(format_utc_instant(1709528400000), "2024-03-04 05:00:00 UTC");
    EXPECT_EQ(format_utc_instant(1709614799999), "2024-03-05 04:59:59.999 UTC");
    EXPECT_EQ(format_utc_instant(-1), "1969-12-31 23:59:59.999 UTC");
    EXPECT_EQ(format_utc_instant(std::numeric_limits<std::int64_t>::max()), "");
}

TEST(FormatNewYork, ZoneAbbreviation) {
    EXPECT_EQ(format_new_york(1709528400000, "%Y-%m-%d %H:%M:%S %Z"), "2024-03-04 00:00:00 EST");
    // Midnight on the day of the autumn change is still EDT, because the clocks go back only later
    // that night.
    EXPECT_EQ(format_new_york(1730606400000, "%Y-%m-%d %H:%M:%S %Z"), "2024-11-03 00:00:00 EDT");
    EXPECT_EQ(format_new_york(std::numeric_limits<std::int64_t>::min(), "%F"), "");
}

TEST(ParseDateYmd, StrictFormat) {
    struct Case { const char* text; const char* reason; CivilDate date; };
    // A null reason marks a text that must parse. The year needs four digits, so "24-03-04" fails
    // on the dash where a digit is due, while month and day may have one or two. Range is judged
    // last: "2024-03-004" is reported for its extra digit, not for day 00.
    const Case cases[] = {
        {"2024-03-04", nullptr, {2024, 3, 4}},
        {"2024-3-4", nullptr, {2024, 3, 4}},
        {"2024-02-29", nullptr, {2024, 2, 29}},
        {"", "premature end of input", {}},
        {"2024-03", "premature end of input", {}},
        {"2024-03-", "premature end of input", {}},
        {"202", "premature end of input", {}},
        {"abc", "input contains invalid characters", {}},
        {"2024/03/04", "input contains invalid characters", {}},
        {"24-03-04", "input contains invalid characters", {}},
        {" 2024-03-04", "input contains invalid characters", {}},
        {"+2024-03-04", "input contains invalid characters", {}},
        {"2024--03", "input contains invalid characters", {}},
        {"2024-03-04x", "trailing input", {}},
        {"2024-03-04 ", "trailing input", {}},
        {"2024-03-004", "trailing input", {}},
        {"2024-02-30", "input is out of range", {}},
        {"2023-02-29", "input is out of range", {}},
        {"2024-13-01", "input is out of range", {}},
        {"2024-00-10", "input is out of range", {}},
        {"2024-01-00", "input is out of range", {}},
    };
    for (const auto& c : cases) {
        auto r = parse_date_ymd(c.text);
        if (c.reason == nullptr) {
            ASSERT_TRUE(r) << c.text << ": " << r.error();
            EXPECT_EQ(*r, c.date) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), c.reason) << c.text;
        }
    }
}

TEST(NewYorkDay, BoundariesAcrossDaylightSavingChanges) {
    struct Case { CivilDate date; std::int64_t start; std::int64_t end; };
    // The end is the last millisecond inside the day, not the start of the next. On 10 March it
    // lies 82,799,999 ms after the start, on 3 November 89,999,999, so adding a fixed 24 hours
    // would be wrong on both days.
    const Case cases[] = {
        {{2024, 3, 4}, 1709528400000, 1709614799999},    // EST
        {{2024, 3, 10}, 1710046800000, 1710129599999},   // spring forward: a 23-hour day
        {{2024, 11, 3}, 1730606400000, 1730696399999},   // fall back: a 25-hour day
        {{2024, 7, 1}, 1719806400000, 1719892799999},    // EDT
    };
    for (const auto& c : cases) {
        EXPECT_EQ(new_york_day_start(c.date), c.start) << c.date.year << "-" << c.date.month << "-" << c.date.day;
        EXPECT_EQ(new_york_day_end(c.date), c.end) << c.date.year << "-" << c.date.month << "-" << c.date.day;
    }
    EXPECT_FALSE(new_york_day_start({2024, 2, 30}));
    EXPECT_FALSE(new_york_day_end({2023, 13, 1}));
}

// The New York helpers read the system's zone file themselves; the date library's zone database is the
// reference they must match, text and instant, from before standard time to past the last listed change.
const date::time_zone* reference_new_york() { return date::locate_zone("America/New_York"); }

std::optional<std::int64_t> reference_instant(CivilDate d, std::chrono::seconds time_of_day, std::int64_t extra_ms) {
    using namespace std::chrono;
    const date::local_seconds local = date::local_days{date::year{d.year} / date::month{d.month} / date::day{d.day}} + time_of_day;
    const auto* zone = reference_new_york();
    // A local time skipped by a forward change has no instant. Without this test the library would
    // still return one, namely the moment of the change.
    if (zone->get_info(local).result == date::local_info::nonexistent) return std::nullopt;
    // A local time that occurs twice is resolved to its first occurrence. extra_ms supplies the
    // milliseconds that a local time in whole seconds cannot hold.
    return duration_cast<milliseconds>(zone->to_sys(local, date::choose::earliest).time_since_epoch()).count() + extra_ms;
}

TEST(NewYorkZone, FormattingMatchesTheDateLibraryZoneDatabase) {
    using namespace std::chrono;
    const char* format = "%Y-%m-%d %H:%M:%S %Z %z";
    const auto* zone = reference_new_york();
    // The instant and the one 999 ms later must give the same text, so the fraction has to be
    // dropped and never rounded up. A failed ASSERT leaves only this lambda; the loops calling it
    // go on.
    const auto check = [&](date::sys_seconds t) {
        const std::int64_t ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
        ASSERT_EQ(format_new_york(ms, format), date::format(format, date::zoned_time<seconds>{zone, t})) << ms;
        ASSERT_EQ(format_new_york(ms + 999, format), date::format(format, date::zoned_time<seconds>{zone, t})) << ms;
    };
    // Every change of the rules and the seconds around it, from local mean time to 2040 and beyond.
    date::sys_seconds t = date::sys_days{date::year{1800} / 1 / 1};
    const date::sys_seconds last = date::sys_days{date::year{2060} / 1 / 1};
    int changes = 0;
    while (t < last) {
        for (int d : {-3601, -1, 0, 1, 3599}) check(t + seconds{d});
        // The end of one zone period is the first second of the next, so the loop steps from
        // change to change and tests just before, at and after each.
        t = zone->get_info(t).end;
        ++changes;
    }
    // Guards against a zone database that lists few or no changes, with which the loop would
    // finish at once and prove nothing.
    EXPECT_GT(changes, 200);
    // And an instant every 13 hours (every hour of the day in turn) across the same years.
    for (t = date::sys_days{date::year{1850} / 1 / 1}; t < last; t += hours{13}) check(t);
    // Covers the name and 12-hour fields that the main format lacks. The epoch falls on the
    // previous evening in New York, 31 December 1969 at 07:00 PM.
    EXPECT_EQ(format_new_york(0, "%a %b %d %Y %I:%M %p %Z"),
              date::format("%a %b %d %Y %I:%M %p %Z", date::zoned_time<seconds>{zone, date::sys_seconds{}}));
}

TEST(NewYorkZone, DayBoundariesMatchTheDateLibraryZoneDatabase) {
    using namespace std::chrono;
    for (date::sys_days day = date::year{1850} / 1 / 1; day < date::sys_days{date::year{2060} / 1 / 1}; day += days{1}) {
        const date::year_month_day ymd{day};
        const CivilDate d{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())};
        // Both sides are optionals, so a day whose midnight does not exist must be empty on both.
        ASSERT_EQ(new_york_day_start(d), reference_instant(d, seconds{0}, 0)) << date::format("%F", day);
        // 86399 seconds stands for the clock time 23:59:59 and not for elapsed time, so it also
        // holds on days of 23 or 25 hours.
        ASSERT_EQ(new_york_day_end(d), reference_instant(d, seconds{86399}, 999)) << date::format("%F", day);
    }
}

TEST(LocalDate, TodayIsAValidDate) {
    CivilDate today = local_date_today();
    // Takes the date a second way, through formatting and parsing. The clock is read again here,
    // after today was fetched, so the two can fall on different days.
    auto reparsed = parse_date_ymd(format_local(now_epoch_ms(), "%Y-%m-%d"));
    ASSERT_TRUE(reparsed);
    // Equal unless the test straddles midnight.
    EXPECT_TRUE(*reparsed == today || reparsed->day != today.day);
    EXPECT_TRUE(new_york_day_start(today));
}

}  // namespace
}  // namespace kestrix
