/*
 * Cuts, escapes, compares and prints text byte by byte, without validating the UTF-8 it walks
 * over. The functions keep no state between calls, so they can be called in any order. Two of them
 * build on another: the line-wise escaper feeds each line to the plain one, and the name search
 * scores candidates with a private edit distance. The quoted-text and number forms at the end are
 * the leaves that the header's templates for optionals, lists and maps recurse down to.
 */
#include "core/util/text.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace kestrix {

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    // Plain ASCII range checks, independent of the locale, leave the bytes of multi-byte
    // characters untouched.
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string_view truncate_chars(std::string_view text, std::size_t max_chars) {
    std::size_t chars = 0;
    // The limit is tested at the first byte of a character, before counting it, so a cut never
    // splits one: "aéb" with a limit of 2 is cut at index 3, after both bytes of "é". The result
    // is a view into the caller's text and lives no longer than it.
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) == 0x80 && i > 0) continue;  // belongs to the character before it
        if (chars == max_chars) return text.substr(0, i);
        ++chars;
    }
    return text;
}

namespace {

// Optimal string alignment distance (Levenshtein with swaps of neighbouring characters).
std::size_t edit_distance(std::string_view a, std::string_view b) {
    // d[i][j] is the distance between the first i bytes of `a` and the first j bytes of `b`; row 0
    // and column 0 are pure insertions or deletions.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // A swap of neighbours costs one edit instead of two substitutions: for "ab" and "ba",
            // d[2][2] becomes d[0][0] + 1 = 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

std::optional<std::string_view> nearest_name(std::string_view word, const std::vector<std::string_view>& names) {
    // Words longer than any name are not slips; the bound also keeps the table small.
    if (word.empty() || word.size() > 64) return std::nullopt;
    // Integer division: words of up to 5 bytes allow 1 edit, longer ones 2.
    const std::size_t limit = std::clamp<std::size_t>(word.size() / 3, 1, 2);
    std::optional<std::string_view> best;
    // Starting one past the limit lets the strict comparison below both reject distant names and
    // keep the first of equals.
    std::size_t best_distance = limit + 1;
    for (std::string_view name : names) {
        if (name.size() > 64) continue;
        const std::size_t d = edit_distance(word, name);
        if (d < best_distance) {
            best = name;
            best_distance = d;
        }
    }
    return best;
}

// Surrogates are not rejected here. U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string escape_control(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f) {
            out += fmt::format("\\x{:02x}", byte);
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string escape_control_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Text ending in "\n" leaves nothing after the last removal, so no extra line appears; a "\r"
    // before the break is escaped as content.
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        out += escape_control(text.substr(0, end));
        if (end == std::string_view::npos) break;
        out += '\n';
        text.remove_prefix(end + 1);
    }
    return out;
}

std::string debug_form(std::string_view text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (ch == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else {
            out += ch;
        }
    }
    out += '"';
    return out;
}

std::string debug_form(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    double a = std::fabs(v);
    if (a == 0.0 || (a >= 1e-4 && a < 1e16)) {
        std::string s = fmt::format("{}", v);
        // Keeps whole numbers recognisable as floats: 5 prints as "5.0".
        if (s.find_first_of(".e") == std::string::npos) s += ".0";
        return s;
    }
    std::string s = fmt::format("{:e}", v);  // fixed 6 digits; redo with the shortest mantissa
    std::string shortest = fmt::format("{}", v);
    std::size_t e = shortest.find('e');
    std::string mantissa, exponent;
    if (e != std::string::npos) {
        mantissa = shortest.substr(0, e);
        exponent = shortest.substr(e + 1);
    } else {
        std::size_t pe = s.find('e');
        mantissa = s.substr(0, pe);
        exponent = s.substr(pe + 1);
        while (!mantissa.empty() && mantissa.back() == '0') mantissa.pop_back();
        if (!mantissa.empty() && mantissa.back() == '.') mantissa.pop_back();
    }
    bool negative = !exponent.empty() && exponent[0] == '-';
    // Skips the sign and leading zeros but always leaves the last digit: "-07" becomes "-7" and
    // "+16" becomes "16".
    std::size_t i = (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) ? 1 : 0;
    while (i + 1 < exponent.size() && exponent[i] == '0') ++i;
    return mantissa + "e" + (negative ? "-" : "") + exponent.substr(i);
}

}  // namespace kestrix
