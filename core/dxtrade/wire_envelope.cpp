/*
 * Parses a message's outer object once and keeps pointers to its account and body nodes instead of
 * copying them. The parse fills those pointers, the accessors turn a missing key into one shared
 * null, and taking the body empties the document.
 */
#include "core/dxtrade/wire_envelope.hpp"

#include <tuple>

namespace kestrix::dxtrade {

namespace {

const Json& null_json() {
    static const Json null_value;
    return null_value;
}

// Remembers where a value sits in the document instead of copying it.
struct NodeRef {
    // The stored address is valid only while the document holding the value lives.
    Status read(const Json& value, const Json*& out, const ReadContext&) const {
        out = &value;
        return {};
    }
};

struct EnvelopeHead {
    std::string type;
    const Json* accountId = nullptr;
    const Json* body = nullptr;
};

}  // namespace
}  // namespace kestrix::dxtrade

namespace kestrix {
template <>
struct JsonFields<dxtrade::EnvelopeHead> {
    using R = dxtrade::EnvelopeHead;
    static constexpr auto fields = std::tuple{
        field("type", &R::type).required(),
        field("accountId", &R::accountId, dxtrade::NodeRef{}),
        field("body", &R::body, dxtrade::NodeRef{}),
    };
};
}  // namespace kestrix

namespace kestrix::dxtrade {

const Json& WsEnvelope::accountId() const { return account_id_ != nullptr ? *account_id_ : null_json(); }

const Json& WsEnvelope::body() const { return body_ != nullptr ? *body_ : null_json(); }

Json WsEnvelope::take_body() && {
    if (body_ == nullptr) return Json();
    Json root = std::move(document_).release();
    // Both pointers refer to the tree that has left document_ and dies with root, so they are
    // cleared and the accessors fall back to null.
    body_ = account_id_ = nullptr;
    auto it = root.find("body");
    return it != root.end() ? std::move(*it) : Json();
}

Result<WsEnvelope> WsEnvelope::parse(std::string_view text) {
    WsEnvelope envelope;
    // Stored before the head is read, so the node addresses point into the tree the envelope owns.
    envelope.document_ = KX_TRY(parse_json(text));
    auto head = KX_TRY(read_json<EnvelopeHead>(envelope.document_));
    envelope.type = std::move(head.type);
    envelope.account_id_ = head.accountId;
    envelope.body_ = head.body;
    return envelope;
}

std::string value_to_string(const Json& value) {
    if (value.is_null()) return {};
    // Returned directly because dump would add quotes.
    if (value.is_string()) return value.get_ref<const std::string&>();
    // Strings inside a parsed document are valid UTF-8; the replace handler only guards trees built in code.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace kestrix::dxtrade
