#pragma once
// What became of one order, read from the stream's events, and the waits that follow it there.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/broker/broker.hpp"

namespace kestrix {

// What became of an order, from the stream.
struct OrderFate {
    // The order of the alternatives is fixed: front ends name them by it.
    enum class Kind { Pending, Working, Filled, Rejected, Ended };
    Kind kind = Kind::Pending;
    std::optional<Order> order;  // the latest record of the order
    std::string reason;          // Rejected: the broker's reason
};

// Whether an order record says the order is still working: not filled, rejected, cancelled or expired, and
// not marked final (the status words OrderWatch reads as a fate).
bool is_working(const Order& order);

// Follows one order through stream events: its records (by order chain id or order id) and the rejections
// naming it (by order id, chain id or order code; never by symbol alone).
class OrderWatch {
public:
    explicit OrderWatch(std::string order_id, std::optional<std::string> other_id = std::nullopt)
        : id_(std::move(order_id)), other_id_(std::move(other_id)) {}
    // The order an acknowledgement names: by its chain id (else its order id), and by its order id too.
    // The acknowledgement must name one.
    explicit OrderWatch(const OrderAck& ack) : OrderWatch(ack.id().value_or(""), ack.order_id) {}

    // Takes one event; true when the fate is final (filled, ended, or rejected with the reason known: a
    // rejected record without a reason waits for the rejection message that gives it).
    bool take(const BrokerEvent& event);
    bool final() const;
    const OrderFate& fate() const { return fate_; }
    const std::string& id() const { return id_; }

private:
    bool names_this_order(std::string_view code) const;
    std::string id_;
    std::optional<std::string> other_id_;
    std::optional<std::string> order_code_;
    OrderFate fate_;
};

// After the first answer about a new order (usually WORKING), how long a further update (usually the fill of
// a marketable order) is awaited before the order is reported as it stands.
inline constexpr std::chrono::milliseconds working_settle{1000};

// Follows a new order until its fate is final, or it has answered and `working_settle` passed without a
// final word, or `wait` is over, or the stream ended.
const OrderFate& follow_order(EventReceiver& events, OrderWatch& watch, std::chrono::milliseconds wait);

// Follows an order (one being cancelled) until its fate is final, `wait` is over or the stream ended.
const OrderFate& await_final(EventReceiver& events, OrderWatch& watch, std::chrono::milliseconds wait);

// Waits until a Positions event shows no open position in `symbol` (true), or `wait` is over or the stream
// ended (false).
bool await_position_gone(EventReceiver& events, std::string_view symbol, std::chrono::milliseconds wait);

}  // namespace kestrix
