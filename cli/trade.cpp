// The confirmation, the fate line and the usage rules of the broker's capabilities.
#include "cli/trade.hpp"

#include <unistd.h>

#include <cmath>
#include <iostream>

#include <fmt/format.h>

#include "cli/format.hpp"
#include "cli/symbol_case.hpp"
#include "core/util/text.hpp"

namespace kestrix::cli {

std::string_view paper_or_live(const std::optional<Account>& account) {
    return account && account->paperMoney == true ? "Paper" : "LIVE";
}

Confirmation confirm(Output io, bool yes) {
    if (yes) return Confirmation::Confirmed;
    constexpr std::string_view question = "Send this order? [y/N] ";
    std::optional<std::string> answer;
    if (io.asker != nullptr) {
        // NoTerminal is kept apart from Declined so that a caller can tell "nobody could be asked"
        // from "the answer was no".
        if (!io.asker->can_ask()) return Confirmation::NoTerminal;
        answer = io.asker->ask(question);
    } else {
        if (isatty(STDIN_FILENO) != 1) return Confirmation::NoTerminal;
        io.err << question;
        // The question has no newline, so without the flush a buffered stream could hold it back
        // while getline already blocks for the answer.
        io.err.flush();
        std::string line;
        // End of input leaves the answer unset, which ends as Declined, just as an empty line
        // does.
        if (std::getline(std::cin, line)) answer = std::move(line);
    }
    if (!answer) return Confirmation::Declined;
    std::size_t b = answer->find_first_not_of(" \t\r");
    std::size_t e = answer->find_last_not_of(" \t\r");
    // An answer of blanks only has no first character to keep, and substr would throw on npos, so
    // it becomes an empty word and declines. For " Yes \r", b is 1 and e is 3, giving "Yes", which
    // is then lowered to "yes".
    std::string word = b == std::string::npos ? std::string() : answer->substr(b, e - b + 1);
    for (char& c : word) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return word == "y" || word == "yes" ? Confirmation::Confirmed : Confirmation::Declined;
}

std::string fate_line(const std::string& id, const OrderFate& fate, double wait_seconds) {
    auto number = [](const std::optional<double>& v) { return v ? shortest_number(*v) : std::string("-"); };
    switch (fate.kind) {
        case OrderFate::Kind::Working:
            return fmt::format("Order {} accepted: WORKING\n", escape_control(id));
        case OrderFate::Kind::Filled: {
            const Order& o = *fate.order;
            std::optional<double> qty = o.filledQuantity ? o.filledQuantity : o.quantity;
            return fmt::format("Order {} FILLED {} @ {}\n", escape_control(id), number(qty), number(o.averagePrice));
        }
        case OrderFate::Kind::Rejected:
            return fmt::format("Order {} REJECTED: {}\n", escape_control(id),
                               escape_control(fate.reason.empty() ? "no reason given" : fate.reason));
        case OrderFate::Kind::Ended:
            return fmt::format("Order {} {}\n", escape_control(id), escape_control(ascii_upper(fate.order->status.value_or("ENDED"))));
        case OrderFate::Kind::Pending:
            break;
    }
    return fmt::format("No answer for order {} within {} s; check `kestrix-cli orders` before sending it again\n",
                       escape_control(id), shortest_number(wait_seconds));
}

std::optional<std::string> trading_usage_problem(const Command& command, const BrokerCapabilities& capabilities) {
    auto whole = [](double q) { return std::trunc(q) == q && q < 2147483648.0; };
    const std::string_view broker = capabilities.display_name;
    const auto* order = std::get_if<OrderArgs>(&command);
    if (order && capabilities.whole_shares_only && !whole(order->quantity))
        return fmt::format("QUANTITY must be a whole number of shares for {}: {}", broker,
                           shortest_number(order->quantity));
    // A time in force the broker does not take would be sent as another one.
    if (order && !capabilities.times_in_force.contains(order->tif)) {
        std::string word(time_in_force_text(order->tif));
        for (char& c : word) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        return fmt::format("--tif {} is not available for {} orders", word, broker);
    }
    // A stop would be confirmed and then refused.
    if (order && order->stop && !capabilities.stop_orders)
        return fmt::format("--stop is not available for {} orders", broker);
    const auto* close = std::get_if<CloseArgs>(&command);
    if (close && capabilities.whole_shares_only && close->quantity && !whole(*close->quantity))
        return fmt::format("--quantity must be a whole number of shares for {}: {}", broker,
                           shortest_number(*close->quantity));
    return std::nullopt;
}

}  // namespace kestrix::cli
