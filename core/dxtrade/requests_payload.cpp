// Request ids, the order payload and the position-close body.
#include <cmath>
#include <limits>
#include <random>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "core/dxtrade/requests.hpp"

namespace kestrix::dxtrade {

// Builds the JSON that order and close requests carry, and reads ids back out of the replies.
// Random UUID bytes are either written as text or reduced to a four-digit number, which
// make_request_id joins to the caller's suffix. order_payload passes the instrument id, quantity
// and prices through helpers that turn unusable input into an omitted key, a null or a clamped
// number, so it reports no error itself. The functions share no state.
UuidBytes random_uuid() {
    UuidBytes b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        // The system random source failed; the ids need only be unlikely to repeat, not secret.
        std::random_device rd;
        for (auto& byte : b) byte = static_cast<unsigned char>(rd());
    }
    // Stamps the UUID version 4 and variant bits over random ones: 0xff becomes 0x4f here and 0xbf
    // in b[8].
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    return b;
}

std::string uuid_text(const UuidBytes& u) {
    return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                       u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13],
                       u[14], u[15]);
}

// Reduces the UUID, read as one big number, to 1000..9999. Fifteen zero bytes followed by 0x05
// give 1005. Different UUIDs can share a number.
int request_number(const UuidBytes& uuid) {
    // Horner's rule over the big-endian bytes keeps every step below 9000 * 256.
    unsigned rem = 0;
    for (unsigned char byte : uuid) rem = (rem * 256 + byte) % 9000;
    return static_cast<int>(rem) + 1000;
}

std::string make_request_id(std::string_view suffix) {
    return fmt::format("gwt-uid-{}-{}", request_number(random_uuid()), suffix);
}

// Accepts one optional sign and then ASCII digits only; a space, a second sign or a value outside
// 64 bits gives nullopt.
std::optional<std::int64_t> parse_instrument_id(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulate as a negative number so that INT64_MIN is reachable.
    std::int64_t value = 0;
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        int digit = c - '0';
        // Division truncates toward zero, so this bound is the lowest value that can still take
        // the digit. At -922337203685477580 a digit 8 passes and lands on min, while 9 is refused.
        if (value < (min + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // min has no positive counterpart, so negating it would overflow.
    if (value == min) return std::nullopt;
    return -value;
}

// The side alone decides the sign: -5 with Buy gives 5, and 2.5 with Sell gives -2.5.
Json order_quantity_json(double quantity, Side side) {
    if (std::isnan(quantity)) return nullptr;
    double magnitude = std::fabs(quantity);
    double signed_qty = side == Side::Sell ? -magnitude : magnitude;
    bool whole = std::isinf(signed_qty) || std::trunc(signed_qty) == signed_qty;
    // Zero skips the integer branch and stays a floating-point value.
    if (quantity != 0.0 && whole) {
        constexpr double two63 = 9223372036854775808.0;
        // Casting an out-of-range double is undefined, so large values and infinities are clamped
        // first. -2^63 itself fits, hence the strict test below.
        if (signed_qty >= two63) return std::numeric_limits<std::int64_t>::max();
        if (signed_qty < -two63) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(signed_qty);
    }
    return signed_qty;
}

namespace {

// A price as sent: a JSON float, or null when it is not finite.
Json price_json(double price) {
    if (!std::isfinite(price)) return nullptr;
    return price;
}

}  // namespace

Json order_payload(const OrderRequest& t, std::string_view account_id, std::string_view request_id,
                   const std::optional<std::string>& default_stock_route) {
    Json leg = Json::object();
    if (t.instrument_id) {
        // An id that does not parse leaves the key out; the order is still built.
        if (auto id = parse_instrument_id(*t.instrument_id)) leg["instrumentId"] = *id;
    }
    // An unset effect counts as OPENING, which is what preview_order sends after resetting it.
    leg["positionEffect"] = t.position_effect == PositionEffect::Closing ? "CLOSING" : "OPENING";
    leg["ratioQuantity"] = 1;
    leg["symbol"] = t.symbol;

    Json payload = Json::object();
    payload["accountId"] = std::string(account_id);
    if (default_stock_route) payload["additionalParameters"] = Json{{"DXBRO_ROUTING", *default_stock_route}};
    payload["legs"] = Json::array({std::move(leg)});
    // The key is absent when the type takes no limit or no price is set, but present as null when
    // the price is not finite.
    if (takes_limit_price(t.order_type) && t.limit_price) payload["limitPrice"] = price_json(*t.limit_price);
    payload["orderSide"] = side_text(t.side);
    payload["orderType"] = order_type_text(t.order_type);
    payload["quantity"] = order_quantity_json(t.quantity, t.side);
    payload["requestId"] = std::string(request_id);
    if (takes_stop_price(t.order_type) && t.stop_price) payload["stopPrice"] = price_json(*t.stop_price);
    payload["timeInForce"] = time_in_force_text(t.time_in_force);
    return payload;
}

namespace {

// An id as the platform writes it: a non-empty text or an integer.
std::optional<std::string> id_field(const Json& doc, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end()) return std::nullopt;
    if (it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
    // An integer 42 becomes "42"; a fraction, null or empty string counts as no id.
    if (it->is_number_integer()) return it->dump();
    return std::nullopt;
}

}  // namespace

OrderAck order_ack(std::string reply) {
    OrderAck ack;
    if (auto parsed = parse_json(reply); parsed && parsed->root().is_object()) {
        ack.chain_id = id_field(parsed->root(), "orderChainId");
        ack.order_id = id_field(parsed->root(), "orderId");
    }
    // Moved only after parsing, so the full text is kept even when it is not JSON.
    ack.reply = std::move(reply);
    return ack;
}

Result<std::string> close_position_body(const std::optional<std::string>& account_id, std::string_view position_code,
                                std::string_view symbol, std::string_view request_id) {
    OrderedJson key = OrderedJson::object();
    // Without an account the key is left out, whereas place_order sends an empty accountId.
    if (account_id) key["accountId"] = *account_id;
    key["positionCode"] = std::string(position_code);
    key["symbol"] = std::string(symbol);
    OrderedJson body = OrderedJson::object();
    body["positionKey"] = std::move(key);
    body["requestId"] = std::string(request_id);
    return dump_json(body);
}

}  // namespace kestrix::dxtrade
