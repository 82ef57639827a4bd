#pragma once
// Decoders of the incoming messages at server version 178: pure functions over one frame's payload.

#include <optional>
#include <string>
#include <string_view>

#include "core/util/error.hpp"
#include "core/ibkr/tws/records.hpp"

namespace kestrix::ibkr::tws {

// The server hello: the negotiated version and the connection time.
struct ServerHello {
    int server_version = 0;
    std::string connection_time;
};

// The server hello is the first frame after the greeting: exactly two fields, the first a version number.
// Any other frame is not a hello (Error::io).
Result<ServerHello> decode_server_hello(std::string_view payload);

// Decodes one message payload. Unknown and unused message ids give Skipped. Missing fields, non-numeric
// numbers or an undecodable conditional group give Error::io naming the message and field: the caller drops
// that message and goes on with the next frame. Extra trailing fields are ignored.
Result<Incoming> decode_message(std::string_view payload);

// The message id of a payload (its first field), when it is a number.
std::optional<int> message_id(std::string_view payload);

// One line about a message the decoder dropped, for the user: the message name, the order id (openOrder,
// orderStatus, execDetails) or contract id (position) when that field is a plain number, and the decoder's
// reason without the offending value. Nothing else of the message (account codes, quantities, prices) is
// shown. `payload` is one that decode_message failed to decode.
std::string dropped_message_summary(std::string_view payload);

// The request id a payload carries, read without decoding the rest, for the ids whose answers carry one
// (accountSummary/End, contractData/End, symbolSamples, pnl, the market data ticks, tickSnapshotEnd,
// marketDataType, the depth rows and tickByTick). Lets the reader fail the request whose answer it could not decode.
std::optional<int> request_id_of(std::string_view payload);

}  // namespace kestrix::ibkr::tws
