/*
 * Turns raw text and numbers into short strings ready to be placed in terminal cells. Text goes
 * through a strict UTF-8 decoder, then a control-character check and a width check, and what fails
 * any of them becomes '?', so each wide character that comes out fills one or two columns. The
 * number formatters share no state, return "-" for a missing value (and for NaN or infinity), and
 * drop the sign of changes, percentages and money that round to zero.
 */
#include "tui/screen/text.hpp"

#include <cmath>
#include <cwchar>

#include <fmt/format.h>

namespace kestrix::tui {

namespace {

constexpr wchar_t kReplacement = L'?';

// The next code point of `in` from `i` (advanced past it), or nullopt for an invalid or cut sequence, of
// which one byte is consumed.
std::optional<char32_t> next_code_point(std::string_view in, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(in[i++]);
    if (b0 < 0x80) return b0;
    int extra = 0;
    char32_t cp = 0;
    if ((b0 & 0xE0) == 0xC0) {
        extra = 1;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3;
        cp = b0 & 0x07;
    } else {
        return std::nullopt;
    }
    // Failing here leaves `i` just past the lead byte, so the rest is decoded afresh: a trailing
    // E2 82 yields two '?', one per byte.
    if (i + static_cast<std::size_t>(extra) > in.size()) return std::nullopt;
    for (int k = 0; k < extra; ++k) {
        const auto b = static_cast<unsigned char>(in[i + static_cast<std::size_t>(k)]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are invalid.
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return std::nullopt;
    i += static_cast<std::size_t>(extra);
    return cp;
}

// The upper range covers DEL and the C1 controls; U+009B alone can start a terminal sequence just
// as ESC [ does.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Groups the whole part of a non-negative amount in thousands: 1234567.891 -> "1,234,567.89".
std::string grouped(double amount) {
    std::string digits = fmt::format("{:.2f}", amount);
    const auto dot = digits.find('.');
    std::string whole = digits.substr(0, dot);
    std::string out;
    const std::size_t n = whole.size();
    for (std::size_t k = 0; k < n; ++k) {
        // Counts the digits still to come, and `k` keeps a comma off the front: 123456 has six
        // left at k = 0. A minus sign would be counted as a digit, hence the non-negative input.
        if (k && (n - k) % 3 == 0) out += ',';
        out += whole[k];
    }
    return out + digits.substr(dot);
}

}  // namespace

std::wstring screen_text(std::string_view utf8) {
    std::wstring out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto cp = next_code_point(utf8, i);
        if (!cp || is_control(*cp)) {
            out += kReplacement;
            continue;
        }
        const auto wc = static_cast<wchar_t>(*cp);
        // wcwidth follows the current locale, gives 0 for combining marks and -1 for unprintable
        // characters; both are replaced to keep columns predictable.
        const int w = ::wcwidth(wc);
        out += (w == 1 || w == 2) ? wc : kReplacement;
    }
    return out;
}

int text_width(std::wstring_view text) {
    int width = 0;
    for (const wchar_t wc : text) {
        const int w = ::wcwidth(wc);
        width += w > 0 ? w : 1;
    }
    return width;
}

std::string format_price(std::optional<double> price) {
    if (!price || !std::isfinite(*price)) return "-";
    return std::fabs(*price) >= 1.0 ? fmt::format("{:.2f}", *price) : fmt::format("{:.4f}", *price);
}

namespace {

// `v` with `decimals` decimals and its sign: '+' above zero, none when it rounds to zero.
std::string signed_fixed(double v, int decimals) {
    // Half of the last decimal shown, so -0.004 at two decimals gives "0.00", not "-0.00".
    const double unit = decimals == 2 ? 0.005 : 0.00005;
    if (std::fabs(v) < unit) return fmt::format("{:.{}f}", 0.0, decimals);
    return fmt::format("{}{:.{}f}", v > 0 ? "+" : "", v, decimals);
}

}  // namespace

std::string format_change(std::optional<double> change, std::optional<double> price) {
    if (!change || !std::isfinite(*change)) return "-";
    // Precision follows the price, matching format_price: a change of 0.05 reads "+0.05" at 250
    // but "+0.0500" at 0.80.
    const bool whole_dollars = price && std::isfinite(*price) ? std::fabs(*price) >= 1.0 : std::fabs(*change) >= 1.0;
    return signed_fixed(*change, whole_dollars ? 2 : 4);
}

std::string format_percent(std::optional<double> percent) {
    if (!percent || !std::isfinite(*percent)) return "-";
    return signed_fixed(*percent, 2) + "%";
}

std::string format_size(std::optional<double> size, bool compact) {
    if (!size || !std::isfinite(*size)) return "-";
    const double v = *size;
    const double a = std::fabs(v);
    if (compact && a >= 1e9) return fmt::format("{:.2f}B", v / 1e9);
    if (compact && a >= 1e6) return fmt::format("{:.2f}M", v / 1e6);
    if (compact && a >= 1e4) return fmt::format("{:.1f}K", v / 1e3);
    // The bound keeps the cast within long long's range.
    if (v == std::trunc(v) && a < 1e15) return fmt::format("{}", static_cast<long long>(v));
    std::string s = fmt::format("{:.4f}", v);
    while (s.back() == '0') s.pop_back();
    // 2.00001 becomes "2.0000", then "2.", then "2"; the point stops the zero trimming before it
    // reaches the whole part.
    if (s.back() == '.') s.pop_back();
    return s;
}

std::string format_money(std::optional<double> amount, bool sign) {
    if (!amount || !std::isfinite(*amount)) return "-";
    const double v = *amount;
    // A value that rounds to zero has no sign.
    const bool negative = v < 0 && std::fabs(v) >= 0.005;
    const std::string body = grouped(std::fabs(v));
    if (negative) return "-" + body;
    return (sign && v >= 0.005 ? "+" : "") + body;
}

std::string format_age(std::optional<std::int64_t> age_ms) {
    if (!age_ms) return "-";
    const std::int64_t ms = *age_ms < 0 ? 0 : *age_ms;
    if (ms < 10'000) return fmt::format("{:.1f}s", static_cast<double>(ms) / 1000.0);
    // Integer division rounds down: 119,999 ms is "119s" and 120,000 ms is "2m".
    if (ms < 120'000) return fmt::format("{}s", ms / 1000);
    if (ms < 7'200'000) return fmt::format("{}m", ms / 60'000);
    return fmt::format("{}h", ms / 3'600'000);
}

}  // namespace kestrix::tui
