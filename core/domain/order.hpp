#pragma once
// An order as the broker interface takes it: typed side, type, time in force and position effect, the
// ticket that carries them, and the acknowledgement a broker gives for an order it took. The words for
// these values exist only at the edges: the command line, the display and each connector's wire.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace kestrix {

enum class Side { Buy, Sell };

enum class OrderType { Market, Limit, StopMarket, StopLimit };

// The order of the alternatives is the order of their bits in TimeInForceSet.
enum class TimeInForce { Day, Gtc, Ioc, Fok };

// Absent on a ticket: the broker decides.
enum class PositionEffect { Opening, Closing };

// "BUY", "SELL": the words the user sees and both brokers read.
constexpr std::string_view side_text(Side side) { return side == Side::Buy ? "BUY" : "SELL"; }

constexpr Side opposite(Side side) { return side == Side::Buy ? Side::Sell : Side::Buy; }

// "MARKET", "LIMIT", "STOP_MARKET", "STOP_LIMIT".
constexpr std::string_view order_type_text(OrderType type) {
    switch (type) {
        case OrderType::Market: return "MARKET";
        case OrderType::Limit: return "LIMIT";
        case OrderType::StopMarket: return "STOP_MARKET";
        case OrderType::StopLimit: return "STOP_LIMIT";
    }
    return "MARKET";
}

// The type that the prices given make: a limit, a stop, both, or neither.
constexpr OrderType order_type_for(bool limit, bool stop) {
    if (limit && stop) return OrderType::StopLimit;
    if (stop) return OrderType::StopMarket;
    if (limit) return OrderType::Limit;
    return OrderType::Market;
}

constexpr bool takes_limit_price(OrderType type) {
    return type == OrderType::Limit || type == OrderType::StopLimit;
}
constexpr bool takes_stop_price(OrderType type) {
    return type == OrderType::StopMarket || type == OrderType::StopLimit;
}

// "DAY", "GTC", "IOC", "FOK".
constexpr std::string_view time_in_force_text(TimeInForce tif) {
    switch (tif) {
        case TimeInForce::Day: return "DAY";
        case TimeInForce::Gtc: return "GTC";
        case TimeInForce::Ioc: return "IOC";
        case TimeInForce::Fok: return "FOK";
    }
    return "DAY";
}

// The time in force a word names, in any case; nullopt for any other word.
constexpr std::optional<TimeInForce> parse_time_in_force(std::string_view word) {
    for (TimeInForce tif : {TimeInForce::Day, TimeInForce::Gtc, TimeInForce::Ioc, TimeInForce::Fok}) {
        std::string_view name = time_in_force_text(tif);
        if (word.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < word.size(); ++i) {
            char c = word[i] >= 'a' && word[i] <= 'z' ? static_cast<char>(word[i] - 'a' + 'A') : word[i];
            same = same && c == name[i];
        }
        if (same) return tif;
    }
    return std::nullopt;
}

// A set of times in force, one bit each.
class TimeInForceSet {
public:
    constexpr TimeInForceSet() = default;
    constexpr TimeInForceSet(std::initializer_list<TimeInForce> members) {
        for (TimeInForce tif : members) bits_ |= bit(tif);
    }
    constexpr bool contains(TimeInForce tif) const { return (bits_ & bit(tif)) != 0; }
    constexpr bool operator==(const TimeInForceSet&) const = default;

private:
    static constexpr unsigned bit(TimeInForce tif) { return 1u << static_cast<unsigned>(tif); }
    unsigned bits_ = 0;
};

// One order as the front end asks for it (the parameters of place_order, in their order).
struct OrderRequest {
    std::string symbol{};
    Side side = Side::Buy;
    double quantity = 0.0;
    OrderType order_type = OrderType::Market;
    std::optional<double> limit_price{};
    std::optional<double> stop_price{};
    TimeInForce time_in_force = TimeInForce::Day;
    std::optional<PositionEffect> position_effect{};  // absent: the broker decides
    std::optional<std::string> instrument_id{};       // the broker's instrument id, when known
    bool operator==(const OrderRequest&) const = default;
};

// What a broker answered to an order it took (or to a close it carried out as an order). The ids are read
// by the connector from its own reply; a reply that names no order leaves both empty.
struct OrderAck {
    std::optional<std::string> order_id{};  // the broker's id of the order
    std::optional<std::string> chain_id{};  // the id of the order's chain, where the broker has chains
    std::string reply{};                    // the broker's reply as it came, for diagnostics

    // The id that names the order in later updates and in a cancel: the chain's, else the order's own.
    const std::optional<std::string>& id() const { return chain_id ? chain_id : order_id; }
    bool operator==(const OrderAck&) const = default;
};

}  // namespace kestrix
