#pragma once
// Decoded DXtrade messages and their conversion into broker events.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/dxtrade/wire_bodies.hpp"
#include "core/dxtrade/wire_envelope.hpp"
#include "core/domain/events.hpp"
#include "core/domain/types.hpp"

namespace kestrix::dxtrade {

// The alternatives of DxTradeMessage, in their fixed order.
namespace message {

struct Accounts {  // 0
    std::optional<DxTradeAccount> current;
    std::vector<DxTradeAccount> accounts;
    bool operator==(const Accounts&) const = default;
};
struct AccountSwitched {  // 1
    std::string account_id;
    bool operator==(const AccountSwitched&) const = default;
};
struct AccountMetrics {  // 2
    kestrix::AccountMetrics metrics;
    std::string account_id;  // the envelope account text; may be empty
    bool operator==(const AccountMetrics&) const = default;
};
struct Orders {  // 3: normalized orders
    std::string account_id;
    std::vector<Order> orders;
    bool operator==(const Orders&) const = default;
};
struct Positions {  // 4
    std::string account_id;
    std::vector<Position> positions;
    bool operator==(const Positions&) const = default;
};
struct Instruments {  // 5
    std::vector<Instrument> instruments;
    bool operator==(const Instruments&) const = default;
};
struct Quotes {  // 6
    std::vector<PriceQuote> quotes;
    bool operator==(const Quotes&) const = default;
};
struct Trades {  // 7
    std::vector<PriceQuote> quotes;
    bool operator==(const Trades&) const = default;
};
struct Summaries {  // 8: always empty; summaries are validated but carry nothing we keep
    std::vector<PriceQuote> quotes;
    bool operator==(const Summaries&) const = default;
};
struct ShortLocateDestinations {  // 9
    std::vector<std::string> destinations;
    bool operator==(const ShortLocateDestinations&) const = default;
};
struct ShortLocateUpdate {  // 10
    ShortLocateRequest request;
    bool operator==(const ShortLocateUpdate&) const = default;
};
struct ShortLocateOrders {  // 11
    std::vector<ShortLocateRequest> requests;
    bool operator==(const ShortLocateOrders&) const = default;
};
struct DefaultRoutes {  // 12
    RouteMap routes;
    bool operator==(const DefaultRoutes&) const = default;
};
struct UserSettings {  // 13
    StringMap settings;
    bool operator==(const UserSettings&) const = default;
};
struct Ladder {  // 14
    std::vector<LadderBookWire> books;
    bool operator==(const Ladder&) const = default;
};
struct TimeAndSale {  // 15
    std::vector<TimeAndSaleSymbolWire> symbols;
    bool operator==(const TimeAndSale&) const = default;
};
struct Rejections {  // 16: never empty
    std::vector<OrderRejection> rejections;
    bool operator==(const Rejections&) const = default;
};
struct Unhandled {  // 17: an unknown type, or a body that did not decode, kept as received
    std::string type;
    Json body;
    bool operator==(const Unhandled&) const = default;
};

}  // namespace message

using DxTradeMessage =
    std::variant<message::Accounts, message::AccountSwitched, message::AccountMetrics, message::Orders,
                 message::Positions, message::Instruments, message::Quotes, message::Trades, message::Summaries,
                 message::ShortLocateDestinations, message::ShortLocateUpdate, message::ShortLocateOrders,
                 message::DefaultRoutes, message::UserSettings, message::Ladder, message::TimeAndSale,
                 message::Rejections, message::Unhandled>;

static_assert(std::variant_size_v<DxTradeMessage> == 18);

// Decodes an envelope by its `type`. Never fails: an unknown type, or a body that does not have the shape
// its type requires, gives `Unhandled` with the type and the body as received. Each order rejection found
// in a MESSAGE body writes "[ws] ORDER REJECTED: symbol=<symbol> reason=<reason>" to standard error.
DxTradeMessage into_message(WsEnvelope envelope);

// Decodes one envelope text as parse_ws_envelope + into_message do, with the same messages; nullopt when
// the text is not an envelope. Bodies read as records (every type but ACCOUNT_SWITCHED, MESSAGE and
// unknown types) are read straight from the text without a tree (decode_envelope_records); what that
// reader does not take goes through the tree, up to `max_tree_envelope` bytes, and above that is dropped.
inline constexpr std::size_t max_tree_envelope = 16u * 1024u * 1024u;
std::optional<DxTradeMessage> decode_envelope_text(std::string_view text);

// The record reader alone: the message when the text is an envelope whose body it reads whole, else
// nullopt (the tree path then decides). A message it gives is the one the tree path gives.
std::optional<DxTradeMessage> decode_envelope_records(std::string_view text);

// The broker events of one message, in order; none for `Unhandled`.
std::vector<BrokerEvent> into_broker_events(DxTradeMessage message);

// ORDERS normalization of one order: fills account (from `account_id` when not empty), instrument (first
// key of `instruments`), side (from the sign of quantity), tif (from timeInForce), issueTime (createdTime)
// and transactionTime (lastFillTime, else modifiedTime) where the order lacks them.
void normalize_order(Order& order, const std::string& account_id);

// The status tables of short locates: the `state` of a SHORT_LOCATE_ORDER record and the `status` of a
// short-locate update. Unknown words (and an absent update status) give Pending.
ShortLocateStatus short_locate_order_status(std::string_view state);
ShortLocateStatus short_locate_update_status(std::string_view status);

}  // namespace kestrix::dxtrade
