#pragma once
// Framing and field encoding of the TWS API socket protocol: pure functions over bytes.
//
// A frame is a 4-byte big-endian payload length followed by the payload; the payload is a sequence of
// fields, each its text followed by one NUL. Payloads above kMaxPayload are a fatal framing error.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/error.hpp"
#include "core/ibkr/tws/messages.hpp"

namespace kestrix::ibkr::tws {

inline constexpr std::size_t kMaxPayload = 0xFFFFFF;  // 16 MiB - 1

// ---- Frames ----

enum class CutKind { Incomplete, Frame, TooLong };

struct Cut {
    CutKind kind = CutKind::Incomplete;
    std::string_view payload;   // Frame: the payload, a view into the buffer
    std::size_t consumed = 0;   // Frame: prefix + payload bytes to drop from the buffer
    std::uint32_t length = 0;   // Frame / TooLong: the announced payload length
};

// Cuts the first frame off the front of `buffer` (which may hold part of a frame or several frames).
Cut cut_frame(std::string_view buffer);

// A frame: the 4-byte length, then the payload as given.
std::string frame(std::string_view payload);

// Splits a payload into its fields. Nullopt when the payload is empty or does not end with NUL.
std::optional<std::vector<std::string_view>> split_fields(std::string_view payload);

// ---- Outgoing fields ----

// True for text the protocol allows in a field: printable ASCII, TAB, LF and CR.
bool is_sendable_text(std::string_view text);

// Builds a payload field by field. Text is appended as given: check it with is_sendable_text first
// (FieldWriter::check does it for every text field written through text()).
class FieldWriter {
public:
    // The message id, the first field of every outgoing message.
    FieldWriter& message(Out id) { return integer(static_cast<int>(id)); }
    FieldWriter& integer(long long value);
    FieldWriter& boolean(bool value);
    // Shortest text that round-trips, '.' as decimal point, no exponent for ordinary magnitudes;
    // "Infinity" for +inf.
    FieldWriter& real(double value);
    // Nullopt writes the "no value" form: an empty field.
    FieldWriter& real(std::optional<double> value);
    FieldWriter& integer(std::optional<long long> value);
    // A decimal quantity as plain text without exponent ("100", "0.5").
    FieldWriter& decimal(double value);
    FieldWriter& text(std::string_view value);
    FieldWriter& empty();

    // Ok when every text field written was sendable; otherwise Error::config naming the first bad one.
    Status check() const;
    const std::string& payload() const { return payload_; }

private:
    std::string payload_;
    std::optional<std::string> bad_text_;
};

// Formats a double as the writer does (exposed for the tests and the decimal encoder).
std::string format_double(double value);
std::string format_decimal(double value);

// ---- Incoming fields ----

// Reads the fields of one message in order. Every getter fails (Error::io naming the field and showing its
// value) on a missing field or on text that is not a number of the expected kind; the decoder then drops the
// message. `reason()` is the last failure without the value ("field conId is out of range").
class FieldReader {
public:
    explicit FieldReader(std::vector<std::string_view> fields) : fields_(std::move(fields)) {}

    Result<std::string_view> raw(const char* name);
    Result<std::string> text(const char* name);
    // Decodes \uXXXX escapes (UTF-16 units, surrogate pairs joined) into UTF-8; other backslashes stay.
    Result<std::string> escaped_text(const char* name);
    // Empty reads as 0. Decimal digits with an optional '-'; out of range fails.
    Result<int> integer(const char* name);
    Result<std::int64_t> long_integer(const char* name);
    // Empty or INT_MAX read as nullopt.
    Result<std::optional<int>> optional_integer(const char* name);
    // Non-zero is true; empty is false.
    Result<bool> boolean(const char* name);
    // Empty reads as 0; accepts Java exponents ("1.0E-4"), "Infinity", "-Infinity".
    Result<double> real(const char* name);
    // Empty, or >= DBL_MAX, reads as nullopt.
    Result<std::optional<double>> optional_real(const char* name);
    // A decimal quantity; empty, 2147483647, 9223372036854775807 and DBL_MAX or above read as nullopt.
    Result<std::optional<double>> decimal(const char* name);

    std::size_t position() const { return next_; }
    std::size_t remaining() const { return fields_.size() - next_; }
    const std::string& reason() const { return reason_; }

    // The failure of field `name`: "field {name} {problem}: {value}" (the value as the caller shows it), the
    // reason without the value.
    std::unexpected<Error> field_failure(const char* name, std::string_view problem, std::string_view value);

private:
    std::unexpected<Error> missing(const char* name);

    std::vector<std::string_view> fields_;
    std::size_t next_ = 0;
    std::string reason_;
};

// Reads a message's fields through a FieldReader and keeps the first failure: once a field fails, every
// later read gives its type's zero value without reading, and remaining() is 0 (so counted groups stop).
// A decoder reads every field plainly and asks for the outcome once, with finish().
class MessageReader {
public:
    explicit MessageReader(FieldReader& fields) : fields_(fields) {}

    std::string_view raw(const char* name) { return read(&FieldReader::raw, name); }
    std::string text(const char* name) { return read(&FieldReader::text, name); }
    std::string escaped_text(const char* name) { return read(&FieldReader::escaped_text, name); }
    int integer(const char* name) { return read(&FieldReader::integer, name); }
    std::int64_t long_integer(const char* name) { return read(&FieldReader::long_integer, name); }
    std::optional<int> optional_integer(const char* name) { return read(&FieldReader::optional_integer, name); }
    bool boolean(const char* name) { return read(&FieldReader::boolean, name); }
    double real(const char* name) { return read(&FieldReader::real, name); }
    std::optional<double> optional_real(const char* name) { return read(&FieldReader::optional_real, name); }
    std::optional<double> decimal(const char* name) { return read(&FieldReader::decimal, name); }

    // A count of repeated groups of at least `fields_per_item` fields each, bounded by the fields left so
    // that a hostile count cannot make the decoder loop or allocate beyond the frame. 0 after a failure.
    int count(const char* name, int fields_per_item);

    // Records a failure of the decoder's own (kept only when it is the first); its text is its reason.
    void fail(Error why) {
        if (error_) return;
        reason_ = why.message();
        error_ = std::move(why);
    }
    bool ok() const { return !error_.has_value(); }
    const std::optional<Error>& error() const { return error_; }
    // The first failure without the offending value, e.g. "field conId is out of range"; empty while ok().
    const std::string& reason() const { return reason_; }
    std::size_t remaining() const { return error_ ? 0 : fields_.remaining(); }

private:
    template <class T>
    T read(Result<T> (FieldReader::*getter)(const char*), const char* name) {
        if (error_) return T{};
        auto value = (fields_.*getter)(name);
        if (!value) {
            error_ = std::move(value).error();
            reason_ = fields_.reason();
            return T{};
        }
        return std::move(*value);
    }

    FieldReader& fields_;
    std::optional<Error> error_;
    std::string reason_;
};

// The field-level number parsers the reader uses (exposed for the tests).
std::optional<long long> parse_integer(std::string_view text);
std::optional<double> parse_real(std::string_view text);
std::string decode_unicode_escapes(std::string_view text);

}  // namespace kestrix::ibkr::tws
