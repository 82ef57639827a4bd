// Order type, confirmation, the guard before sending, order ids in replies and the order's fate.
#include "cli/trade.hpp"

#include <unistd.h>

#include <cmath>
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/format.hpp"
#include "core/json_codec.hpp"
#include "core/text.hpp"

namespace kestrix::cli {

std::string order_type_for(const std::optional<double>& limit, const std::optional<double>& stop) {
    if (limit && stop) return "STOP_LIMIT";
    if (stop) return "STOP_MARKET";
    if (limit) return "LIMIT";
    return "MARKET";
}

std::string_view paper_or_live(const std::optional<Account>& account) {
    return account && account->paperMoney == true ? "Paper" : "LIVE";
}

std::optional<Account> order_account(const AppState& state, const BrokerHandle& handle) {
    std::optional<std::string> id = handle.order_account();
    if (!id) return state.current_account();
    if (state.current_account() && state.current_account()->id == *id) return state.current_account();
    for (const Account& account : state.accounts())
        if (account.id == *id) return account;
    // An account the state does not know: only its id, so the guard's policy decides.
    return Account{.id = *id};
}

Status guard_before_sending(const AppState& state, const BrokerHandle& handle) {
    return live_account_guard(order_account(state, handle), handle.live_trading_allowed(), handle.absent_paper_flag());
}

Confirmation confirm(Output io, bool yes) {
    if (yes) return Confirmation::Confirmed;
    constexpr std::string_view question = "Send this order? [y/N] ";
    std::optional<std::string> answer;
    if (io.asker != nullptr) {
        if (!io.asker->can_ask()) return Confirmation::NoTerminal;
        answer = io.asker->ask(question);
    } else {
        if (isatty(STDIN_FILENO) != 1) return Confirmation::NoTerminal;
        io.err << question;
        io.err.flush();
        std::string line;
        if (std::getline(std::cin, line)) answer = std::move(line);
    }
    if (!answer) return Confirmation::Declined;
    std::size_t b = answer->find_first_not_of(" \t\r");
    std::size_t e = answer->find_last_not_of(" \t\r");
    std::string word = b == std::string::npos ? std::string() : answer->substr(b, e - b + 1);
    for (char& c : word) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return word == "y" || word == "yes" ? Confirmation::Confirmed : Confirmation::Declined;
}

std::optional<std::string> order_id_from_reply(std::string_view reply) {
    auto parsed = parse_json(reply);
    static const Json not_read;
    const Json& doc = parsed ? parsed->root() : not_read;
    if (doc.is_object()) {
        for (const char* key : {"orderChainId", "orderId"}) {
            auto it = doc.find(key);
            if (it == doc.end()) continue;
            if (it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
            if (it->is_number_integer()) return it->dump();
        }
        return std::nullopt;
    }
    // "Order {id} submitted"
    constexpr std::string_view prefix = "Order ", suffix = " submitted";
    if (reply.starts_with(prefix) && reply.ends_with(suffix) && reply.size() > prefix.size() + suffix.size()) {
        std::string_view id = reply.substr(prefix.size(), reply.size() - prefix.size() - suffix.size());
        if (id.find_first_not_of("0123456789") == std::string_view::npos) return std::string(id);
    }
    return std::nullopt;
}

namespace {

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    return out;
}

// A complete fill, whatever word the broker uses: FILLED or COMPLETED, or any final status with the whole
// quantity filled.
bool completely_filled(const Order& order, const std::string& status) {
    bool whole = order.filledQuantity && order.quantity && *order.quantity > 0 &&
                 *order.filledQuantity >= *order.quantity;
    bool no_rest = order.remainingQuantity && *order.remainingQuantity == 0.0 && order.filledQuantity &&
                   *order.filledQuantity > 0;
    if (status == "FILLED" || status == "COMPLETED") return whole || no_rest || !order.filledQuantity;
    return order.finalStatus == true && (whole || no_rest);
}

}  // namespace

bool OrderWatch::names_this_order(std::string_view code) const {
    if (code.empty()) return false;
    return code == id_ || (other_id_ && code == *other_id_) || (order_code_ && code == *order_code_);
}

bool OrderWatch::take(const BrokerEvent& event) {
    if (const auto* orders = std::get_if<event::Orders>(&event)) {
        for (const Order& order : orders->orders) {
            bool ours = (order.orderChainId && names_this_order(*order.orderChainId)) ||
                        (order.orderId && names_this_order(*order.orderId));
            if (!ours) continue;
            if (order.orderCode) order_code_ = order.orderCode;
            fate_.order = order;
            std::string status = upper(order.status.value_or(""));
            if (completely_filled(order, status)) {
                fate_.kind = OrderFate::Kind::Filled;
            } else if (status == "REJECTED") {
                fate_.kind = OrderFate::Kind::Rejected;
                if (order.rejectReason && !order.rejectReason->empty()) fate_.reason = *order.rejectReason;
            } else if (order.finalStatus == true || status.starts_with("CANCEL") || status == "EXPIRED") {
                fate_.kind = OrderFate::Kind::Ended;
            } else {
                fate_.kind = OrderFate::Kind::Working;
            }
        }
    } else if (const auto* rejection = std::get_if<event::OrderRejection>(&event)) {
        if (names_this_order(rejection->code)) {
            fate_.kind = OrderFate::Kind::Rejected;
            fate_.reason = rejection->reason.empty() ? "no reason given" : rejection->reason;
        }
    }
    return final();
}

bool OrderWatch::final() const {
    return fate_.kind == OrderFate::Kind::Filled || fate_.kind == OrderFate::Kind::Ended ||
           (fate_.kind == OrderFate::Kind::Rejected && !fate_.reason.empty());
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
            return fmt::format("Order {} {}\n", escape_control(id), escape_control(upper(fate.order->status.value_or("ENDED"))));
        case OrderFate::Kind::Pending:
            break;
    }
    return fmt::format("No answer for order {} within {} s; check `kestrix-cli orders` before sending it again\n",
                       escape_control(id), shortest_number(wait_seconds));
}

std::optional<std::string> trading_usage_problem(const Command& command, bool interactive_brokers) {
    if (!interactive_brokers) return std::nullopt;
    auto whole = [](double q) { return std::trunc(q) == q && q < 2147483648.0; };
    if (const auto* order = std::get_if<OrderArgs>(&command); order && !whole(order->quantity))
        return fmt::format("QUANTITY must be a whole number of shares for Interactive Brokers: {}",
                           shortest_number(order->quantity));
    // The connector sends DAY for every time in force it does not pass on; FOK would silently become DAY.
    if (const auto* order = std::get_if<OrderArgs>(&command); order && order->tif == "FOK")
        return std::string("--tif fok is not available for Interactive Brokers orders");
    // The connector places market and limit orders only; a stop would be confirmed and then refused.
    if (const auto* order = std::get_if<OrderArgs>(&command); order && order->stop)
        return std::string("--stop is not available for Interactive Brokers orders");
    if (const auto* close = std::get_if<CloseArgs>(&command); close && close->quantity && !whole(*close->quantity))
        return fmt::format("--quantity must be a whole number of shares for Interactive Brokers: {}",
                           shortest_number(*close->quantity));
    return std::nullopt;
}

}  // namespace kestrix::cli
