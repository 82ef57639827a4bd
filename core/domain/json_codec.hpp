#pragma once
// JSON reading and writing for records, driven by one field table per record.
//
// Parsing: `parse_json(text)` builds a document (the same tree `nlohmann::json::parse` builds, the last of
// two equal keys winning) that also records which keys appeared more than once in each object. Parse a
// message once, then read any number of records from its nodes.
//
// Reading: a record declares its fields once, in a `JsonFields<Record>` specialisation:
//
//     struct Quote { std::string symbol; std::optional<double> bid; std::int64_t size = 0; };
//     template <> struct JsonFields<Quote> {
//         static constexpr auto fields = std::tuple{
//             field("symbol", &Quote::symbol).required(),     // missing key -> "missing field `symbol`"
//             field("bid", &Quote::bid, nan_as_none),          // codec chosen per field
//             field("size", &Quote::size).null_as_missing(),  // absent or null -> keeps the default 0
//         };
//     };
//     Result<JsonDocument> doc = parse_json(text);
//     Result<Quote> q = read_json<Quote>(*doc, doc->root()["body"]);   // or read_json<Quote>(text)
//
// The reader matches keys exactly, skips keys it does not list, fails when a listed key appeared twice
// ("duplicate field `side`"), fails on a wrong JSON type for a field, and leaves a missing field at the
// value the record's default member initialiser gives it (so "missing means empty/default" needs nothing
// more). Every failure is an `Error::Json` whose text names the field path, e.g.
// "field `legs`: field `price`: invalid type: string \"x\", expected a number".
//
// Codecs: a codec is any copyable constexpr value with
//     Status read(const Json& value, Member& out, const ReadContext& ctx) const;   // value is present
//     void write(OrderedJson& out, const Member& value) const;                      // only if written
// `read` sees every present value, null included (unless the field is `.null_as_missing()`).
// `Plain` (the default) handles std::string, bool, std::int64_t, std::int32_t (range-checked), double,
// Json (any value, stored unchanged), JsonValueText (the same, held as its text), records with a field table,
// std::optional<X> and OptionalText (null -> absent),
// std::vector<X> (JSON array) and std::map / std::unordered_map<std::string, X> (JSON object).
// `nan_as_none` and `string_or_number` are the two lenient codecs of the domain records;
// `wrong_type_as_absent` reads the loosely checked server replies.
//
// Writing: `to_json_value(record)` gives an `OrderedJson` object with the fields in table order, leaving
// out those marked `.read_only()`; `dump_json` / `write_json` turn it into text (indent < 0: compact).
// `write_json_text(value, writer)` writes the same text straight into a buffer through a `JsonTextWriter`,
// with no tree in between (a codec that is written has a second `write(JsonTextWriter&, const Member&)`).

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/util/compact_optional.hpp"
#include "core/util/error.hpp"
#include "core/domain/json_text.hpp"

namespace kestrix {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// A parsed JSON text with the duplicate keys of each object recorded. Move-only: the records are keyed by
// the identity of the object nodes, which a copy would not share. Do not modify the tree while reading
// records from it.
class JsonDocument {
public:
    JsonDocument() = default;
    JsonDocument(JsonDocument&&) noexcept = default;
    JsonDocument& operator=(JsonDocument&&) noexcept = default;
    JsonDocument(const JsonDocument&) = delete;
    JsonDocument& operator=(const JsonDocument&) = delete;

    const Json& root() const { return root_; }
    // Takes the tree out (the duplicate records no longer apply to it).
    Json release() && { duplicates_.clear(); return std::move(root_); }

    // Keys that appeared more than once in `object` (a node of this document), or null when none did.
    const std::vector<std::string>* duplicates(const Json& object) const;
    bool has_duplicates() const { return !duplicates_.empty(); }

private:
    friend Result<JsonDocument> parse_json(std::string_view text);
    friend class JsonDocumentBuilder;

    Json root_;
    std::unordered_map<const Json::object_t*, std::vector<std::string>> duplicates_;
};

// Parses one JSON text (RFC 8259, UTF-8, nothing but white space after the value). Objects nested deeper
// than `max_json_depth` are refused. Errors carry the reader's text, e.g.
// "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error ...".
inline constexpr std::size_t max_json_depth = 128;
Result<JsonDocument> parse_json(std::string_view text);

// Passed to codecs so nested records can consult the document's duplicate records. `doc` is null for a
// tree that was not made by parse_json (such a tree cannot hold duplicate keys).
struct ReadContext {
    const JsonDocument* doc = nullptr;
};

// Each record with a JSON form specialises this with `static constexpr auto fields = std::tuple{...};`.
template <class T>
struct JsonFields;

template <class T>
concept JsonRecord = requires { JsonFields<T>::fields; };

// ---- error texts (shared by all codecs) -----------------------------------------------------------------

namespace json_error {
// "invalid type: string \"12\", expected a number"
Error invalid_type(const Json& value, std::string_view expected);
// "invalid value: integer `3000000000`, expected a 32-bit integer"
Error invalid_value(const Json& value, std::string_view expected);
Error duplicate_field(std::string_view key);
Error missing_field(std::string_view key);
// Prefixes "field `key`: " to an error from a field's codec.
Error in_field(std::string_view key, const Error& inner);
// Prefixes "element N: " to an error from an array element's codec.
Error in_element(std::size_t index, const Error& inner);
}  // namespace json_error

// ---- field table --------------------------------------------------------------------------------------

struct Plain;

template <class Record, class Member, class Codec>
struct Field {
    std::string_view key;
    Member Record::*member;
    Codec codec;
    bool is_required = false;         // missing key fails the record
    bool is_written = true;           // false: read but never written
    bool is_null_as_missing = false;  // null treated as a missing key

    constexpr Field required() const { Field f = *this; f.is_required = true; return f; }
    constexpr Field read_only() const { Field f = *this; f.is_written = false; return f; }
    constexpr Field null_as_missing() const { Field f = *this; f.is_null_as_missing = true; return f; }
};

template <class Record, class Member, class Codec = Plain>
constexpr Field<Record, Member, Codec> field(std::string_view key, Member Record::*member, Codec codec = {}) {
    return {key, member, codec};
}

// A kept JSON value as its compact text (dumped with invalid UTF-8 replaced), and the value parsed back.
JsonValueText json_value_text(const Json& value);
Json json_value(const JsonValueText& text);

// ---- codecs ---------------------------------------------------------------------------------------------

template <class T>
Status read_record(const Json& node, T& out, const ReadContext& ctx);
template <class T>
OrderedJson to_json_value(const T& value);

// Writes JSON text token by token into a string, byte for byte as `dump_json` writes the equivalent tree:
// the same separators and indentation (indent < 0: compact; `{}` and `[]` for empty containers), strings
// escaped the same way (control characters as \b \t \n \f \r or \u00xx, other bytes unchanged), numbers
// in the same forms (NaN and infinities as null). Text that is not valid UTF-8 is an error, with the text
// dump_json gives for it: error() keeps the first one, and the text written since is not to be used.
class JsonTextWriter {
public:
    // `level`: the nesting level the first value is written at (its members are indented one level more).
    explicit JsonTextWriter(std::string& out, int indent = -1, int level = 0)
        : out_(out), indent_(indent), level_(level) {}

    void null() { value_prefix(); out_.append("null"); }
    void boolean(bool v) { value_prefix(); out_.append(v ? "true" : "false"); }
    void integer(std::int64_t v);
    void unsigned_integer(std::uint64_t v);
    void number(double v);
    void string(std::string_view v) { value_prefix(); quoted(v); }
    // Any parsed value, as dump_json writes it at this position.
    void value(const Json& v);

    void begin_object() { open('{'); }
    void key(std::string_view k);
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }

    bool ok() const { return !error_; }
    const std::optional<Error>& error() const { return error_; }

private:
    void value_prefix();
    void open(char bracket);
    void close(char bracket);
    void newline_indent(int level);
    void quoted(std::string_view v);

    std::string& out_;
    int indent_;
    int level_;
    bool after_key_ = false;
    std::vector<std::size_t> counts_;  // members written so far in each open container
    std::optional<Error> error_;
};
template <class T>
void write_json_text(const T& value, JsonTextWriter& out);

// The text dump_json gives for the number `v` (null for NaN and infinities), stored at `p`, which has room
// for json_number_room bytes; returns its end. JsonTextWriter::number writes it.
inline constexpr std::size_t json_number_room = 64;
char* put_json_number(char* p, double v);

namespace json_detail {
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T> struct is_string_map : std::false_type {};
template <class V, class C, class A> struct is_string_map<std::map<std::string, V, C, A>> : std::true_type {};
template <class V, class H, class E, class A>
struct is_string_map<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};

Status read_string(const Json& v, std::string& out);
Status read_bool(const Json& v, bool& out);
Status read_int64(const Json& v, std::int64_t& out);
Status read_int32(const Json& v, std::int32_t& out);
Status read_double(const Json& v, double& out);
}  // namespace json_detail

// The default codec: strict JSON types, null only where the member is optional.
struct Plain {
    template <class M>
    Status read(const Json& v, M& out, const ReadContext& ctx) const {
        using namespace json_detail;
        if constexpr (std::is_same_v<M, OptionalText>) {
            if (v.is_null()) out.reset();
            else if (v.is_string()) out = v.get_ref<const std::string&>();
            else return fail(json_error::invalid_type(v, "a string"));
            return {};
        } else if constexpr (std::is_same_v<M, JsonValueText>) {
            if (v.is_null()) out.reset();
            else out = json_value_text(v);
            return {};
        } else if constexpr (is_optional<M>::value) {
            if (v.is_null()) {
                out.reset();
                return {};
            }
            typename M::value_type inner{};
            KX_TRY(read(v, inner, ctx));
            out = std::move(inner);
            return {};
        } else if constexpr (std::is_same_v<M, std::string>) {
            return read_string(v, out);
        } else if constexpr (std::is_same_v<M, bool>) {
            return read_bool(v, out);
        } else if constexpr (std::is_same_v<M, std::int64_t>) {
            return read_int64(v, out);
        } else if constexpr (std::is_same_v<M, std::int32_t>) {
            return read_int32(v, out);
        } else if constexpr (std::is_same_v<M, double>) {
            return read_double(v, out);
        } else if constexpr (std::is_same_v<M, Json>) {
            out = v;
            return {};
        } else if constexpr (is_vector<M>::value) {
            if (!v.is_array()) return fail(json_error::invalid_type(v, "an array"));
            const auto& arr = v.get_ref<const Json::array_t&>();
            M result;
            result.reserve(arr.size());
            for (std::size_t i = 0; i < arr.size(); ++i) {
                typename M::value_type item{};
                if (auto st = read(arr[i], item, ctx); !st) return fail(json_error::in_element(i, st.error()));
                result.push_back(std::move(item));
            }
            out = std::move(result);
            return {};
        } else if constexpr (is_string_map<M>::value) {
            if (!v.is_object()) return fail(json_error::invalid_type(v, "an object"));
            M result;
            for (const auto& [key, item_json] : v.get_ref<const Json::object_t&>()) {
                typename M::mapped_type item{};
                if (auto st = read(item_json, item, ctx); !st) return fail(json_error::in_field(key, st.error()));
                result.emplace(key, std::move(item));
            }
            out = std::move(result);
            return {};
        } else if constexpr (JsonRecord<M>) {
            return read_record(v, out, ctx);
        } else {
            static_assert(sizeof(M) == 0, "Plain: unsupported member type; give the field a codec");
        }
    }

    template <class M>
    void write(OrderedJson& out, const M& value) const {
        using namespace json_detail;
        if constexpr (is_optional<M>::value) {
            if (!value) out = nullptr;
            else write(out, *value);
        } else if constexpr (std::is_same_v<M, OptionalText>) {
            if (!value) out = nullptr;
            else out = std::string(*value);
        } else if constexpr (std::is_same_v<M, JsonValueText>) {
            if (!value) out = nullptr;
            else out = OrderedJson(json_value(value));
        } else if constexpr (std::is_same_v<M, Json>) {
            out = OrderedJson(value);
        } else if constexpr (is_vector<M>::value) {
            out = OrderedJson::array();
            for (const auto& item : value) {
                OrderedJson j;
                write(j, item);
                out.push_back(std::move(j));
            }
        } else if constexpr (is_string_map<M>::value) {
            out = OrderedJson::object();
            for (const auto& [key, item] : value) {
                OrderedJson j;
                write(j, item);
                out[key] = std::move(j);
            }
        } else if constexpr (JsonRecord<M>) {
            out = to_json_value(value);
        } else {
            out = value;  // string, bool, integers, double (NaN and infinities print as null)
        }
    }

    template <class M>
    void write(JsonTextWriter& out, const M& value) const {
        using namespace json_detail;
        if constexpr (is_optional<M>::value) {
            if (!value) out.null();
            else write(out, *value);
        } else if constexpr (std::is_same_v<M, OptionalText>) {
            if (!value) out.null();
            else out.string(*value);
        } else if constexpr (std::is_same_v<M, JsonValueText>) {
            if (!value) out.null();
            else out.value(json_value(value));
        } else if constexpr (std::is_same_v<M, Json>) {
            out.value(value);
        } else if constexpr (is_vector<M>::value) {
            out.begin_array();
            for (const auto& item : value) write(out, item);
            out.end_array();
        } else if constexpr (is_string_map<M>::value) {
            // Written in the tree's key order (an unordered map's own order, as the tree writer keeps it).
            out.begin_object();
            for (const auto& [key, item] : value) {
                out.key(key);
                write(out, item);
            }
            out.end_object();
        } else if constexpr (JsonRecord<M>) {
            write_json_text(value, out);
        } else if constexpr (std::is_same_v<M, std::string>) {
            out.string(value);
        } else if constexpr (std::is_same_v<M, bool>) {
            out.boolean(value);
        } else if constexpr (std::is_same_v<M, double>) {
            out.number(value);
        } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
            out.integer(value);
        } else if constexpr (std::is_integral_v<M>) {
            out.unsigned_integer(value);
        } else {
            out.value(Json(value));
        }
    }
};

// Optional number, lenient: null, strings (even "12" or "NaN"), booleans, arrays and objects read as
// absent; any JSON number reads as a double. Writes absent, NaN and infinities as null, other values as
// numbers in shortest round-trip form keeping a fraction (100.0).
struct NanAsNone {
    Status read(const Json& v, std::optional<double>& out, const ReadContext& ctx) const;
    Status read(const Json& v, OptionalNumber& out, const ReadContext& ctx) const;
    void write(OrderedJson& out, const std::optional<double>& value) const;
    void write(JsonTextWriter& out, const std::optional<double>& value) const;
};
inline constexpr NanAsNone nan_as_none{};

// Optional text from a string or any other JSON value: null -> absent; a string -> its text; a number ->
// its JSON text (123456, 1.5); a boolean, array or object -> its compact JSON text. Writes a string or null.
struct StringOrNumber {
    Status read(const Json& v, std::optional<std::string>& out, const ReadContext& ctx) const;
    Status read(const Json& v, OptionalText& out, const ReadContext& ctx) const;
    void write(OrderedJson& out, const std::optional<std::string>& value) const;
    void write(JsonTextWriter& out, const std::optional<std::string>& value) const;
    void write(OrderedJson& out, const OptionalText& value) const;
    void write(JsonTextWriter& out, const OptionalText& value) const;
};
inline constexpr StringOrNumber string_or_number{};

// Optional value of anything `Plain` reads, lenient: a value `Plain` would refuse (null or another JSON
// type, a record that does not read) reads as absent instead of failing the record. Read only.
struct WrongTypeAsAbsent {
    template <class M>
    Status read(const Json& v, std::optional<M>& out, const ReadContext& ctx) const {
        M inner{};
        if (Plain{}.read(v, inner, ctx)) out = std::move(inner);
        else out.reset();
        return {};
    }
};
inline constexpr WrongTypeAsAbsent wrong_type_as_absent{};

// ---- reading --------------------------------------------------------------------------------------------

namespace json_detail {
template <class T, class F>
bool read_one_field(const F& f, const Json::object_t& obj, T& out, const ReadContext& ctx, Status& status) {
    auto it = obj.find(f.key);  // exact, case-sensitive
    if (it == obj.end() || (f.is_null_as_missing && it->second.is_null())) {
        if (f.is_required) {
            status = fail(json_error::missing_field(f.key));
            return false;
        }
        return true;
    }
    if (auto st = f.codec.read(it->second, out.*(f.member), ctx); !st) {
        status = fail(json_error::in_field(f.key, st.error()));
        return false;
    }
    return true;
}

template <class T>
bool is_listed_key(std::string_view key) {
    return std::apply([&](const auto&... f) { return ((f.key == key) || ...); }, JsonFields<T>::fields);
}
}  // namespace json_detail

// Reads the fields of `out` from the object `node`; fields missing from the object keep their value.
template <class T>
Status read_record(const Json& node, T& out, const ReadContext& ctx) {
    if (!node.is_object()) return fail(json_error::invalid_type(node, "an object"));
    if (ctx.doc != nullptr) {
        if (const auto* dups = ctx.doc->duplicates(node)) {
            for (const auto& key : *dups)
                if (json_detail::is_listed_key<T>(key)) return fail(json_error::duplicate_field(key));
        }
    }
    const auto& obj = node.get_ref<const Json::object_t&>();
    Status status;
    std::apply([&](const auto&... f) { (json_detail::read_one_field(f, obj, out, ctx, status) && ...); },
               JsonFields<T>::fields);
    return status;
}

// Reads a value of type T (a record, or anything `Plain` reads) from a node of `doc`.
template <class T>
Result<T> read_json(const JsonDocument& doc, const Json& node) {
    T value{};
    KX_TRY(Plain{}.read(node, value, ReadContext{&doc}));
    return value;
}

template <class T>
Result<T> read_json(const JsonDocument& doc) {
    return read_json<T>(doc, doc.root());
}

// Parses `text` and reads its root as T.
template <class T>
Result<T> read_json(std::string_view text) {
    auto doc = KX_TRY(parse_json(text));
    return read_json<T>(doc, doc.root());
}

// Reads from a tree that was built in code or by nlohmann directly (no duplicate detection possible).
template <class T>
Result<T> read_json_value(const Json& node) {
    T value{};
    KX_TRY(Plain{}.read(node, value, ReadContext{}));
    return value;
}

// ---- reading records straight from text ------------------------------------------------------------
//
// For large messages the tree costs about ten times the text. `JsonCursor` reads one JSON text front to
// back and `stream_read(cursor, value)` fills a record (anything `Plain` reads) from it through the same
// field tables and codecs, without a tree. It takes only what parse_json accepts and yields exactly the
// values the tree would hold; whatever it cannot read that way stops it for good (`ok()` false): a
// byte-order mark, escaped surrogates, integers beyond 64 bits, numbers out of a double's range, nesting
// deeper than `max_depth`, a repeated key of a record or map, a value of the wrong shape, or text that is
// not JSON. A caller that sees it stop reads the text with parse_json and read_json instead, which decide;
// so a success here is the tree path's success with the same values, and nothing else is promised.

class JsonCursor {
public:
    static constexpr std::size_t max_depth = 100;  // well inside max_json_depth

    // Reads `text` from `pos`, already inside `depth` open containers.
    explicit JsonCursor(std::string_view text, std::size_t pos = 0, std::size_t depth = 0)
        : text_(text), pos_(pos), depth_(depth) {}

    bool ok() const { return ok_; }
    bool stop() { ok_ = false; return false; }
    // The number of elements of the array that comes next (checked as skip() checks), without moving.
    std::optional<std::size_t> count_elements() const;
    std::size_t pos() const { return pos_; }
    // The bytes of the text from the position on.
    std::size_t remaining() const { return text_.size() - pos_; }

    // The next byte after white space, or 0 at the end of the text or once stopped.
    char peek();
    // Consumes `c` (after white space) or stops.
    bool expect(char c);
    // Enters an object ('{') or array ('['), or stops.
    bool open(char bracket);
    // Between the members of a container opened with `open`: true when another member follows (after the
    // separating ','), false at the closing bracket (consumed) or once stopped.
    bool more(char closing, bool& first);

    // A string token. The view points into the text or into a scratch buffer that the next string reuses.
    bool string(std::string_view& out);
    bool string(std::string& out);
    // Consumes `null` when it is next; false (and no progress) for anything else.
    bool null();
    bool boolean(bool& out);

    struct Number {
        enum class Kind { Signed, Unsigned, Float } kind = Kind::Unsigned;
        std::int64_t i = 0;   // Signed: negative integers, as the tree stores them
        std::uint64_t u = 0;  // Unsigned: integers without a sign
        double d = 0.0;       // Float; for the other kinds the integer converted, as Json::get<double> gives
    };
    bool number(Number& out);
    bool at_number() { const char c = peek(); return c == '-' || (c >= '0' && c <= '9'); }

    // Any value as the tree would hold it (the repeated key it does not read exactly stops it).
    bool value(Json& out);
    // Any value as the compact text that tree's `dump()` gives: copied straight into `out` when the keys of
    // each object in it come in ascending byte order (the tree's order), else through a tree.
    bool dump_value(std::string& out);
    // Any value, checked and dropped.
    bool skip();
    // Nothing but white space remains.
    bool end();

private:
    void ws();
    bool literal(std::string_view word);
    // dump_value's copy; clears `ordered` (and gives up) at keys out of order.
    bool copy_value(JsonTextWriter& out, bool& ordered);
    // Reads the string whose opening quote is at pos_; `out` set to a view of the text when it holds no
    // escape, else to scratch_.
    bool string_token(std::string_view& out);

    std::string_view text_;
    std::size_t pos_;
    std::size_t depth_;
    bool ok_ = true;
    std::string scratch_;
};

template <class M>
bool stream_read(JsonCursor& c, M& out);

namespace json_detail {

template <class Codec, class M>
bool stream_codec(const Codec& codec, JsonCursor& c, M& out) {
    if constexpr (std::is_same_v<Codec, Plain>) {
        return stream_read(c, out);
    } else if constexpr (std::is_same_v<Codec, NanAsNone>) {
        JsonCursor::Number n;
        if (c.at_number()) {
            if (!c.number(n)) return false;
            out = n.d;
            return true;
        }
        out.reset();
        return c.skip();
    } else if constexpr (std::is_same_v<Codec, StringOrNumber>) {
        if (c.null()) {
            out.reset();
            return true;
        }
        if (c.peek() == '"') {
            std::string_view text;
            if (!c.string(text)) return false;
            out = text;
            return true;
        }
        Json v;
        if (!c.value(v)) return false;
        return codec.read(v, out, ReadContext{}).has_value() || c.stop();
    } else {
        // Any other codec reads the value as a (small) tree; one without repeated keys, so the context needs
        // no document.
        Json v;
        if (!c.value(v)) return false;
        return codec.read(v, out, ReadContext{}).has_value() || c.stop();
    }
}

template <class T, std::size_t I>
bool stream_field(JsonCursor& c, T& out, std::uint64_t& keys, std::uint64_t& given) {
    const auto& f = std::get<I>(JsonFields<T>::fields);
    if (keys & (std::uint64_t{1} << I)) return c.stop();  // the tree path fails the record on it
    keys |= std::uint64_t{1} << I;
    if (f.is_null_as_missing && c.null()) return true;
    given |= std::uint64_t{1} << I;
    return stream_codec(f.codec, c, out.*(f.member));
}

template <class T, std::size_t... I>
bool stream_record(JsonCursor& c, T& out, std::index_sequence<I...>) {
    static_assert(sizeof...(I) <= 64, "stream_record: at most 64 fields");
    if (!c.open('{')) return false;
    std::uint64_t keys = 0, given = 0;
    bool first = true;
    while (c.more('}', first)) {
        std::string_view key;
        if (!c.string(key) || !c.expect(':')) return false;
        bool matched = false;
        bool good = ((std::get<I>(JsonFields<T>::fields).key == key
                          ? (matched = true, stream_field<T, I>(c, out, keys, given))
                          : false) ||
                     ...);
        if (!matched) good = c.skip();
        if (!good) return false;
    }
    if (!c.ok()) return false;
    const bool complete =
        ((!std::get<I>(JsonFields<T>::fields).is_required || (given & (std::uint64_t{1} << I)) != 0) && ...);
    return complete || c.stop();
}

}  // namespace json_detail

// Reads `out` from the next value of the cursor with `Plain`'s rules (records through their field tables).
// False once the cursor stops; `out` is then unspecified.
template <class M>
bool stream_read(JsonCursor& c, M& out) {
    using namespace json_detail;
    if (!c.ok()) return false;
    if constexpr (std::is_same_v<M, OptionalText>) {
        if (c.null()) {
            out.reset();
            return true;
        }
        std::string_view text;
        if (!c.string(text)) return false;
        out = text;
        return true;
    } else if constexpr (std::is_same_v<M, JsonValueText>) {
        if (c.null()) {
            out.reset();
            return true;
        }
        std::string text;
        if (!c.dump_value(text)) return false;
        out = JsonValueText::from_compact_text(text);
        return true;
    } else if constexpr (is_optional<M>::value) {
        if (c.null()) {
            out.reset();
            return true;
        }
        typename M::value_type inner{};
        if (!stream_read(c, inner)) return false;
        out = std::move(inner);
        return true;
    } else if constexpr (std::is_same_v<M, std::string>) {
        return c.string(out);
    } else if constexpr (std::is_same_v<M, bool>) {
        return c.boolean(out);
    } else if constexpr (std::is_same_v<M, std::int64_t> || std::is_same_v<M, std::int32_t>) {
        JsonCursor::Number n;
        if (!c.number(n)) return false;
        if (n.kind == JsonCursor::Number::Kind::Float) return c.stop();
        using L = std::numeric_limits<M>;
        if (n.kind == JsonCursor::Number::Kind::Unsigned) {
            if (n.u > static_cast<std::uint64_t>(L::max())) return c.stop();
            out = static_cast<M>(n.u);
        } else {
            if (n.i < static_cast<std::int64_t>(L::min())) return c.stop();
            out = static_cast<M>(n.i);
        }
        return true;
    } else if constexpr (std::is_same_v<M, double>) {
        JsonCursor::Number n;
        if (!c.number(n)) return false;
        out = n.d;
        return true;
    } else if constexpr (std::is_same_v<M, Json>) {
        return c.value(out);
    } else if constexpr (is_vector<M>::value) {
        if (!c.open('[')) return false;
        out.clear();  // keeps the capacity a caller reserved
        bool first = true;
        while (c.more(']', first)) {
            out.emplace_back();
            if (!stream_read(c, out.back())) return false;
        }
        return c.ok();
    } else if constexpr (is_string_map<M>::value) {
        if (!c.open('{')) return false;
        M result;
        bool first = true;
        while (c.more('}', first)) {
            std::string key;
            if (!c.string(key) || !c.expect(':')) return false;
            typename M::mapped_type item{};
            if (!stream_read(c, item)) return false;
            // The tree keeps the last of two equal keys and reads only that one.
            if (!result.emplace(std::move(key), std::move(item)).second) return c.stop();
        }
        if (!c.ok()) return false;
        out = std::move(result);
        return true;
    } else if constexpr (JsonRecord<M>) {
        return stream_record(c, out,
                             std::make_index_sequence<std::tuple_size_v<std::decay_t<decltype(JsonFields<M>::fields)>>>{});
    } else {
        static_assert(sizeof(M) == 0, "stream_read: unsupported member type");
    }
}

// ---- writing --------------------------------------------------------------------------------------------

// A record as an object with its written fields in table order; other values as `Plain` writes them.
template <class T>
OrderedJson to_json_value(const T& value) {
    if constexpr (JsonRecord<T>) {
        OrderedJson out = OrderedJson::object();
        std::apply(
            [&](const auto&... f) {
                (
                    [&] {
                        if (!f.is_written) return;
                        OrderedJson j;
                        f.codec.write(j, value.*(f.member));
                        out[std::string(f.key)] = std::move(j);
                    }(),
                    ...);
            },
            JsonFields<T>::fields);
        return out;
    } else {
        OrderedJson out;
        Plain{}.write(out, value);
        return out;
    }
}

// JSON text of a tree; indent < 0 gives the compact form, otherwise that many blanks per level.
// Fails (Error::Json) only on text that is not valid UTF-8.
Result<std::string> dump_json(const OrderedJson& value, int indent = -1);
Result<std::string> dump_json(const Json& value, int indent = -1);

// Writes the text `dump_json(to_json_value(value), ...)` gives straight into the writer.
template <class T>
void write_json_text(const T& value, JsonTextWriter& out) {
    if constexpr (JsonRecord<T>) {
        out.begin_object();
        std::apply(
            [&](const auto&... f) {
                (
                    [&] {
                        if (!f.is_written) return;
                        out.key(f.key);
                        f.codec.write(out, value.*(f.member));
                    }(),
                    ...);
            },
            JsonFields<T>::fields);
        out.end_object();
    } else {
        Plain{}.write(out, value);
    }
}

template <class T>
Result<std::string> write_json(const T& value, int indent = -1) {
    return dump_json(to_json_value(value), indent);
}

}  // namespace kestrix
