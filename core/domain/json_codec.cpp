/*
 * Converts JSON text to and from values along two paths, one through an nlohmann tree and one
 * straight over the text. On the tree path, parse_json feeds a SAX builder that fills a
 * JsonDocument, and the read functions then check each node's type and range and report mismatches
 * through json_error. On the text path, JsonCursor walks the input in place and gives up through
 * stop() both on bad input and on valid input it leaves to the tree, such as surrogate escapes or
 * repeated keys. JsonTextWriter appends to a string and relies on call order: a key before its
 * member's value, and a close for each open.
 */
#include "core/domain/json_codec.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace kestrix {

// Records are found by the address of the object's storage, so the argument must be a node of this
// document's own tree; an equal object copied elsewhere has another address. Null means that no
// key was repeated.
const std::vector<std::string>* JsonDocument::duplicates(const Json& object) const {
    if (duplicates_.empty() || !object.is_object()) return nullptr;
    auto it = duplicates_.find(object.get_ptr<const Json::object_t*>());
    return it == duplicates_.end() ? nullptr : &it->second;
}

// Builds the same tree as nlohmann::json::parse through its SAX interface, noting per object every key
// that appears again. A repeated key's later value replaces the earlier one, as json::parse does.
class JsonDocumentBuilder final : public nlohmann::json_sax<Json> {
public:
    explicit JsonDocumentBuilder(JsonDocument& doc) : doc_(doc) { stack_.reserve(16); }

    // Empty unless parse_error or the depth limit in open() stopped the parse.
    const std::string& error() const { return error_; }

    bool null() override { put(nullptr); return true; }
    bool boolean(bool v) override { put(v); return true; }
    bool number_integer(number_integer_t v) override { put(v); return true; }
    bool number_unsigned(number_unsigned_t v) override { put(v); return true; }
    bool number_float(number_float_t v, const string_t&) override { put(v); return true; }
    bool string(string_t& v) override { put(std::move(v)); return true; }
    bool binary(binary_t& v) override { put(Json::binary(std::move(v))); return true; }

    bool start_object(std::size_t) override { return open(Json::value_t::object); }
    bool start_array(std::size_t) override { return open(Json::value_t::array); }
    // Only the pointer is dropped: put() built the container inside its parent when it was opened,
    // so nothing has to be attached here.
    bool end_object() override { stack_.pop_back(); return true; }
    bool end_array() override { stack_.pop_back(); return true; }

    // Creates the member at once with a null value and aims slot_ at it for the value that
    // follows. For {"a":1,"a":2,"a":3} the record of the object lists "a" once and the member ends
    // as 3.
    bool key(string_t& k) override {
        auto& obj = stack_.back()->get_ref<Json::object_t&>();
        auto [it, inserted] = obj.try_emplace(std::move(k));
        if (!inserted) {
            auto& dups = doc_.duplicates_[&obj];
            // The search keeps a key that appears three or more times from being listed twice.
            if (std::find(dups.begin(), dups.end(), it->first) == dups.end()) dups.push_back(it->first);
            // This has to run before the value is set to null, because it walks the old subtree to
            // find the addresses of its objects.
            forget(it->second);
            it->second = nullptr;
        }
        slot_ = &it->second;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        // The library's message is kept for parse_json, and returning false ends the parse.
        error_ = e.what();
        return false;
    }

private:
    template <class V>
    Json* put(V&& v) {
        // Places a value where the parse stands: as the root when nothing is open, at the end of
        // an open array, or in the slot that key() prepared. The returned address is that of the
        // stored value, which open() needs to fill a container in place.
        if (stack_.empty()) {
            doc_.root_ = Json(std::forward<V>(v));
            return &doc_.root_;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            auto& arr = parent.get_ref<Json::array_t&>();
            arr.emplace_back(std::forward<V>(v));
            return &arr.back();
        }
        *slot_ = Json(std::forward<V>(v));
        return slot_;
    }

    bool open(Json::value_t type) {
        // The check comes before the push, so exactly max_json_depth containers may be open at
        // once. The message is set here because stopping from a start callback does not lead to a
        // parse_error call.
        if (stack_.size() >= max_json_depth) {
            error_ = fmt::format("JSON nested deeper than {} levels", max_json_depth);
            return false;
        }
        // Constructing a Json from a value_t gives an empty container of that type, and its
        // children are then added inside the parent's own storage.
        stack_.push_back(put(type));
        return true;
    }

    // Drops the duplicate records of a subtree about to be replaced, so a later object that happens to
    // reuse its storage does not inherit them.
    void forget(const Json& old) {
        if (doc_.duplicates_.empty() || !old.is_structured()) return;
        // An explicit work list takes the place of recursion; scalars are left out, since only
        // objects have records and only containers can hold objects.
        std::vector<const Json*> todo{&old};
        while (!todo.empty()) {
            const Json* node = todo.back();
            todo.pop_back();
            if (node->is_object()) {
                doc_.duplicates_.erase(node->get_ptr<const Json::object_t*>());
                for (const auto& [_, child] : node->get_ref<const Json::object_t&>())
                    if (child.is_structured()) todo.push_back(&child);
            } else if (node->is_array()) {
                for (const auto& child : node->get_ref<const Json::array_t&>())
                    if (child.is_structured()) todo.push_back(&child);
            }
        }
    }

    JsonDocument& doc_;
    // The open containers, innermost last. The pointers stay valid because a parent gets no new
    // element while one of its children is open, so its storage does not move.
    std::vector<Json*> stack_;
    // The member awaiting its value, set by key(). Keys of a nested object overwrite it, which
    // does no harm because the outer object's next value is preceded by its own key().
    Json* slot_ = nullptr;
    std::string error_;
};

// Gives the tree with its repeated-key records, or a JSON error; both a refusal by the builder and
// an exception from the library end up as the error.
Result<JsonDocument> parse_json(std::string_view text) {
    JsonDocument doc;
    try {
        JsonDocumentBuilder builder(doc);
        if (!Json::sax_parse(text.data(), text.data() + text.size(), &builder)) {
            return fail(Error::json(builder.error().empty() ? std::string("invalid JSON") : builder.error()));
        }
    } catch (const std::exception& e) {
        return fail(Error::json(e.what()));
    }
    // The records hold addresses of objects on the heap. Moving the document hands those objects
    // over unchanged, whereas copying the tree would give them new addresses.
    return doc;
}

namespace json_error {
namespace {
// Names a value for an error message: scalars with their content, such as integer `5`, containers
// only by kind so that the message stays short.
std::string describe(const Json& v) {
    switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    // With the replace handler, invalid UTF-8 in the string becomes a replacement character; the
    // default handler would throw while the error is being built.
    case Json::value_t::string: return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    default: return "a binary value";
    }
}
}  // namespace

// For a value of the wrong kind; invalid_value is for the right kind with an unacceptable content.
// A string where a number belongs reads: invalid type: string "x", expected an integer.
Error invalid_type(const Json& value, std::string_view expected) {
    return Error::json(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}
Error invalid_value(const Json& value, std::string_view expected) {
    return Error::json(fmt::format("invalid value: {}, expected {}", describe(value), expected));
}
Error duplicate_field(std::string_view key) { return Error::json(fmt::format("duplicate field `{}`", key)); }
Error missing_field(std::string_view key) { return Error::json(fmt::format("missing field `{}`", key)); }
// Wrapping at each level on the way out makes the message read from the outside in, for example:
// field `orders`: element 2: missing field `id`.
Error in_field(std::string_view key, const Error& inner) {
    return Error::json(fmt::format("field `{}`: {}", key, inner.message()));
}
Error in_element(std::size_t index, const Error& inner) {
    return Error::json(fmt::format("element {}: {}", index, inner.message()));
}
}  // namespace json_error

namespace json_detail {

// As in the other read functions here, a mismatch returns the error and leaves `out` as it was.
Status read_string(const Json& v, std::string& out) {
    if (!v.is_string()) return fail(json_error::invalid_type(v, "a string"));
    out = v.get_ref<const std::string&>();
    return {};
}

Status read_bool(const Json& v, bool& out) {
    if (!v.is_boolean()) return fail(json_error::invalid_type(v, "a boolean"));
    out = v.get<bool>();
    return {};
}

Status read_int64(const Json& v, std::int64_t& out) {
    // True for signed and unsigned integers but not for floats, so 1.0 is refused as an invalid
    // type although its value is whole.
    if (!v.is_number_integer()) return fail(json_error::invalid_type(v, "an integer"));
    // Only the unsigned form can exceed the range: 9223372036854775808, one above the largest
    // int64, is refused here and would otherwise wrap to a negative number.
    if (v.is_number_unsigned() &&
        v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail(json_error::invalid_value(v, "a 64-bit integer"));
    out = v.get<std::int64_t>();
    return {};
}

Status read_int32(const Json& v, std::int32_t& out) {
    if (!v.is_number_integer()) return fail(json_error::invalid_type(v, "a 32-bit integer"));
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    // The unsigned form is compared as unsigned. Read as int64 first, 18446744073709551615 would
    // turn into -1 and pass the range check.
    if (v.is_number_unsigned() ? v.get<std::uint64_t>() > static_cast<std::uint64_t>(hi)
                               : (v.get<std::int64_t>() < lo || v.get<std::int64_t>() > hi))
        return fail(json_error::invalid_value(v, "a 32-bit integer"));
    out = static_cast<std::int32_t>(v.get<std::int64_t>());
    return {};
}

// Integers are accepted too; those beyond 2^53 may be rounded to the nearest double.
Status read_double(const Json& v, double& out) {
    if (!v.is_number()) return fail(json_error::invalid_type(v, "a number"));
    out = v.get<double>();
    return {};
}

}  // namespace json_detail

// This read does not fail: null, a string such as "NaN" or any other value that is not a number
// empties `out`.
Status NanAsNone::read(const Json& v, std::optional<double>& out, const ReadContext&) const {
    if (v.is_number()) out = v.get<double>();
    else out.reset();
    return {};
}

Status NanAsNone::read(const Json& v, OptionalNumber& out, const ReadContext&) const {
    if (v.is_number()) out = v.get<double>();
    else out.reset();
    return {};
}

void NanAsNone::write(OrderedJson& out, const std::optional<double>& value) const {
    // A non-finite number is stored as an explicit null, so the tree itself already holds what the
    // text will say.
    if (value && std::isfinite(*value)) out = *value;
    else out = nullptr;
}

// Accepts every kind of value. Null empties `out`, a string is taken without its quotes, and
// anything else becomes its compact JSON text: 12 gives "12", true gives "true", [1,2] gives
// "[1,2]".
Status StringOrNumber::read(const Json& v, std::optional<std::string>& out, const ReadContext&) const {
    if (v.is_null()) out.reset();
    else if (v.is_string()) out = v.get_ref<const std::string&>();
    else out = v.dump(-1, ' ', false, Json::error_handler_t::replace);
    return {};
}

Status StringOrNumber::read(const Json& v, OptionalText& out, const ReadContext& ctx) const {
    std::optional<std::string> text;
    // Going through the other overload keeps one set of conversion rules for both field types.
    KX_TRY(read(v, text, ctx));
    out = text;
    return {};
}

void StringOrNumber::write(OrderedJson& out, const OptionalText& value) const {
    if (value) out = std::string(*value);
    else out = nullptr;
}

void StringOrNumber::write(JsonTextWriter& out, const OptionalText& value) const {
    if (value) out.string(*value);
    else out.null();
}

void StringOrNumber::write(OrderedJson& out, const std::optional<std::string>& value) const {
    if (value) out = *value;
    else out = nullptr;
}

void NanAsNone::write(JsonTextWriter& out, const std::optional<double>& value) const {
    if (value) out.number(*value);  // NaN and infinities as null, as the tree writer does
    else out.null();
}

void StringOrNumber::write(JsonTextWriter& out, const std::optional<std::string>& value) const {
    if (value) out.string(*value);
    else out.null();
}

// ---- JsonValueText --------------------------------------------------------------------------------------

JsonValueText json_value_text(const Json& value) {
    // Indent -1 gives the compact form, and the replace handler keeps invalid UTF-8 from throwing.
    return JsonValueText::from_compact_text(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Json::parse throws on text that is not JSON, the empty text included, and the exception passes
// to the caller.
Json json_value(const JsonValueText& text) { return Json::parse(text.text()); }

// For {"a":1,"b":2} the result is "a". An empty object, where more() meets the closing brace at
// once, and a value that is not an object both give nullopt.
std::optional<std::string> JsonValueText::first_key() const {
    if (!has_value()) return std::nullopt;
    JsonCursor c(text());  // the members are in byte order of their keys
    bool first = true;
    std::string key;
    if (!c.open('{') || !c.more('}', first) || !c.string(key)) return std::nullopt;
    return key;
}

// ---- JsonTextWriter -------------------------------------------------------------------------------------

void JsonTextWriter::value_prefix() {
    // Runs before each key and value to write what separates it from the text before. A value
    // right after its key needs nothing, as key() has written the colon; other items get a comma
    // if they are not the first, then a line break and indent.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // Outside any container there is a single top-level value, with nothing to separate.
    if (counts_.empty()) return;
    // The post-increment counts this item and tests for earlier ones in one step: the first sees 0
    // and gets no comma, the second sees 1.
    if (counts_.back()++ > 0) out_.push_back(',');
    newline_indent(level_);
}

void JsonTextWriter::newline_indent(int level) {
    // A negative indent means compact text; an indent of 0 still breaks lines but adds no blanks.
    if (indent_ < 0) return;
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(indent_) * static_cast<std::size_t>(level), ' ');
}

void JsonTextWriter::open(char bracket) {
    // The prefix must come before the new count is pushed, because it counts this container as an
    // item of its parent.
    value_prefix();
    out_.push_back(bracket);
    counts_.push_back(0);
    ++level_;
}

void JsonTextWriter::close(char bracket) {
    // The level drops first so that the bracket lines up with the line that opened the container.
    // An empty container stays on one line, as [] or {}. There must be an open container, since
    // counts_.back() is read unchecked.
    --level_;
    const bool empty = counts_.back() == 0;
    counts_.pop_back();
    if (!empty) newline_indent(level_);
    out_.push_back(bracket);
}

namespace {
// The bytes a JSON string holds as they are: printable ASCII but the double quote and the backslash.
constexpr std::array<bool, 256> plain_byte = [] {
    std::array<bool, 256> table{};
    // 0x7f counts as plain as well: JSON lets it stand in a string without an escape.
    for (int c = 0x20; c < 0x80; ++c) table[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return table;
}();

// The length of the run of plain bytes at the start of `v`: eight bytes at a time while none of them is
// below 0x20, above 0x7f, a double quote or a backslash, then byte by byte.
std::size_t plain_prefix(std::string_view v) {
    // Multiplying `ones` by a byte repeats that byte in all eight positions; `highs` picks the top
    // bit of each position.
    constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
    // Nonzero when a byte of `x` is zero (exactly: the borrow only runs on above a byte that is zero).
    const auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    std::size_t i = 0;
    for (; i + 8 <= v.size(); i += 8) {
        std::uint64_t w;
        // Copying the bytes allows any alignment, which reading through a cast pointer would not.
        std::memcpy(&w, v.data() + i, 8);
        // Each term turns one unwanted class into a zero byte: masking with 0xE0 clears bytes
        // below 0x20 (0x0a & 0xE0 is 0), and XOR with a repeated quote clears quotes. Only the
        // presence of a hit matters, so byte order plays no part; the byte loop below then finds
        // the exact place.
        if ((w & highs) | has_zero(w & (0xE0 * ones)) | has_zero(w ^ ('"' * ones)) | has_zero(w ^ ('\\' * ones)))
            break;
    }
    while (i < v.size() && plain_byte[static_cast<unsigned char>(v[i])]) ++i;
    return i;
}
}  // namespace

void JsonTextWriter::key(std::string_view k) {
    // A member's key in an indented object, the case of every record's field, in one append: the comma, the
    // line break and indent, the quoted key and ": ". Anything else takes the general way.
    constexpr std::size_t room = 192;
    const std::size_t blanks = indent_ < 0 ? 0 : static_cast<std::size_t>(indent_) * static_cast<std::size_t>(level_);
    // The 6 covers the comma, line break, two quotes, colon and blank. Key "price" at level 2 with
    // indent 2 needs 5 + 4 + 6 = 15 bytes of the buffer. Keys that need escapes or a UTF-8 check
    // go to quoted(), and both ways produce the same bytes.
    if (!error_ && !after_key_ && !counts_.empty() && indent_ >= 0 && k.size() + blanks + 6 <= room &&
        plain_prefix(k) == k.size()) {
        char text[room];
        char* p = text;
        if (counts_.back()++ > 0) *p++ = ',';
        *p++ = '\n';
        p = std::fill_n(p, blanks, ' ');
        *p++ = '"';
        p = std::copy(k.begin(), k.end(), p);
        *p++ = '"';
        *p++ = ':';
        *p++ = ' ';
        out_.append(text, static_cast<std::size_t>(p - text));
        // Tells value_prefix() that the next value belongs on this line, without a comma.
        after_key_ = true;
        return;
    }
    value_prefix();
    quoted(k);
    out_.append(indent_ < 0 ? ":" : ": ");
    after_key_ = true;
}

void JsonTextWriter::integer(std::int64_t v) {
    value_prefix();
    // The longest results, -9223372036854775808 and 18446744073709551615, have 20 characters, so
    // to_chars cannot run out of room here or in unsigned_integer().
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out_.append(buf, end);
}

void JsonTextWriter::unsigned_integer(std::uint64_t v) {
    value_prefix();
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out_.append(buf, end);
}

// Writes the number at `p` without a terminator and returns the end of the text. The caller
// provides json_number_room bytes; NaN and infinities become null.
char* put_json_number(char* p, double v) {
    if (!std::isfinite(v)) return std::copy_n("null", 4, p);
    // A whole number below 10^15, the usual quantity, is its integer and ".0": the tree writer's shortest
    // digits of such a number are the integer's, and it writes them without an exponent up to 15 digits.
    const double magnitude = std::fabs(v);
    // The size test must come first, since converting a double too large for uint64 is undefined.
    // 250.0 passes and gives "250.0"; 0.5 truncates to 0, differs from itself and takes the
    // general form.
    if (magnitude < 1e15 && static_cast<double>(static_cast<std::uint64_t>(magnitude)) == magnitude) {
        // Testing the sign bit instead of v < 0 keeps the sign of negative zero, written as
        // "-0.0".
        if (std::signbit(v)) *p++ = '-';
        p = std::to_chars(p, p + 16, static_cast<std::uint64_t>(magnitude)).ptr;
        *p++ = '.';
        *p++ = '0';
        return p;
    }
    // The tree writer's own shortest round-trip form (0.1, 1e+100, 5e-324).
    return nlohmann::detail::to_chars(p, p + json_number_room, v);
}

void JsonTextWriter::number(double v) {
    value_prefix();
    char buf[json_number_room];
    out_.append(buf, put_json_number(buf, v));
}

// Writes a whole tree as one value at the current place. The strict handler throws on invalid
// UTF-8; that becomes error_, and part of the value may already be in the output.
void JsonTextWriter::value(const Json& v) {
    if (error_) return;
    value_prefix();
    try {
        const auto indent = indent_ < 0 ? 0u : static_cast<unsigned>(indent_);
        nlohmann::detail::serializer<Json> s(nlohmann::detail::output_adapter<char>(out_), ' ',
                                             Json::error_handler_t::strict);
        // The last argument is the indent the tree starts from, so its lines fit the surrounding
        // text: at level 2 with indent 2, members stand at 6 blanks and the closing bracket at 4.
        s.dump(v, indent_ >= 0, false, indent, indent * static_cast<unsigned>(level_));
    } catch (const std::exception& e) {
        error_ = Error::json(e.what());
    }
}

namespace {
// Length of the well-formed UTF-8 sequence at the start of `s` (Unicode Table 3-7: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    // The first byte is read unchecked, so `s` must not be empty; both callers test their position
    // first.
    const unsigned char c = b(0);
    // Also checks the length, so a sequence cut off by the end of the text counts as malformed.
    const auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return i < s.size() && b(i) >= lo && b(i) <= hi;
    };
    // Leads 0xC0 and 0xC1 could only start overlong forms. They fall through to 0, as does a
    // continuation byte without a lead.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        // The second byte carries the special limits: after 0xE0 it starts at 0xA0 to exclude
        // overlong forms, after 0xED it ends at 0x9F to exclude surrogates. E2 82 AC, the euro
        // sign, gives 3; ED A0 80, the surrogate U+D800, gives 0.
        const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        return cont(1, lo, hi) && cont(2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        // F4 8F BF BF is U+10FFFF, the last code point, hence the upper limit 0x8F after 0xF4.
        const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
}
}  // namespace

void JsonTextWriter::quoted(std::string_view v) {
    // The first error is kept and later strings are dropped, while other calls still append, so
    // the output is not usable once error_ is set.
    if (error_) return;
    static constexpr char hex[] = "0123456789abcdef";
    std::size_t i = plain_prefix(v);
    if (i == v.size()) {  // nothing to escape or check: the usual case
        out_.push_back('"');
        out_.append(v);
        out_.push_back('"');
        return;
    }
    out_.push_back('"');
    // Bytes that need no escape, multi-byte characters included, are copied in runs. For a, line
    // break, b: the run "a" is copied, then the escape \n, and the run restarts at "b".
    std::size_t run = 0;  // start of the bytes not yet copied
    while (i < v.size()) {
        const auto c = static_cast<unsigned char>(v[i]);
        if (plain_byte[c]) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const std::size_t n = utf8_sequence(v.substr(i));
            if (n == 0) {
                // The tree writer's error text for this string (its own UTF-8 check gives it).
                try {
                    (void)Json(std::string(v)).dump();
                    error_ = Error::json("invalid UTF-8");
                } catch (const std::exception& e) {
                    error_ = Error::json(e.what());
                }
                return;
            }
            i += n;
            continue;
        }
        out_.append(v.data() + run, i - run);
        out_.push_back('\\');
        switch (c) {
        case '"': out_.push_back('"'); break;
        case '\\': out_.push_back('\\'); break;
        case '\b': out_.push_back('b'); break;
        case '\t': out_.push_back('t'); break;
        case '\n': out_.push_back('n'); break;
        case '\f': out_.push_back('f'); break;
        case '\r': out_.push_back('r'); break;
        default:
            out_.append("u00");
            out_.push_back(hex[c >> 4]);
            out_.push_back(hex[c & 0xF]);
        }
        run = ++i;
    }
    out_.append(v.data() + run, v.size() - run);
    out_.push_back('"');
}

// ---- JsonCursor -----------------------------------------------------------------------------------------

void JsonCursor::ws() {
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
        ++pos_;
    }
}

// Skips blanks and shows the next character without consuming it. 0 stands for the end of the text
// or an earlier failure, so callers that test only the character stop in both cases.
char JsonCursor::peek() {
    if (!ok_) return 0;
    ws();
    return pos_ < text_.size() ? text_[pos_] : 0;
}

bool JsonCursor::expect(char c) {
    // Asking for 0 is refused because peek() uses it for the end, where there is nothing to step
    // over.
    if (peek() != c || c == 0) return stop();
    ++pos_;
    return true;
}

bool JsonCursor::open(char bracket) {
    if (!expect(bracket)) return false;
    if (++depth_ > max_depth) return stop();  // the tree path decides near its own cap
    return true;
}

// Drives a container loop: true when an item follows, false when the closing bracket was consumed
// or reading failed, so callers check ok_ afterwards. The bracket is tested before `first` to
// allow empty containers. In [1,] the comma gives true, and reading the item then fails on the
// bracket.
bool JsonCursor::more(char closing, bool& first) {
    const char c = peek();
    if (!ok_) return false;
    if (c == closing) {
        ++pos_;
        --depth_;
        first = false;
        return false;
    }
    if (first) {
        first = false;
        return true;
    }
    if (c == ',') {
        ++pos_;
        return true;
    }
    return stop();
}

bool JsonCursor::literal(std::string_view word) {
    // Only the word itself is compared; in "truex" the x is left for the next more() or end() to
    // refuse.
    if (text_.substr(pos_, word.size()) != word) return stop();
    pos_ += word.size();
    return true;
}

bool JsonCursor::null() {
    // Another value is not a failure here, so a caller can ask for null first and then read the
    // real type. A misspelt null does stop the cursor.
    if (peek() != 'n') return false;
    return literal("null");
}

bool JsonCursor::boolean(bool& out) {
    const char c = peek();
    // `out` is set before the word is checked, so it counts only when the result is true.
    if (c == 't') return (out = true, literal("true"));
    if (c == 'f') return (out = false, literal("false"));
    return stop();
}

bool JsonCursor::string(std::string_view& out) {
    if (peek() != '"') return stop();
    return string_token(out);
}

// Copies the text, so the result outlives scratch_, which the view may point into.
bool JsonCursor::string(std::string& out) {
    std::string_view v;
    if (!string(v)) return false;
    out.assign(v.data(), v.size());
    return true;
}

namespace {
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

// Reads a string whose opening quote is at pos_. Without escapes the view points into the input;
// with escapes it points into scratch_, and the next string with an escape overwrites it.
bool JsonCursor::string_token(std::string_view& out) {
    const std::size_t start = ++pos_;  // after the opening quote
    const char* p = text_.data();
    const std::size_t n = text_.size();
    std::size_t i = start;
    std::size_t copied = start;  // with escapes: the text before this is decoded into scratch_
    bool escaped = false;
    for (;;) {
        // Plain ASCII runs are the bulk of every message.
        while (i < n) {
            const auto c = static_cast<unsigned char>(p[i]);
            if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
            ++i;
        }
        if (i >= n) return stop();
        const auto c = static_cast<unsigned char>(p[i]);
        if (c == '"') break;
        // JSON requires control characters to be escaped, so a raw line break inside a string is
        // refused.
        if (c < 0x20) return stop();
        if (c >= 0x80) {
            const std::size_t len = utf8_sequence(text_.substr(i));
            if (len == 0) return stop();
            i += len;
            continue;
        }
        // A backslash: the string needs decoding.
        if (!escaped) {
            escaped = true;
            scratch_.clear();
        }
        // Copies the text since the last escape, then the switch adds the decoded character. In
        // ab\ncd this copies "ab", the line break is added, and "cd" follows after the loop.
        scratch_.append(p + copied, i - copied);
        if (i + 1 >= n) return stop();
        std::size_t width = 2;
        switch (p[i + 1]) {
            case '"': scratch_.push_back('"'); break;
            case '\\': scratch_.push_back('\\'); break;
            case '/': scratch_.push_back('/'); break;
            case 'b': scratch_.push_back('\b'); break;
            case 'f': scratch_.push_back('\f'); break;
            case 'n': scratch_.push_back('\n'); break;
            case 'r': scratch_.push_back('\r'); break;
            case 't': scratch_.push_back('\t'); break;
            case 'u': {
                // The escape takes six bytes: the backslash, the u and four hex digits.
                if (n - i < 6) return stop();
                unsigned cp = 0;
                for (std::size_t k = i + 2; k < i + 6; ++k) {
                    const int h = hex_digit(p[k]);
                    if (h < 0) return stop();
                    cp = cp * 16 + static_cast<unsigned>(h);
                }
                if (cp >= 0xD800 && cp <= 0xDFFF) return stop();  // surrogates: the tree path pairs them
                if (cp < 0x80) {
                    scratch_.push_back(static_cast<char>(cp));
                } else if (cp < 0x800) {
                    scratch_.push_back(static_cast<char>(0xC0 | (cp >> 6)));
                    scratch_.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
                } else {
                    scratch_.push_back(static_cast<char>(0xE0 | (cp >> 12)));
                    scratch_.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
                    scratch_.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
                }
                width = 6;
                break;
            }
            default: return stop();
        }
        i += width;
        copied = i;
    }
    if (escaped) {
        scratch_.append(p + copied, i - copied);
        out = scratch_;
    } else {
        out = std::string_view(p + start, i - start);
    }
    pos_ = i + 1;
    return true;
}

// Follows the JSON grammar and sorts by spelling: 12 is Unsigned, -12 Signed, 1.0 and 1e2 Float.
// `d` is set for all three kinds, so a caller that wants a double need not look at the kind.
bool JsonCursor::number(Number& out) {
    if (!at_number()) return stop();
    const char* p = text_.data();
    const std::size_t n = text_.size();
    const std::size_t start = pos_;
    std::size_t i = pos_;
    const bool negative = p[i] == '-';
    if (negative) ++i;
    const auto digit = [&](std::size_t k) { return k < n && p[k] >= '0' && p[k] <= '9'; };
    if (!digit(i)) return stop();
    const std::size_t int_start = i;
    // A leading zero stands alone: in 01 the number is 0, and the 1 is left for the next read to
    // refuse.
    if (p[i] == '0') {
        ++i;
    } else {
        while (digit(i)) ++i;
    }
    const std::size_t int_end = i;
    bool is_float = false;
    if (i < n && p[i] == '.') {
        ++i;
        if (!digit(i)) return stop();
        while (digit(i)) ++i;
        is_float = true;
    }
    if (i < n && (p[i] == 'e' || p[i] == 'E')) {
        ++i;
        if (i < n && (p[i] == '+' || p[i] == '-')) ++i;
        if (!digit(i)) return stop();
        while (digit(i)) ++i;
        is_float = true;
    }
    pos_ = i;
    if (!is_float) {
        const std::size_t digits = int_end - int_start;
        if (digits > 19) return stop();  // perhaps beyond 64 bits: the tree path decides
        std::uint64_t v = 0;
        // Cannot overflow: the largest 19-digit number, 9999999999999999999, is below the uint64
        // maximum of 18446744073709551615.
        for (std::size_t k = int_start; k < int_end; ++k) v = v * 10 + static_cast<std::uint64_t>(p[k] - '0');
        if (negative) {
            // The magnitude must fit int64 before it is negated. The smallest int64 has a
            // magnitude one too large and is therefore left to the tree path too.
            if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return stop();
            out.kind = Number::Kind::Signed;
            out.i = -static_cast<std::int64_t>(v);
            out.d = static_cast<double>(out.i);
        } else {
            out.kind = Number::Kind::Unsigned;
            out.u = v;
            out.d = static_cast<double>(v);
        }
        return true;
    }
    double d = 0.0;
    const auto [ptr, ec] = std::from_chars(p + start, p + i, d, std::chars_format::general);
    if (ec != std::errc{} || ptr != p + i) return stop();  // out of range: the tree path decides
    out.kind = Number::Kind::Float;
    out.d = d;
    return true;
}

// Builds a tree from the value at the cursor. On failure `out` may hold a part of it and is not to
// be used.
bool JsonCursor::value(Json& out) {
    switch (peek()) {
        case '{': {
            if (!open('{')) return false;
            out = Json::object();
            auto& obj = out.get_ref<Json::object_t&>();
            bool first = true;
            while (more('}', first)) {
                std::string key;
                if (!string(key) || !expect(':')) return false;
                auto [it, inserted] = obj.try_emplace(std::move(key));
                if (!inserted) return stop();  // repeated keys: the tree path records them
                if (!value(it->second)) return false;
            }
            // more() also ends the loop on a failure, and ok_ tells that from a proper closing
            // brace.
            return ok_;
        }
        case '[': {
            if (!open('[')) return false;
            out = Json::array();
            auto& arr = out.get_ref<Json::array_t&>();
            bool first = true;
            while (more(']', first)) {
                // The element is created first and filled in place; the array does not grow during
                // the nested call, so the reference stays valid.
                arr.emplace_back();
                if (!value(arr.back())) return false;
            }
            return ok_;
        }
        case '"': {
            std::string_view v;
            if (!string_token(v)) return false;
            out = std::string(v);
            return true;
        }
        // The comma expression assigns only after the word has matched, and makes the result true
        // whatever was assigned.
        case 't': return literal("true") && (out = true, true);
        case 'f': return literal("false") && (out = false, true);
        case 'n': return literal("null") && (out = nullptr, true);
        // Anything else is tried as a number, so a stray character or the end of the text fails
        // there.
        default: {
            Number num;
            if (!number(num)) return false;
            switch (num.kind) {
                case Number::Kind::Signed: out = num.i; break;
                case Number::Kind::Unsigned: out = num.u; break;
                case Number::Kind::Float: out = num.d; break;
            }
            return true;
        }
    }
}

// Gives the value's text with keys in byte order. It is copied directly while the keys come in
// order; for {"b":1,"a":2} the copy is dropped at "a" and the tree's {"a":2,"b":1} replaces the
// partial text. A repeated key fails in value().
bool JsonCursor::dump_value(std::string& out) {
    const auto start = pos_;
    const auto start_depth = depth_;
    out.clear();
    JsonTextWriter writer(out);
    bool ordered = true;
    if (!copy_value(writer, ordered)) return false;
    if (ordered) return true;
    pos_ = start;  // read it again, into a tree that puts the keys in order
    // The abandoned copy returns with its containers still open; without this reset they would
    // count a second time towards max_depth.
    depth_ = start_depth;
    Json tree;
    if (!value(tree)) return false;
    out = tree.dump(-1, ' ', false, Json::error_handler_t::replace);
    return true;
}

// Has three outcomes: false for a failure, true with `ordered` kept for a finished copy, and true
// with `ordered` cleared for a copy given up while the cursor is still usable. Each level returns
// at once when a nested call clears it.
bool JsonCursor::copy_value(JsonTextWriter& out, bool& ordered) {
    switch (peek()) {
        case '{': {
            if (!open('{')) return false;
            out.begin_object();
            // Held as a copy because the key's view may point into scratch_, which a later string
            // can overwrite.
            std::string previous;
            bool any = false;
            bool first = true;
            while (more('}', first)) {
                std::string_view key;
                if (!string(key)) return false;
                if (any && !(previous < key)) {  // out of order (or repeated): the tree decides
                    ordered = false;
                    return true;
                }
                any = true;
                previous.assign(key);
                out.key(key);
                if (!expect(':') || !copy_value(out, ordered)) return false;
                if (!ordered) return true;
            }
            if (!ok_) return false;
            out.end_object();
            return true;
        }
        case '[': {
            if (!open('[')) return false;
            out.begin_array();
            bool first = true;
            while (more(']', first)) {
                if (!copy_value(out, ordered)) return false;
                if (!ordered) return true;
            }
            if (!ok_) return false;
            out.end_array();
            return true;
        }
        case '"': {
            std::string_view v;
            if (!string_token(v)) return false;
            out.string(v);
            return true;
        }
        case 't': return literal("true") && (out.boolean(true), true);
        case 'f': return literal("false") && (out.boolean(false), true);
        case 'n': return literal("null") && (out.null(), true);
        default: {
            Number num;
            if (!number(num)) return false;
            switch (num.kind) {
                case Number::Kind::Signed: out.integer(num.i); break;
                case Number::Kind::Unsigned: out.unsigned_integer(num.u); break;
                case Number::Kind::Float: out.number(num.d); break;
            }
            return true;
        }
    }
}

// Passes over one value with full syntax checks but stores nothing. Unlike value(), it does not
// notice repeated keys, and an escaped string in the skipped part still overwrites scratch_.
bool JsonCursor::skip() {
    switch (peek()) {
        case '{': {
            if (!open('{')) return false;
            bool first = true;
            std::string_view key;
            while (more('}', first))
                if (!string(key) || !expect(':') || !skip()) return false;
            return ok_;
        }
        case '[': {
            if (!open('[')) return false;
            bool first = true;
            while (more(']', first))
                if (!skip()) return false;
            return ok_;
        }
        case '"': {
            std::string_view v;
            return string_token(v);
        }
        case 't': return literal("true");
        case 'f': return literal("false");
        case 'n': return literal("null");
        default: {
            Number num;
            return number(num);
        }
    }
}

// Counts with a second cursor started at the same place, so this one does not move. [1,[2,3],4]
// gives 3, as a nested array is skipped whole. It reads the entire array, and gives nullopt when
// there is no array or it cannot be read.
std::optional<std::size_t> JsonCursor::count_elements() const {
    JsonCursor probe(text_, pos_, depth_);
    std::size_t n = 0;
    bool first = true;
    if (!probe.open('[')) return std::nullopt;
    while (probe.more(']', first)) {
        if (!probe.skip()) return std::nullopt;
        ++n;
    }
    if (!probe.ok()) return std::nullopt;
    return n;
}

bool JsonCursor::end() {
    // Only blanks may remain. The position is compared as well because peek() also returns 0 for a
    // zero byte inside the text.
    if (peek() != 0 || pos_ != text_.size()) return stop();
    return ok_;
}

// dump() throws on a string that is not valid UTF-8; the exception becomes an Error here, as in
// the overload below.
Result<std::string> dump_json(const OrderedJson& value, int indent) {
    try {
        return value.dump(indent);
    } catch (const std::exception& e) {
        return fail(Error::json(e.what()));
    }
}

Result<std::string> dump_json(const Json& value, int indent) {
    try {
        return value.dump(indent);
    } catch (const std::exception& e) {
        return fail(Error::json(e.what()));
    }
}

}  // namespace kestrix
