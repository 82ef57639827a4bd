#include "core/util/time.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <sstream>
#include <vector>

#include <date/date.h>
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
    static const std::int64_t lo =
        std::chrono::duration_cast<milliseconds>(
            date::sys_days{date::year{min_year} / 1 / 1}.time_since_epoch()).count();
    static const std::int64_t hi =
        std::chrono::duration_cast<milliseconds>(
            date::sys_days{date::year{max_year + 1} / 1 / 1}.time_since_epoch()).count();
    return epoch_ms >= lo && epoch_ms < hi;
}

SysMs to_sys(std::int64_t epoch_ms) { return SysMs{milliseconds{epoch_ms}}; }

// A time zone as the system's compiled database gives it (a TZif file, RFC 8536): the instants at which the
// rules change and, for each span between them, the offset from UTC and the abbreviation. Read here rather
// than through the date library's zone database, whose shared library every start of the program would
// otherwise load for the order-history commands alone.
class ZoneRules {
public:
    struct Span {
        std::int64_t offset;  // seconds east of UTC
        std::string abbrev;
    };

    // The rules of the TZif file at `path`; absent when it cannot be read or is not a TZif file.
    static std::optional<ZoneRules> load(const char* path) {
        std::FILE* file = std::fopen(path, "rb");
        if (file == nullptr) return std::nullopt;
        // A zone file is a few kilobytes; anything past 1 MiB is not one.
        std::string data(1 << 20, '\0');
        const std::size_t n = std::fread(data.data(), 1, data.size(), file);
        const bool whole = std::feof(file) != 0;
        std::fclose(file);
        if (!whole) return std::nullopt;
        data.resize(n);
        return parse(data);
    }

    // The span in force at the instant (seconds since the epoch).
    const Span& at(std::int64_t sys) const { return spans_[span_index(sys)]; }

    // The instants that show the local time `local` (seconds since the epoch read as local): none in a gap
    // of a forward change, two (earlier first) when a backward change repeats it.
    std::vector<std::int64_t> instants_of(std::int64_t local) const {
        std::vector<std::int64_t> out;
        // Offsets are hours and changes months apart, so only the span at `local` read as UTC and its two
        // neighbours can hold it.
        const std::size_t guess = span_index(local);
        for (std::size_t k = guess == 0 ? 0 : guess - 1; k <= guess + 1 && k < spans_.size(); ++k) {
            const std::int64_t sys = local - spans_[k].offset;
            if (span_index(sys) == k) out.push_back(sys);
        }
        return out;
    }

private:
    // Span 0 holds before the first change; span k + 1 from changes_[k] on.
    std::size_t span_index(std::int64_t sys) const {
        return static_cast<std::size_t>(std::upper_bound(changes_.begin(), changes_.end(), sys) - changes_.begin());
    }

    static std::optional<ZoneRules> parse(const std::string& data) {
        std::size_t pos = 0;
        const auto have = [&](std::size_t n) { return n <= data.size() && pos <= data.size() - n; };
        const auto be = [&](std::size_t n) {
            std::uint64_t v = 0;
            for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(data[pos + i]);
            pos += n;
            return v;
        };
        struct Counts {
            std::uint64_t isut, isstd, leap, time, type, chars;
        };
        const auto header = [&]() -> std::optional<std::pair<char, Counts>> {
            if (!have(44) || data.compare(pos, 4, "TZif") != 0) return std::nullopt;
            const char version = data[pos + 4];
            pos += 20;
            Counts c{};
            c.isut = be(4), c.isstd = be(4), c.leap = be(4), c.time = be(4), c.type = be(4), c.chars = be(4);
            return std::pair{version, c};
        };
        auto first = header();
        if (!first) return std::nullopt;
        auto [version, counts] = *first;
        std::size_t time_size = 4;
        if (version >= '2') {
            // Skip the 32-bit block: the 64-bit one after the second header covers every instant.
            const auto& c = counts;
            const std::uint64_t skip = c.time * 5 + c.type * 6 + c.chars + c.leap * 8 + c.isstd + c.isut;
            if (!have(skip)) return std::nullopt;
            pos += skip;
            auto second = header();
            if (!second) return std::nullopt;
            counts = second->second;
            time_size = 8;
        }
        const auto& c = counts;
        if (c.type == 0 || c.type > 256 || c.time > 100000 || c.chars > 65536 ||
            !have(c.time * (time_size + 1) + c.type * 6 + c.chars))
            return std::nullopt;
        ZoneRules rules;
        rules.changes_.reserve(c.time);
        for (std::uint64_t i = 0; i < c.time; ++i) {
            const std::uint64_t raw = be(time_size);
            rules.changes_.push_back(time_size == 8 ? static_cast<std::int64_t>(raw)
                                                    : static_cast<std::int32_t>(static_cast<std::uint32_t>(raw)));
        }
        std::vector<std::size_t> type_of_change;
        type_of_change.reserve(c.time);
        for (std::uint64_t i = 0; i < c.time; ++i) type_of_change.push_back(be(1));
        std::vector<std::pair<std::int64_t, std::size_t>> types;  // offset, abbreviation index
        for (std::uint64_t i = 0; i < c.type; ++i) {
            const auto offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(be(4)));
            be(1);  // daylight saving flag: the offset says it all here
            types.emplace_back(offset, be(1));
        }
        const std::string chars = data.substr(pos, c.chars);
        const auto span_of = [&](std::size_t type) -> std::optional<Span> {
            if (type >= types.size() || types[type].second >= chars.size()) return std::nullopt;
            const auto idx = types[type].second;
            return Span{types[type].first, chars.substr(idx, chars.find('\0', idx) - idx)};
        };
        if (!std::is_sorted(rules.changes_.begin(), rules.changes_.end())) return std::nullopt;
        // Before the first change: the first time type (RFC 8536, version 2 and later).
        for (std::size_t i = 0; i <= type_of_change.size(); ++i) {
            auto span = span_of(i == 0 ? 0 : type_of_change[i - 1]);
            if (!span) return std::nullopt;
            rules.spans_.push_back(std::move(*span));
        }
        return rules;
    }

    std::vector<std::int64_t> changes_;
    std::vector<Span> spans_;
};

const ZoneRules* new_york() {
    static const std::optional<ZoneRules> zone = ZoneRules::load(kNewYorkZoneFile.data());
    return zone ? &*zone : nullptr;
}

std::optional<std::int64_t> new_york_instant(CivilDate d, seconds time_of_day, milliseconds extra) {
    if (d.year < min_year || d.year > max_year) return std::nullopt;
    date::year_month_day ymd{date::year{d.year}, date::month{d.month}, date::day{d.day}};
    if (!ymd.ok()) return std::nullopt;
    const ZoneRules* zone = new_york();
    if (zone == nullptr) return std::nullopt;
    const date::local_seconds local = date::local_days{ymd} + time_of_day;
    const auto instants = zone->instants_of(local.time_since_epoch().count());
    if (instants.empty()) return std::nullopt;
    return std::chrono::duration_cast<milliseconds>(seconds{instants.front()} + extra).count();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Days since 1970-01-01 to a proleptic Gregorian date (days >= 0).
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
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

void put2(char* out, unsigned value) {
    out[0] = static_cast<char>('0' + value / 10);
    out[1] = static_cast<char>('0' + value % 10);
}

// Writes "%Y-%m-%d<separator>%H:%M:%S" in UTC (milliseconds dropped) into out[0..19) for the instants from
// 1970 to 9999 and returns true; false for other instants. Formatted directly rather than through the
// date library: the decoder formats two times per order, a measurable share of decoding.
inline bool fast_utc_date_time(std::int64_t epoch_ms, char separator, char* out) {
    constexpr std::int64_t year_10000_ms = 253402300800000;  // 10000-01-01T00:00:00Z
    if (epoch_ms < 0 || epoch_ms >= year_10000_ms) return false;
    const std::int64_t secs = epoch_ms / 1000;
    const auto second_of_day = static_cast<unsigned>(secs % 86400);
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civil_from_days(secs / 86400, year, month, day);
    put2(out, static_cast<unsigned>(year / 100));
    put2(out + 2, static_cast<unsigned>(year % 100));
    out[4] = '-';
    put2(out + 5, month);
    out[7] = '-';
    put2(out + 8, day);
    out[10] = separator;
    put2(out + 11, second_of_day / 3600);
    out[13] = ':';
    put2(out + 14, second_of_day / 60 % 60);
    out[16] = ':';
    put2(out + 17, second_of_day % 60);
    return true;
}

// The same text through the date library, for the years -9999..1969; empty outside the calendar range.
std::string slow_utc_date_time(std::int64_t epoch_ms, const char* format) {
    if (!in_calendar_range(epoch_ms)) return {};
    return date::format(format, date::floor<seconds>(to_sys(epoch_ms)));
}

}  // namespace

std::string epoch_ms_to_iso(std::int64_t epoch_ms) {
    std::string text(20, 'Z');
    if (!fast_utc_date_time(epoch_ms, 'T', text.data())) return slow_utc_date_time(epoch_ms, "%Y-%m-%dT%H:%M:%SZ");
    return text;
}

std::string format_utc_instant(std::int64_t epoch_ms) {
    char date_time[19];
    std::string text = fast_utc_date_time(epoch_ms, ' ', date_time)
                           ? std::string(date_time, sizeof date_time)
                           : slow_utc_date_time(epoch_ms, "%Y-%m-%d %H:%M:%S");
    if (text.empty()) return text;
    // The milliseconds rounded towards the past, as the seconds are (-1 ms is 999 ms into the second before).
    const auto ms = ((epoch_ms % 1000) + 1000) % 1000;
    if (ms != 0) text += fmt::format(".{:03}", ms);
    text += " UTC";
    return text;
}

bool new_york_rules_available() { return new_york() != nullptr; }

std::string format_new_york(std::int64_t epoch_ms, std::string_view format) {
    if (!in_calendar_range(epoch_ms)) return {};
    const ZoneRules* zone = new_york();
    if (zone == nullptr) return {};
    const auto sys = date::floor<seconds>(to_sys(epoch_ms));
    const ZoneRules::Span& span = zone->at(sys.time_since_epoch().count());
    const seconds offset{span.offset};
    const date::local_seconds local{sys.time_since_epoch() + offset};
    try {
        std::ostringstream out;
        out.exceptions(std::ios::failbit | std::ios::badbit);
        const std::string format_text(format);
        date::to_stream(out, format_text.c_str(), local, &span.abbrev, &offset);
        return out.str();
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
    if (!ymd.ok()) return std::unexpected(std::string("input is out of range"));
    return CivilDate{year, static_cast<unsigned>(month), static_cast<unsigned>(day)};
}

std::optional<std::int64_t> new_york_day_start(CivilDate date) {
    return new_york_instant(date, seconds{0}, milliseconds{0});
}

std::optional<std::int64_t> new_york_day_end(CivilDate date) {
    return new_york_instant(date, seconds{23 * 3600 + 59 * 60 + 59}, milliseconds{999});
}

}  // namespace kestrix
