#pragma once
// The outer JSON object of every DXtrade WebSocket message.

#include <string>
#include <string_view>

#include "core/util/error.hpp"
#include "core/domain/json_codec.hpp"

namespace kestrix::dxtrade {

// `type` (text, required), `accountId` and `body` (any JSON value; null when missing). Other keys are
// ignored; a repeated `type`, `accountId` or `body` fails the parse. The envelope owns the parsed document,
// so body records are read in place with the document's duplicate-key records. Move-only.
class WsEnvelope {
public:
    std::string type;

    // The account the message refers to, and the payload (null when missing).
    const Json& accountId() const;
    const Json& body() const;

    // The document the body belongs to, for reading records from `body()`.
    const JsonDocument& document() const { return document_; }

    // Moves the body out, ending the envelope (used to keep an undecodable body as received).
    Json take_body() &&;

    // Parses one JSON text (white space around it allowed, nothing else) into an envelope.
    static Result<WsEnvelope> parse(std::string_view text);

private:
    JsonDocument document_;
    // Nodes of document_'s root object; they stay put when the document (and so the envelope) moves.
    const Json* account_id_ = nullptr;
    const Json* body_ = nullptr;
};

// Convenience alias of WsEnvelope::parse.
inline Result<WsEnvelope> parse_ws_envelope(std::string_view text) { return WsEnvelope::parse(text); }

// The text form of a JSON value used for account ids: null gives empty text, a string its text, a number
// its decimal text (123456, 1.5), any other value its compact JSON text.
std::string value_to_string(const Json& value);

}  // namespace kestrix::dxtrade
