#pragma once
// Time helpers: UTC text of epoch instants, strict calendar-date parsing and America/New_York day
// boundaries. Instants are signed 64-bit milliseconds since 1970-01-01T00:00:00Z.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kestrix {

// "%Y-%m-%dT%H:%M:%SZ" in UTC, milliseconds dropped (rounded towards the past, so -1 gives
// 1969-12-31T23:59:59Z). Empty text when the instant lies outside the years -9999..9999.
std::string epoch_ms_to_iso(std::int64_t epoch_ms);

// "%Y-%m-%d %H:%M:%S UTC", with ".mmm" after the seconds only when the milliseconds are not zero
// (2024-03-05 04:59:59.999 UTC). Empty text when the instant lies outside the years -9999..9999.
std::string format_utc_instant(std::int64_t epoch_ms);

// The instant formatted in America/New_York with a strftime-style format of the date library, e.g.
// "%Y-%m-%d %H:%M:%S %Z" -> "2024-03-04 00:00:00 EST". Empty text when out of range.
std::string format_new_york(std::int64_t epoch_ms, std::string_view format);

// The instant formatted in the machine's local time zone (localtime_r), e.g. "%Y-%m-%d %H:%M:%S %z".
std::string format_local(std::int64_t epoch_ms, std::string_view format);

// The current wall-clock instant.
std::int64_t now_epoch_ms();

// A calendar date (proleptic Gregorian).
struct CivilDate {
    int year = 1970;
    unsigned month = 1;
    unsigned day = 1;

    bool operator==(const CivilDate&) const = default;
};

// Today's date in the machine's local time zone.
CivilDate local_date_today();

// Strict "%Y-%m-%d": exactly four digits, '-', one or two digits, '-', one or two digits, nothing else.
// On failure the reason is one of "input contains invalid characters", "premature end of input",
// "trailing input", "input is out of range" (not a real calendar date).
std::expected<CivilDate, std::string> parse_date_ymd(std::string_view text);

// Where the America/New_York rules are read from (the system's time-zone database, package tzdata).
inline constexpr std::string_view kNewYorkZoneFile = "/usr/share/zoneinfo/America/New_York";

// Whether the America/New_York rules could be read: without them the New York days and times below are
// absent (and the order history finds no day to ask for).
bool new_york_rules_available();

// 00:00:00.000 of the date in America/New_York as an instant; the earlier instant when that local time is
// ambiguous; absent when it does not exist (a DST gap) or the date is invalid.
std::optional<std::int64_t> new_york_day_start(CivilDate date);

// 23:59:59.999 of the date in America/New_York (the earlier instant when ambiguous); absent when that
// local time does not exist or the date is invalid.
std::optional<std::int64_t> new_york_day_end(CivilDate date);

}  // namespace kestrix
