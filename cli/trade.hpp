#pragma once
// The front-end pieces of the trading commands (buy, sell, cancel, close): the confirmation, the words for
// an account and an order's fate, and the usage rules a broker's capabilities make. What is sent and what
// became of it is the trading service's (core/trading/).

#include <optional>
#include <string>
#include <string_view>

#include "cli/command.hpp"
#include "cli/output.hpp"
#include "core/broker/capabilities.hpp"
#include "core/trading/service.hpp"

namespace kestrix::cli {

// "Paper" for an account that says paperMoney = true, "LIVE" for every other one (also when it did not say).
std::string_view paper_or_live(const std::optional<Account>& account);

enum class Confirmation { Confirmed, Declined, NoTerminal };

// --yes confirms; otherwise, when standard input is a terminal, asks "Send this order? [y/N] " on io.err and
// takes "y" or "yes" (any case, blanks around ignored) as the only confirmations; without a terminal nothing
// is asked. With io.asker the question goes to it instead, and its can_ask() stands for the terminal.
Confirmation confirm(Output io, bool yes);

// The refusal text without a terminal and without --yes.
inline constexpr std::string_view refusal_without_confirmation =
    "Refusing to send an order without confirmation: add --yes\n";

// The fate line: "Order {id} accepted: WORKING", "Order {id} FILLED {qty} @ {price}",
// "Order {id} REJECTED: {reason}", "Order {id} {STATUS}"; the no-answer text when still pending.
std::string fate_line(const std::string& id, const OrderFate& fate, double wait_seconds);

// Checks that cannot wait for the connect but need what the configured broker can do (whole shares, the
// times in force it takes, stop orders): the usage error text, or nullopt.
std::optional<std::string> trading_usage_problem(const Command& command, const BrokerCapabilities& capabilities);

}  // namespace kestrix::cli
