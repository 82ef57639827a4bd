/*
 * Prepares text and numbers for display and logs: cutting by characters, making control characters
 * visible, and writing quoted or numeric debug forms. The functions share no state;
 * escape_control_lines() splits its input and passes each line to escape_control().
 */
#include "core/text.hpp"

#include <cmath>

#include <fmt/format.h>

namespace kestrix {

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), so a cut never falls inside a
// valid character: "aéb" with a limit of 2 gives the 3 bytes of "aé". The result is a view into
// the caller's text.
std::string_view truncate_chars(std::string_view text, std::size_t max_chars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) == 0x80 && i > 0) continue;  // belongs to the character before it
        if (chars == max_chars) return text.substr(0, i);
        ++chars;
    }
    return text;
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
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        out += escape_control(text.substr(0, end));
        // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop
        // would not end.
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
        // Whole numbers get a decimal part: 5 becomes 5.0.
        if (s.find_first_of(".e") == std::string::npos) s += ".0";
        return s;
    }
    std::string s = fmt::format("{:e}", v);  // fixed 6 digits; redo with the shortest mantissa
    std::string shortest = fmt::format("{}", v);
    std::size_t e = shortest.find('e');
    std::string mantissa, exponent;
    if (e != std::string::npos) {
        mantissa = shortest.substr(0, e);
        // 1.5e-07 splits into "1.5" and "-07", and the steps below rebuild it as 1.5e-7.
        exponent = shortest.substr(e + 1);
    } else {
        // Falls back to the 6-digit form and trims it: 1.500000 becomes 1.5, and 2.000000 becomes
        // 2.
        std::size_t pe = s.find('e');
        mantissa = s.substr(0, pe);
        exponent = s.substr(pe + 1);
        while (!mantissa.empty() && mantissa.back() == '0') mantissa.pop_back();
        if (!mantissa.empty() && mantissa.back() == '.') mantissa.pop_back();
    }
    bool negative = !exponent.empty() && exponent[0] == '-';
    // Skips the sign; the loop after it drops leading zeros but leaves at least one digit.
    std::size_t i = (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) ? 1 : 0;
    while (i + 1 < exponent.size() && exponent[i] == '0') ++i;
    return mantissa + "e" + (negative ? "-" : "") + exponent.substr(i);
}

}  // namespace kestrix
