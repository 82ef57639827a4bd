/*
 * Turns a byte stream into frames, fields and typed values, and typed values back into fields and
 * frames. Incoming bytes go through cut_frame, whose payload split_fields cuts into views;
 * FieldReader takes these in order, raw moving the position and the typed getters converting what
 * it returns. Outgoing values are appended by FieldWriter, which remembers the first unsendable
 * value instead of stopping, so check has to be asked before the payload is framed. Incoming
 * fields stay views into the payload, so its bytes must stay in place and unchanged while they are
 * read.
 */
#include "core/ibkr/tws/wire.hpp"

#include <charconv>
#include <cfloat>
#include <climits>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "core/util/text.hpp"

namespace kestrix::ibkr::tws {

namespace {

// Field text for an error message: at most 40 characters, non-printable bytes as \xNN.
std::string shown(std::string_view text) {
    std::string out;
    // The limit counts input bytes, not output: 40 control bytes still give 160 characters, as
    // each becomes four.
    for (std::size_t i = 0; i < text.size() && i < 40; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("\\x{:02x}", c);
        }
    }
    if (text.size() > 40) out += "...";
    return out;
}

// The 16-bit unit of a "\uXXXX" sequence starting at text[i], if there is one.
std::optional<std::uint32_t> escape_at(std::string_view text, std::size_t i) {
    // The length test comes first because decode_unicode_escapes also calls this with i at or near
    // the end of the text.
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return std::nullopt;
    std::uint32_t unit = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        char c = text[k];
        // Each digit pushes the earlier ones up four bits: "20AC" goes 0x2, 0x20, 0x20A, 0x20AC.
        unit <<= 4;
        if (c >= '0' && c <= '9') unit |= static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') unit |= static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') unit |= static_cast<std::uint32_t>(c - 'A' + 10);
        else return std::nullopt;
    }
    return unit;
}

}  // namespace

// ---- Frames ----

Cut cut_frame(std::string_view buffer) {
    if (buffer.size() < 4) return {};
    // The casts to unsigned char keep a byte such as 0x80 from being sign-extended over the higher
    // bytes. The bytes 00 00 01 02 give 258.
    std::uint32_t length = (static_cast<std::uint32_t>(static_cast<unsigned char>(buffer[0])) << 24) |
                           (static_cast<std::uint32_t>(static_cast<unsigned char>(buffer[1])) << 16) |
                           (static_cast<std::uint32_t>(static_cast<unsigned char>(buffer[2])) << 8) |
                           static_cast<std::uint32_t>(static_cast<unsigned char>(buffer[3]));
    // Tested before completeness, so an excessive length is reported from the prefix alone instead
    // of waiting for bytes that would fill the buffer.
    if (length > kMaxPayload) return Cut{CutKind::TooLong, {}, 0, length};
    // The subtraction cannot wrap, since at least 4 bytes are present here.
    if (buffer.size() - 4 < length) return Cut{CutKind::Incomplete, {}, 0, length};
    return Cut{CutKind::Frame, buffer.substr(4, length), 4 + static_cast<std::size_t>(length), length};
}

// The prefix is written byte by byte, highest first, so the result does not depend on the
// machine's byte order: a 258-byte payload starts with 00 00 01 02.
std::string frame(std::string_view payload) {
    std::string out;
    out.reserve(4 + payload.size());
    auto n = static_cast<std::uint32_t>(payload.size());
    out += static_cast<char>((n >> 24) & 0xFF);
    out += static_cast<char>((n >> 16) & 0xFF);
    out += static_cast<char>((n >> 8) & 0xFF);
    out += static_cast<char>(n & 0xFF);
    out += payload;
    return out;
}

std::optional<std::vector<std::string_view>> split_fields(std::string_view payload) {
    // Requiring the final NUL means the find below succeeds for each field, so nul is never npos.
    // "a", NUL, NUL, "b", NUL gives three fields: "a", an empty one and "b".
    if (payload.empty() || payload.back() != '\0') return std::nullopt;
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (start < payload.size()) {
        std::size_t nul = payload.find('\0', start);
        fields.push_back(payload.substr(start, nul - start));
        start = nul + 1;
    }
    return fields;
}

// ---- Outgoing fields ----

bool is_sendable_text(std::string_view text) {
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        // Bytes from 0x80 up fail, so UTF-8 text beyond ASCII is refused. NUL fails too, which
        // matters because it would split one field into two.
        if (!((c >= 0x20 && c <= 0x7E) || c == '\t' || c == '\n' || c == '\r')) return false;
    }
    return true;
}

std::string format_double(double value) {
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    if (value == 0) return "0";  // also turns -0 into 0
    // Fixed notation of the shortest round-trip digits for every magnitude a price or an amount has (the
    // general form would write 1000000 as 1e+06); the general form only far outside them.
    const double magnitude = std::fabs(value);
    // NaN fails both comparisons and takes the general form; FieldWriter::real records it as bad
    // before calling here.
    const bool ordinary = magnitude >= 1e-9 && magnitude < 1e16;
    // Enough for both forms: within the fixed range the longest text is a sign, "0.", a few zeros
    // and at most 17 significant digits.
    char buf[64];
    auto [end, ec] = ordinary ? std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed)
                              : std::to_chars(buf, buf + sizeof buf, value);
    if (ec != std::errc()) return "0";
    return std::string(buf, end);
}

std::string format_decimal(double value) {
    if (value == 0 || !std::isfinite(value)) return "0";
    // Fixed notation is used at any magnitude here, so the buffer must hold over 300 digits for
    // the largest and smallest doubles. 1e20 comes out as 1 and twenty zeros, where format_double
    // writes 1e+20.
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (ec != std::errc()) return "0";
    return std::string(buf, end);
}

FieldWriter& FieldWriter::integer(long long value) {
    payload_ += std::to_string(value);
    payload_ += '\0';
    return *this;
}

FieldWriter& FieldWriter::boolean(bool value) { return integer(value ? 1 : 0); }

FieldWriter& FieldWriter::real(double value) {
    // Infinity is allowed here, NaN is not. The field is still appended, so the failure shows up
    // in check() and not in the payload's layout.
    if (std::isnan(value) && !bad_text_) bad_text_ = "NaN";
    payload_ += format_double(value);
    payload_ += '\0';
    return *this;
}

// The dereferenced value is a plain double, so this calls the overload above and does not recurse.
// An absent value still takes up a field, which keeps the later ones in position.
FieldWriter& FieldWriter::real(std::optional<double> value) { return value ? real(*value) : empty(); }

FieldWriter& FieldWriter::integer(std::optional<long long> value) { return value ? integer(*value) : empty(); }

FieldWriter& FieldWriter::decimal(double value) {
    // Stricter than real(): infinities are refused as well. format_decimal writes "0" for them, so
    // without this record a bad quantity would pass as zero.
    if (!std::isfinite(value) && !bad_text_) bad_text_ = "a non-finite quantity";
    payload_ += format_decimal(value);
    payload_ += '\0';
    return *this;
}

FieldWriter& FieldWriter::text(std::string_view value) {
    // An earlier bad value is kept, so the error names the first one; shown() makes its
    // unprintable bytes readable.
    if (!is_sendable_text(value) && !bad_text_) bad_text_ = shown(value);
    payload_ += value;
    payload_ += '\0';
    return *this;
}

FieldWriter& FieldWriter::empty() {
    payload_ += '\0';
    return *this;
}

Status FieldWriter::check() const {
    if (bad_text_) return fail(Error::config(fmt::format("Invalid symbol in string: {}", *bad_text_)));
    return {};
}

// ---- Incoming fields ----

std::optional<long long> parse_integer(std::string_view text) {
    long long value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end pointer test refuses trailing characters, as in "12x". A leading '+' or space fails
    // too, since from_chars does not take them, and a value beyond 64 bits fails through ec.
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> parse_real(std::string_view text) {
    if (text == "Infinity" || text == "Infinite") return HUGE_VAL;
    if (text == "-Infinity" || text == "-Infinite") return -HUGE_VAL;
    if (text.empty()) return std::nullopt;
    // Only plain decimal numbers with an optional exponent: from_chars would also take "inf" and "nan".
    for (char c : text) {
        // '+' is let through for exponents such as "1.0E+4"; a leading one is still refused by
        // from_chars.
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == 'e' || c == 'E' || c == '+')) {
            return std::nullopt;
        }
    }
    double value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Comes before the range test because from_chars also sets ptr when the value is out of range,
    // so trailing text is refused in that case too.
    if (ptr != text.data() + text.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Too large in magnitude, or too small: decide by the exponent's sign.
        std::size_t e = text.find_first_of("eE");
        // "1e-400" becomes 0 and "1e400" infinity, each keeping the sign of the text.
        bool tiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
        bool negative = text.front() == '-';
        if (tiny) return negative ? -0.0 : 0.0;
        return negative ? -HUGE_VAL : HUGE_VAL;
    }
    if (ec != std::errc()) return std::nullopt;
    return value;
}

std::string decode_unicode_escapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto unit = escape_at(text, i);
        if (!unit) {
            out += text[i++];
            continue;
        }
        i += 6;
        std::uint32_t cp = *unit;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            auto low = escape_at(text, i);
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
                // 0x1F600.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                i += 6;
            } else {
                // A high half without its low half becomes the replacement character. i stays just
                // after it, so an escape that follows is decoded in its own right.
                cp = 0xFFFD;
            }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        append_utf8(out, static_cast<char32_t>(cp));
    }
    return out;
}

std::unexpected<Error> FieldReader::field_failure(const char* name, std::string_view problem, std::string_view value) {
    // Kept without the value, so that reason() is the same text for the same kind of failure
    // whatever the message held.
    reason_ = fmt::format("field {} {}", name, problem);
    return fail(Error::io(fmt::format("{}: {}", reason_, value)));
}

std::unexpected<Error> FieldReader::missing(const char* name) {
    reason_ = fmt::format("missing field {}", name);
    return fail(Error::io(reason_));
}

// The other getters all reach the fields through here. The position moves before any conversion,
// so a field whose text turns out to be bad has already been consumed.
Result<std::string_view> FieldReader::raw(const char* name) {
    if (next_ >= fields_.size()) return missing(name);
    return fields_[next_++];
}

Result<std::string> FieldReader::text(const char* name) { return std::string(KX_TRY(raw(name))); }

Result<std::string> FieldReader::escaped_text(const char* name) {
    return decode_unicode_escapes(KX_TRY(raw(name)));
}

Result<std::int64_t> FieldReader::long_integer(const char* name) {
    std::string_view t = KX_TRY(raw(name));
    if (t.empty()) return 0;
    auto v = parse_integer(t);
    if (!v) return field_failure(name, "is not an integer", fmt::format("'{}'", shown(t)));
    return static_cast<std::int64_t>(*v);
}

Result<int> FieldReader::integer(const char* name) {
    std::int64_t v = KX_TRY(long_integer(name));
    // Reading 64 bits first separates two failures: 2147483648 "is out of range", while a number
    // too large for 64 bits "is not an integer".
    if (v < INT_MIN || v > INT_MAX) {
        return field_failure(name, "is out of range", std::to_string(v));
    }
    return static_cast<int>(v);
}

Result<std::optional<int>> FieldReader::optional_integer(const char* name) {
    std::string_view t = KX_TRY(raw(name));
    if (t.empty()) return std::optional<int>();
    auto v = parse_integer(t);
    if (!v || *v < INT_MIN || *v > INT_MAX) return field_failure(name, "is not an integer", fmt::format("'{}'", shown(t)));
    // INT_MAX stands for "no value" here, whereas integer() returns it as an ordinary number.
    if (*v == INT_MAX) return std::optional<int>();
    return std::optional<int>(static_cast<int>(*v));
}

Result<bool> FieldReader::boolean(const char* name) { return KX_TRY(long_integer(name)) != 0; }

Result<double> FieldReader::real(const char* name) {
    std::string_view t = KX_TRY(raw(name));
    if (t.empty()) return 0.0;
    auto v = parse_real(t);
    if (!v) return field_failure(name, "is not a number", fmt::format("'{}'", shown(t)));
    return *v;
}

Result<std::optional<double>> FieldReader::optional_real(const char* name) {
    std::string_view t = KX_TRY(raw(name));
    if (t.empty()) return std::optional<double>();
    auto v = parse_real(t);
    if (!v) return field_failure(name, "is not a number", fmt::format("'{}'", shown(t)));
    // Catches positive infinity along with DBL_MAX; negative infinity is passed on as a value.
    if (*v >= DBL_MAX) return std::optional<double>();
    return v;
}

Result<std::optional<double>> FieldReader::decimal(const char* name) {
    std::string_view t = KX_TRY(raw(name));
    // Compared as text, before conversion: a double cannot hold 9223372036854775807 exactly and
    // would round it to 2^63.
    if (t.empty() || t == "2147483647" || t == "9223372036854775807") return std::optional<double>();
    auto v = parse_real(t);
    // "-1e400" also ends here, since parse_real turns it into negative infinity. Positive infinity
    // goes on to read as no value.
    if (!v || (std::isinf(*v) && *v < 0)) return field_failure(name, "is not a quantity", fmt::format("'{}'", shown(t)));
    if (*v >= DBL_MAX) return std::optional<double>();
    return v;
}

int MessageReader::count(const char* name, int fields_per_item) {
    int n = integer(name);
    if (!ok()) return 0;
    // The sign is tested first, as a negative n would turn into a huge size_t. remaining() no
    // longer includes the count itself: with 10 fields left and 3 per item, 3 passes and 4 fails.
    if (n < 0 || static_cast<std::size_t>(n) * static_cast<std::size_t>(fields_per_item) > remaining()) {
        if (!error_) {
            // field_failure also sets the reader's reason, so it has to run before that reason is
            // copied.
            error_ = fields_.field_failure(name, "is out of range", std::to_string(n)).error();
            reason_ = fields_.reason();
        }
        return 0;
    }
    return n;
}

}  // namespace kestrix::ibkr::tws
