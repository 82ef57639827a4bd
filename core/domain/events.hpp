#pragma once
// BrokerEvent: the one event type that flows from a broker back end to the consumer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/domain/types.hpp"

namespace kestrix {

// One market maker at a depth level: exchange code and size.
struct DepthMarketMaker {
    std::string exchange{};
    std::int64_t size = 0;

    bool operator==(const DepthMarketMaker&) const = default;
};

// One order-book level; levels keep the order in which the broker sent them.
struct DepthLevel {
    double price = 0.0;
    std::int64_t size = 0;
    std::vector<DepthMarketMaker> market_makers{};

    bool operator==(const DepthLevel&) const = default;
};

// A row operation on one side of a book: insert at a position (the rows from there move one down), update
// the row at a position, delete it (the rows after it move one up).
enum class DepthSide { Bid, Ask };
enum class DepthOperation { Insert, Update, Delete };

// What a market data notice on the stream is about (OrderRejection::market_data): the subscription of a
// symbol the broker refused, stopped or serves otherwise than asked.
enum class MarketDataKind { Quotes, Depth, TimeAndSales };
struct MarketDataNotice {
    MarketDataKind kind = MarketDataKind::Quotes;
    bool ended = true;     // the subscription ended (a refusal); false: information, the data goes on
                           // (delayed data instead of live data)
    int broker_code = 0;   // the broker's own code for it, 0 when it gave none
    bool operator==(const MarketDataNotice&) const = default;
};

using StringMap = std::unordered_map<std::string, std::string>;
using RouteMap = std::unordered_map<std::string, StringMap>;

// The alternatives of BrokerEvent, in their fixed order (the index is what a front end prints).
namespace event {

struct Accounts {                      // 0: the full account list and the server's current account
    std::vector<Account> accounts{};
    std::optional<Account> current{};
    bool operator==(const Accounts&) const = default;
};
struct AccountSwitched {               // 1
    std::string account_id{};
    bool operator==(const AccountSwitched&) const = default;
};
struct AccountMetrics {                // 2: account_id may be empty
    kestrix::AccountMetrics metrics{};
    std::string account_id{};
    bool operator==(const AccountMetrics&) const = default;
};
struct Orders {                        // 3: account_id may be empty
    std::string account_id{};
    std::vector<Order> orders{};
    bool operator==(const Orders&) const = default;
};
struct Positions {                     // 4: account_id may be empty
    std::string account_id{};
    std::vector<Position> positions{};
    bool operator==(const Positions&) const = default;
};
struct Instruments {                   // 5
    std::vector<Instrument> instruments{};
    bool operator==(const Instruments&) const = default;
};
struct PriceUpdate {                   // 6: only the present fields are news
    PriceQuote quote{};
    bool operator==(const PriceUpdate&) const = default;
};
struct ShortLocateDestinations {       // 7
    std::vector<std::string> destinations{};
    bool operator==(const ShortLocateDestinations&) const = default;
};
struct ShortLocateUpdate {             // 8
    ShortLocateRequest request{};
    bool operator==(const ShortLocateUpdate&) const = default;
};
struct OrderRejection {                // 9: code is an order code or id; code and symbol may be empty
    std::string code{};
    std::string symbol{};
    std::string reason{};
    // Set when no order is concerned: the broker refused or changed the market data subscription of
    // `symbol` (code then empty), and `reason` says so in words for the user.
    std::optional<MarketDataNotice> market_data{};
    bool operator==(const OrderRejection&) const = default;
};
struct DepthUpdate {                   // 10
    std::string symbol{};
    std::vector<DepthLevel> bids{};
    std::vector<DepthLevel> asks{};
    bool operator==(const DepthUpdate&) const = default;
};
struct TimeAndSale {                   // 11: exchange empty when the broker gives none
    std::string symbol{};
    std::string exchange{};
    std::int64_t time = 0;             // epoch ms
    double price = 0.0;
    double size = 0.0;
    bool operator==(const TimeAndSale&) const = default;
};
struct DefaultRoutes {                 // 12
    RouteMap routes{};
    bool operator==(const DefaultRoutes&) const = default;
};
struct UserSettings {                  // 13
    StringMap settings{};
    bool operator==(const UserSettings&) const = default;
};
struct Heartbeat {                     // 14: the stream is alive but had nothing to say
    bool operator==(const Heartbeat&) const = default;
};
struct DepthChange {                   // 15: one row of a book that the broker sends as row operations
    std::string symbol{};
    DepthSide side = DepthSide::Bid;
    std::int64_t position = 0;         // row within the side, 0 = best price
    DepthOperation operation = DepthOperation::Insert;
    double price = 0.0;                // meaningless for Delete
    std::int64_t size = 0;             // meaningless for Delete
    std::string market_maker{};        // empty when the broker gives none
    bool operator==(const DepthChange&) const = default;
};

}  // namespace event

using BrokerEvent = std::variant<event::Accounts, event::AccountSwitched, event::AccountMetrics, event::Orders,
                                 event::Positions, event::Instruments, event::PriceUpdate,
                                 event::ShortLocateDestinations, event::ShortLocateUpdate, event::OrderRejection,
                                 event::DepthUpdate, event::TimeAndSale, event::DefaultRoutes, event::UserSettings,
                                 event::Heartbeat, event::DepthChange>;

static_assert(std::variant_size_v<BrokerEvent> == 16);

// The zero-based position of the event's alternative (Heartbeat is 14, DepthChange 15).
inline std::size_t event_index(const BrokerEvent& event) { return event.index(); }

}  // namespace kestrix
