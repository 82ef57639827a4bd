/*
 * Parses JSON text into a tree that also remembers repeated keys, and provides the checked reads,
 * error texts and writes that go with it. parse_json drives JsonDocumentBuilder, which receives
 * the parser's events, keeps a stack of open containers and puts each value into the innermost
 * one. Repeated keys are filed under the address of the object's storage, so duplicates answers
 * for objects inside the parsed document, not for copies of them. Parser and dump exceptions are
 * caught here and returned as errors.
 */
#include "core/json_codec.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace kestrix {

// Null means that the value is no object or has no repeated key; callers need not tell the two
// apart beforehand.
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

    const std::string& error() const { return error_; }

    // Returning true from an event lets the parser go on; false makes sax_parse stop and return
    // false.
    bool null() override { put(nullptr); return true; }
    bool boolean(bool v) override { put(v); return true; }
    bool number_integer(number_integer_t v) override { put(v); return true; }
    bool number_unsigned(number_unsigned_t v) override { put(v); return true; }
    bool number_float(number_float_t v, const string_t&) override { put(v); return true; }
    bool string(string_t& v) override { put(std::move(v)); return true; }
    bool binary(binary_t& v) override { put(Json::binary(std::move(v))); return true; }

    bool start_object(std::size_t) override { return open(Json::value_t::object); }
    bool start_array(std::size_t) override { return open(Json::value_t::array); }
    bool end_object() override { stack_.pop_back(); return true; }
    bool end_array() override { stack_.pop_back(); return true; }

    bool key(string_t& k) override {
        auto& obj = stack_.back()->get_ref<Json::object_t&>();
        // A new key starts out with null, and the value event that follows fills it in.
        auto [it, inserted] = obj.try_emplace(std::move(k));
        if (!inserted) {
            auto& dups = doc_.duplicates_[&obj];
            // A key is listed once however often it repeats: {"a":1,"a":2,"a":3} records "a" once
            // and ends with the value 3.
            if (std::find(dups.begin(), dups.end(), it->first) == dups.end()) dups.push_back(it->first);
            // Must run before the old value is overwritten, because it walks that value's subtree
            // to find the records to drop.
            forget(it->second);
            it->second = nullptr;
        }
        // The next put() writes here. Nested objects move slot_, but that does no harm, as each
        // further member of the outer object begins with its own key event.
        slot_ = &it->second;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error_ = e.what();
        return false;
    }

private:
    template <class V>
    Json* put(V&& v) {
        // With no container open, the value is the document itself.
        if (stack_.empty()) {
            doc_.root_ = Json(std::forward<V>(v));
            return &doc_.root_;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            auto& arr = parent.get_ref<Json::array_t&>();
            arr.emplace_back(std::forward<V>(v));
            // This address holds until the array grows again, which cannot happen while a
            // container stored here is still open.
            return &arr.back();
        }
        *slot_ = Json(std::forward<V>(v));
        return slot_;
    }

    bool open(Json::value_t type) {
        // Tested before adding, so max_json_depth containers may be open at once and the next one
        // is refused. parse_json picks the message up from error_.
        if (stack_.size() >= max_json_depth) {
            error_ = fmt::format("JSON nested deeper than {} levels", max_json_depth);
            return false;
        }
        // A Json made from a value type is an empty container of that type; its address in the
        // tree becomes the new innermost parent.
        stack_.push_back(put(type));
        return true;
    }

    // Drops the duplicate records of a subtree about to be replaced, so a later object that happens to
    // reuse its storage does not inherit them.
    void forget(const Json& old) {
        if (doc_.duplicates_.empty() || !old.is_structured()) return;
        // An explicit work list instead of recursion, so the walk's call stack does not grow with
        // the nesting.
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
    // The open containers, innermost last. The pointers stay valid because elements are added to
    // the last one alone, so an array does not reallocate while a child of it is open.
    std::vector<Json*> stack_;
    // Where the value of the latest key goes; used when the innermost container is an object.
    Json* slot_ = nullptr;
    std::string error_;
};

Result<JsonDocument> parse_json(std::string_view text) {
    JsonDocument doc;
    try {
        JsonDocumentBuilder builder(doc);
        // sax_parse is strict by default, so anything but whitespace after the first value is an
        // error.
        if (!Json::sax_parse(text.data(), text.data() + text.size(), &builder)) {
            return fail(Error::json(builder.error().empty() ? std::string("invalid JSON") : builder.error()));
        }
    } catch (const std::exception& e) {
        return fail(Error::json(e.what()));
    }
    return doc;
}

namespace json_error {
namespace {
std::string describe(const Json& v) {
    switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    // Invalid UTF-8 is replaced rather than refused, so that building an error message does not
    // itself throw.
    case Json::value_t::string: return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    default: return "a binary value";
    }
}
}  // namespace

Error invalid_type(const Json& value, std::string_view expected) {
    return Error::json(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}
Error invalid_value(const Json& value, std::string_view expected) {
    return Error::json(fmt::format("invalid value: {}, expected {}", describe(value), expected));
}
Error duplicate_field(std::string_view key) { return Error::json(fmt::format("duplicate field `{}`", key)); }
Error missing_field(std::string_view key) { return Error::json(fmt::format("missing field `{}`", key)); }
// Wrapping at each level builds a path from the outside in, such as "field `a`: element 2: invalid
// type: null, expected a string".
Error in_field(std::string_view key, const Error& inner) {
    return Error::json(fmt::format("field `{}`: {}", key, inner.message()));
}
Error in_element(std::size_t index, const Error& inner) {
    return Error::json(fmt::format("element {}: {}", index, inner.message()));
}
}  // namespace json_error

namespace json_detail {

Status read_string(const Json& v, std::string& out) {
    // As in the other read functions below, out is left untouched on failure.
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
    if (!v.is_number_integer()) return fail(json_error::invalid_type(v, "an integer"));
    // is_number_integer is true for signed and unsigned storage alike, and the parser stores
    // non-negative integers as unsigned. 9223372036854775808 therefore gets this far and must be
    // refused before the conversion. 1.0 is stored as a float and already failed above.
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
    // Compared in the kind it is stored as: 18446744073709551615 read as signed would become -1
    // and pass the range test.
    if (v.is_number_unsigned() ? v.get<std::uint64_t>() > static_cast<std::uint64_t>(hi)
                               : (v.get<std::int64_t>() < lo || v.get<std::int64_t>() > hi))
        return fail(json_error::invalid_value(v, "a 32-bit integer"));
    out = static_cast<std::int32_t>(v.get<std::int64_t>());
    return {};
}

Status read_double(const Json& v, double& out) {
    // Integers are accepted too; beyond 2^53 they may be rounded to the nearest double.
    if (!v.is_number()) return fail(json_error::invalid_type(v, "a number"));
    out = v.get<double>();
    return {};
}

}  // namespace json_detail

Status NanAsNone::read(const Json& v, std::optional<double>& out, const ReadContext&) const {
    // Anything that is not a number, a string or an object as much as null, reads as no value and
    // is not an error.
    if (v.is_number()) out = v.get<double>();
    else out.reset();
    return {};
}

void NanAsNone::write(OrderedJson& out, const std::optional<double>& value) const {
    // JSON has no NaN or infinity, so both are written as null, which read() turns back into no
    // value.
    if (value && std::isfinite(*value)) out = *value;
    else out = nullptr;
}

Status StringOrNumber::read(const Json& v, std::optional<std::string>& out, const ReadContext&) const {
    // Values other than null and strings are kept as their JSON text: 12 becomes "12" and true
    // becomes "true".
    if (v.is_null()) out.reset();
    else if (v.is_string()) out = v.get_ref<const std::string&>();
    else out = v.dump(-1, ' ', false, Json::error_handler_t::replace);
    return {};
}

void StringOrNumber::write(OrderedJson& out, const std::optional<std::string>& value) const {
    // Written as a string even if it was read from a number, so 12 comes back as "12" in quotes.
    if (value) out = *value;
    else out = nullptr;
}

Result<std::string> dump_json(const OrderedJson& value, int indent) {
    try {
        // dump throws on strings that are not valid UTF-8, which is turned into an error here. A
        // negative indent gives compact output on one line.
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
