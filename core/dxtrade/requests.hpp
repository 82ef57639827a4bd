#pragma once
// Pieces of the DXtrade request operations that are pure functions of their inputs: request ids, the order
// payload, the position-close body and the short-locate error helpers. The operations themselves are the
// DxTradeHandle members (requests_trading.cpp, requests_market.cpp, locate.cpp).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/dxtrade/handle.hpp"
#include "core/domain/records_json.hpp"
#include "core/net/http.hpp"
#include "core/util/text.hpp"

namespace kestrix::dxtrade {

// 16 random bytes shaped as a version 4 UUID (variant bits set).
using UuidBytes = std::array<unsigned char, 16>;
UuidBytes random_uuid();
// Lower-case hyphenated text form, 8-4-4-4-12.
std::string uuid_text(const UuidBytes& uuid);
// The UUID as a 128-bit unsigned integer (bytes read big-endian), modulo 9000, plus 1000: 1000..9999.
int request_number(const UuidBytes& uuid);

// "gwt-uid-{n}-{suffix}" with a fresh random number.
std::string make_request_id(std::string_view suffix);

// The order-entry arguments as the BrokerHandle receives them.
// A signed 64-bit decimal integer: optional "+" or "-", then one or more digits and nothing else; nullopt
// for anything else, including values outside the 64-bit range.
std::optional<std::int64_t> parse_instrument_id(std::string_view text);

// The quantity as sent: negated magnitude for a sell, magnitude otherwise; a JSON integer (saturated)
// when non-zero and whole, a JSON float otherwise, null when not a number.
Json order_quantity_json(double quantity, Side side);

// The order payload, keys in byte-wise order (a sorted JSON object). `account_id` empty when none is active.
Json order_payload(const OrderRequest& ticket, std::string_view account_id, std::string_view request_id,
                   const std::optional<std::string>& default_stock_route);

// The platform's answer to an order or a close: its JSON `orderChainId` and `orderId` (each a non-empty
// text or an integer), with the reply kept as it came. A reply that is not a JSON object names no ids.
OrderAck order_ack(std::string reply);

// {"positionKey":{"accountId"?,"positionCode","symbol"},"requestId"} in that fixed order; accountId left
// out when absent. Fails (Error::Json) only for text that is not valid UTF-8.
Result<std::string> close_position_body(const std::optional<std::string>& account_id, std::string_view position_code,
                                std::string_view symbol, std::string_view request_id);

// The body of a failed short-locate call, for the rejection message. A transport failure logs
// "[sls] Non-HTTP error (connection/timeout): ..." and gives empty text; a status failure merges the
// answer's cookies into `jar`, logs "[sls] HTTP {status} response body: ..." and gives the body.
std::string extract_error_body(const net::HttpFailure& failure, SharedCookieJar& jar);

// "REJECTED: {label} rejected by broker ({reason})" when `body` is JSON with a non-empty text "message"
// (preferred) or "error"; nullopt otherwise.
std::optional<std::string> parse_sls_error(std::string_view body, std::string_view label);

// The readers of the other REST answers, each through the depth-capped JSON reader:
// the refusal reason of a successful short-locate answer ({"status":"FAILED"|"ERROR","message"?}), shown
// with control characters escaped, "unknown error" without a text message; nullopt for any other answer;
std::optional<std::string> locate_refusal_reason(std::string_view body);
// the "[order] pre-check: ..." / "[order] pre-check response: ..." line of a pre-check answer;
std::string precheck_reply_line(std::string_view body);
// the symbol suggestions of a search answer ({"root":{"suggests":[...]}}).
Result<std::vector<SymbolSuggest>> read_suggestions(std::string_view text);

}  // namespace kestrix::dxtrade
