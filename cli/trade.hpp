#pragma once
// The pieces of the trading commands (buy, sell, cancel, close) that decide what is sent and what became of
// it: the order type, the confirmation, the guard before sending, the order id in a broker's reply and the
// order's fate on the stream.

#include <optional>
#include <string>
#include <string_view>

#include "cli/command.hpp"
#include "cli/output.hpp"
#include "core/broker.hpp"

namespace kestrix::cli {

// MARKET, LIMIT, STOP_MARKET or STOP_LIMIT from the prices given.
std::string order_type_for(const std::optional<double>& limit, const std::optional<double>& stop);

// "Paper" for an account that says paperMoney = true, "LIVE" for every other one (also when it did not say).
std::string_view paper_or_live(const std::optional<Account>& account);

// The account orders go to (the handle's, else the state's current one) with what the state knows of it.
std::optional<Account> order_account(const AppState& state, const BrokerHandle& handle);

// The live-account guard on the account the request goes to, with the handle's allow_live and policy.
Status guard_before_sending(const AppState& state, const BrokerHandle& handle);

enum class Confirmation { Confirmed, Declined, NoTerminal };

// --yes confirms; otherwise, when standard input is a terminal, asks "Send this order? [y/N] " on io.err and
// takes "y" or "yes" (any case, blanks around ignored) as the only confirmations; without a terminal nothing
// is asked. With io.asker the question goes to it instead, and its can_ask() stands for the terminal.
Confirmation confirm(Output io, bool yes);

// The refusal text without a terminal and without --yes.
inline constexpr std::string_view refusal_without_confirmation =
    "Refusing to send an order without confirmation: add --yes\n";

// The order id in a broker's reply to an order: DXtrade's JSON `orderChainId` (else `orderId`), a number or
// a text; TWS's "Order {id} submitted". nullopt when the reply names none.
std::optional<std::string> order_id_from_reply(std::string_view reply);

// What became of an order, from the stream.
struct OrderFate {
    enum class Kind { Pending, Working, Filled, Rejected, Ended };
    Kind kind = Kind::Pending;
    std::optional<Order> order;  // the latest record of the order
    std::string reason;          // Rejected: the broker's reason
};

// Follows one order through stream events: its records (by order chain id or order id) and the rejections
// naming it (by order id, chain id or order code; never by symbol alone).
class OrderWatch {
public:
    explicit OrderWatch(std::string order_id, std::optional<std::string> other_id = std::nullopt)
        : id_(std::move(order_id)), other_id_(std::move(other_id)) {}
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

// The fate line: "Order {id} accepted: WORKING", "Order {id} FILLED {qty} @ {price}",
// "Order {id} REJECTED: {reason}", "Order {id} {STATUS}"; the no-answer text when still pending.
std::string fate_line(const std::string& id, const OrderFate& fate, double wait_seconds);

// Checks that cannot wait for the connect but need the broker type (on Interactive Brokers: whole shares, no
// FOK, no stop orders): the usage error text, or nullopt.
std::optional<std::string> trading_usage_problem(const Command& command, bool interactive_brokers);

}  // namespace kestrix::cli
