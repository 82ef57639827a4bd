/*
 * Formats an instant as UTC text with integer arithmetic: milliseconds become days and a second of
 * the day, the days become a date, and digits are written into a fixed 20-character buffer.
 */
#include "core/dxtrade/wire_time.hpp"

#include "core/time.hpp"

namespace kestrix::dxtrade {

namespace {

// Days since 1970-01-01 to a proleptic Gregorian date (days >= 0).
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
    // Counts from 0000-03-01, so a leap day ends its year, in eras of 146097 days (400 years). Day
    // 0 gives era 4, yoe 369, doy 306 and mp 10, hence 1 January, and the year gains one:
    // 1970-01-01.
    days += 719468;
    const std::int64_t era = days / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

// Needs a value below 100; a larger one would give a non-digit first character.
void put2(char* out, unsigned value) {
    out[0] = static_cast<char>('0' + value / 10);
    out[1] = static_cast<char>('0' + value % 10);
}

}  // namespace

std::string iso_time_text(std::int64_t epoch_ms) {
    constexpr std::int64_t year_10000_ms = 253402300800000;  // 10000-01-01T00:00:00Z
    // Keeps the divisions below non-negative and the year within four digits.
    if (epoch_ms < 0 || epoch_ms >= year_10000_ms) return epoch_ms_to_iso(epoch_ms);
    const std::int64_t seconds = epoch_ms / 1000;
    const std::int64_t days = seconds / 86400;
    const auto second_of_day = static_cast<unsigned>(seconds % 86400);
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civil_from_days(days, year, month, day);

    std::string text(20, ' ');
    char* p = text.data();
    put2(p, static_cast<unsigned>(year / 100));
    put2(p + 2, static_cast<unsigned>(year % 100));
    p[4] = '-';
    put2(p + 5, month);
    p[7] = '-';
    put2(p + 8, day);
    p[10] = 'T';
    put2(p + 11, second_of_day / 3600);
    p[13] = ':';
    put2(p + 14, second_of_day / 60 % 60);
    p[16] = ':';
    put2(p + 17, second_of_day % 60);
    p[19] = 'Z';
    return text;
}

}  // namespace kestrix::dxtrade
