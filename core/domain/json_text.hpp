#pragma once
// A JSON value kept unchanged, held as its compact text: for values a record keeps but seldom reads, at a
// fraction of a tree's memory (a tree is about ten times its text). A plain value: the records that hold
// one need no JSON library; the codec (core/domain/json_codec.hpp) makes one from a parsed value and back.

#include <optional>
#include <string>
#include <string_view>

#include "core/util/compact_optional.hpp"

namespace kestrix {

// An optional JSON value as its compact text, keys in byte order (what `Json::dump()` gives). Absent for
// JSON null, as an optional tree read by the codec would be.
class JsonValueText {
public:
    JsonValueText() = default;
    JsonValueText(std::nullopt_t) {}
    // From text that is already what `Json::dump()` gives for the value (JsonCursor::dump_value).
    static JsonValueText from_compact_text(std::string_view text) {
        JsonValueText out;
        out.text_ = text;
        return out;
    }

    bool has_value() const { return text_.has_value(); }
    explicit operator bool() const { return has_value(); }
    // The compact text; the value must be present.
    std::string_view text() const { return *text_; }
    void reset() { text_.reset(); }
    // The key of the first member in byte order, when the value is an object with members.
    std::optional<std::string> first_key() const;

    bool operator==(const JsonValueText&) const = default;

private:
    OptionalText text_;
};

}  // namespace kestrix
