/*
 * Converts between epoch milliseconds and calendar text or dates, in UTC, New York time and the
 * machine's own zone. The formatters refuse instants whose year four digits cannot show and answer
 * failure with an empty string; the way back starts from a civil date and answers nullopt. Both
 * New York directions share one zone pointer, looked up on first use. Fractions of a second are
 * floored, not truncated, so instants before 1970 stay in the right second.
 */
#include "core/time.hpp"

#include <chrono>
#include <ctime>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

namespace kestrix {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using SysMs = date::sys_time<milliseconds>;

constexpr int min_year = -9999;
constexpr int max_year = 9999;

// The instants of the years min_year..max_year, the range the four-digit formats can show.
bool in_calendar_range(std::int64_t epoch_ms) {
    // Both bounds are computed once. The upper one is the first instant of year 10000 and is
    // excluded, so the last millisecond of 9999 still passes.
    static const std::int64_t lo =
        std::chrono::duration_cast<milliseconds>(
            date::sys_days{date::year{min_year} / 1 / 1}.time_since_epoch()).count();
    static const std::int64_t hi =
        std::chrono::duration_cast<milliseconds>(
            date::sys_days{date::year{max_year + 1} / 1 / 1}.time_since_epoch()).count();
    return epoch_ms >= lo && epoch_ms < hi;
}

SysMs to_sys(std::int64_t epoch_ms) { return SysMs{milliseconds{epoch_ms}}; }

const date::time_zone* new_york() {
    // The lookup runs once and its outcome is kept: after a failure every later call returns
    // nullptr without another try.
    static const date::time_zone* zone = [] () -> const date::time_zone* {
        try {
            return date::locate_zone("America/New_York");
        } catch (const std::exception&) {
            return nullptr;
        }
    }();
    return zone;
}

// `extra` is added after the zone conversion, because the local time here has a resolution of
// whole seconds.
std::optional<std::int64_t> new_york_instant(CivilDate d, seconds time_of_day, milliseconds extra) {
    // Checked before date::year is built: it stores a short, so a larger int would wrap into
    // another year.
    if (d.year < min_year || d.year > max_year) return std::nullopt;
    date::year_month_day ymd{date::year{d.year}, date::month{d.month}, date::day{d.day}};
    if (!ymd.ok()) return std::nullopt;
    const date::time_zone* zone = new_york();
    if (zone == nullptr) return std::nullopt;
    try {
        date::local_seconds local = date::local_days{ymd} + time_of_day;
        // A time skipped when clocks go forward is refused here; to_sys with a choice would map it
        // to the moment of the change. A time that occurs twice gives its first occurrence.
        if (zone->get_info(local).result == date::local_info::nonexistent) return std::nullopt;
        date::sys_seconds sys = zone->to_sys(local, date::choose::earliest);
        return std::chrono::duration_cast<milliseconds>(sys.time_since_epoch() + extra).count();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string epoch_ms_to_iso(std::int64_t epoch_ms) {
    if (!in_calendar_range(epoch_ms)) return {};
    return date::format("%Y-%m-%dT%H:%M:%SZ", date::floor<seconds>(to_sys(epoch_ms)));
}

std::string format_utc_instant(std::int64_t epoch_ms) {
    if (!in_calendar_range(epoch_ms)) return {};
    SysMs t = to_sys(epoch_ms);
    auto secs = date::floor<seconds>(t);
    // Not negative even before 1970, because secs is floored: for -1, secs is -1 and ms is 999,
    // giving "1969-12-31 23:59:59.999 UTC".
    auto ms = (t - secs).count();
    std::string text = date::format("%Y-%m-%d %H:%M:%S", secs);
    if (ms != 0) text += fmt::format(".{:03}", ms);
    text += " UTC";
    return text;
}

std::string format_new_york(std::int64_t epoch_ms, std::string_view format) {
    if (!in_calendar_range(epoch_ms)) return {};
    const date::time_zone* zone = new_york();
    if (zone == nullptr) return {};
    try {
        date::zoned_time<seconds> zt{zone, date::floor<seconds>(to_sys(epoch_ms))};
        return date::format(std::string(format), zt);
    } catch (const std::exception&) {
        return {};
    }
}

std::string format_local(std::int64_t epoch_ms, std::string_view format) {
    if (!in_calendar_range(epoch_ms)) return {};
    std::time_t secs = static_cast<std::time_t>(date::floor<seconds>(to_sys(epoch_ms)).time_since_epoch().count());
    std::tm tm{};
    if (::localtime_r(&secs, &tm) == nullptr) return {};
    std::string fmt_text(format);
    char buf[256];
    // strftime returns 0 when the text and its terminator do not fit in buf, so the caller then
    // gets an empty string, not a cut one.
    std::size_t n = std::strftime(buf, sizeof buf, fmt_text.c_str(), &tm);
    return std::string(buf, n);
}

std::int64_t now_epoch_ms() {
    return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

CivilDate local_date_today() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    return CivilDate{tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)};
}

// The steps share `pos` and stop at the first error. "2024-1-5" is accepted, "2024-1" ends too
// early, and "2024-123-01" fails at the '3', where a '-' must follow two month digits.
std::expected<CivilDate, std::string> parse_date_ymd(std::string_view text) {
    static constexpr const char* invalid = "input contains invalid characters";
    static constexpr const char* premature = "premature end of input";
    std::size_t pos = 0;
    // Reads between min_digits and max_digits digits; at least min_digits must be there.
    auto number = [&](std::size_t min_digits, std::size_t max_digits, int& out) -> const char* {
        out = 0;
        std::size_t count = 0;
        while (count < max_digits) {
            if (pos >= text.size()) {
                if (count < min_digits) return premature;
                break;
            }
            if (!is_digit(text[pos])) {
                if (count < min_digits) return invalid;
                break;
            }
            out = out * 10 + (text[pos] - '0');
            ++pos;
            ++count;
        }
        return nullptr;
    };
    auto literal = [&](char c) -> const char* {
        if (pos >= text.size()) return premature;
        if (text[pos] != c) return invalid;
        ++pos;
        return nullptr;
    };
    int year = 0, month = 0, day = 0;
    if (const char* e = number(4, 4, year)) return std::unexpected(std::string(e));
    if (const char* e = literal('-')) return std::unexpected(std::string(e));
    if (const char* e = number(1, 2, month)) return std::unexpected(std::string(e));
    if (const char* e = literal('-')) return std::unexpected(std::string(e));
    if (const char* e = number(1, 2, day)) return std::unexpected(std::string(e));
    if (pos != text.size()) return std::unexpected(std::string("trailing input"));
    date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                             date::day{static_cast<unsigned>(day)}};
    // The digits can be well formed and still name no day, as in 2023-02-29.
    if (!ymd.ok()) return std::unexpected(std::string("input is out of range"));
    return CivilDate{year, static_cast<unsigned>(month), static_cast<unsigned>(day)};
}

std::optional<std::int64_t> new_york_day_start(CivilDate date) {
    return new_york_instant(date, seconds{0}, milliseconds{0});
}

std::optional<std::int64_t> new_york_day_end(CivilDate date) {
    // The end is found from its own local time, not by adding 24 hours to the start, so days of 23
    // or 25 hours come out right. 2024-01-05 runs from 1704430800000 to 1704517199999, the last
    // millisecond included.
    return new_york_instant(date, seconds{23 * 3600 + 59 * 60 + 59}, milliseconds{999});
}

}  // namespace kestrix
