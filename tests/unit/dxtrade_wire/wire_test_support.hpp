#pragma once
// Small helpers shared by the wire decoding tests.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

#include "core/dxtrade/wire.hpp"

namespace kestrix::dxtrade::testing {

// Decodes one envelope text; fails the test when the envelope itself does not parse.
inline DxTradeMessage decode_envelope(std::string_view text) {
    auto envelope = WsEnvelope::parse(text);
    EXPECT_TRUE(envelope.has_value()) << (envelope ? "" : envelope.error().to_string());
    if (!envelope) return message::Unhandled{"<unparsable test input>", Json()};
    return into_message(std::move(*envelope));
}

// Envelope text with the given type, body and optional account id.
inline std::string envelope(std::string_view type, std::string_view body, std::string_view account_id = {}) {
    std::string text = "{\"type\":\"" + std::string(type) + "\"";
    if (!account_id.empty()) text += ",\"accountId\":" + std::string(account_id);
    text += ",\"body\":" + std::string(body) + "}";
    return text;
}

// The message's alternative, or fails the test with the alternative actually found.
template <class Alternative>
Alternative expect_alternative(DxTradeMessage message) {
    if (auto* found = std::get_if<Alternative>(&message)) return std::move(*found);
    std::string detail = "alternative " + std::to_string(message.index());
    if (auto* unhandled = std::get_if<message::Unhandled>(&message))
        detail += " (Unhandled " + unhandled->type + ")";
    ADD_FAILURE() << "unexpected " << detail;
    return Alternative{};
}

inline bool is_unhandled(const DxTradeMessage& message) {
    return std::holds_alternative<message::Unhandled>(message);
}

}  // namespace kestrix::dxtrade::testing
