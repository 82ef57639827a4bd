#include "cli/reports.hpp"

#include <fmt/format.h>

#include "cli/commands.hpp"
#include "cli/format.hpp"

namespace kestrix::cli {

void render_status(const AppState& state, std::ostream& out) {
    out << "=== Account Status ===\n";
    if (const auto& account = state.current_account) {
        out << fmt::format("Account:  {} ({})\n", account->id, or_unknown(account->accountCode));
        out << fmt::format("Type:     {}\n", account_type_word(*account));
        if (account->currency) out << fmt::format("Currency: {}\n", *account->currency);
    }
    if (const auto& m = state.metrics) {
        out << "\n--- Metrics ---\n";
        // Only the figures the broker reported: an absent one is not shown as 0.
        auto line = [&](std::string_view label, const std::optional<double>& value) {
            if (value) out << fmt::format("{}{:>12.2f}\n", label, *value);
        };
        line("Equity:          ", m->equity);
        line("Cash Balance:    ", m->cashWithoutLoan);
        line("Available Funds: ", m->availableFunds);
        line("Open P&L:        ", m->openPl);
        line("Initial Margin:  ", m->initialMargin);
    }
    out << fmt::format("\nPositions: {}\nOrders:    {}\n", state.positions.size(), state.orders.size());
}

void render_positions(const AppState& state, std::ostream& out) {
    if (state.positions.empty()) {
        out << "No open positions.\n";
        return;
    }
    out << fmt::format("{:<10} {:>8} {:>12} {:>12}\n", "Symbol", "Qty", "Cost", "Cost Basis") << separator(46);
    for (const Position& p : state.positions) {
        std::string_view symbol = "?";
        if (p.symbol) symbol = *p.symbol;
        else if (p.positionKey && p.positionKey->positionCode) symbol = *p.positionKey->positionCode;
        out << fmt::format("{:<10} {:>8.1f} {:>12.2f} {:>12.2f}\n", symbol, p.quantity.value_or(0.0),
                           p.cost.value_or(0.0), p.costBasis.value_or(0.0));
    }
}

void render_orders(const AppState& state, std::ostream& out) {
    if (state.orders.empty()) {
        out << "No pending orders.\n";
        return;
    }
    out << fmt::format("{:<10} {:>6} {:>8} {:>8} {:>10} {:>10}\n", "Symbol", "Side", "Type", "Qty", "Price",
                       "Status")
        << separator(57);
    for (const Order& o : state.orders) {
        // Quantity and price come from the first leg; an order without legs (Interactive Brokers builds
        // them so) shows its order-level quantity and limit price.
        double quantity = o.quantity.value_or(0.0);
        double price = o.limitPrice.value_or(0.0);
        if (o.legs && !o.legs->empty()) {
            quantity = o.legs->front().quantity.value_or(0.0);
            price = o.legs->front().price.value_or(0.0);
        }
        out << fmt::format("{:<10} {:>6} {:>8} {:>8.1f} {:>10.2f} {:>10}\n", or_unknown(o.instrument),
                           or_unknown(o.side), or_unknown(o.type), quantity, price, or_unknown(o.status));
    }
}

void render_accounts(const AppState& state, std::ostream& out) {
    out << "=== Accounts ===\n";
    const std::optional<std::string> current = state.current_account_id();
    for (const Account& a : state.accounts) {
        std::string asset_types;
        if (a.tradeAssetTypes) asset_types = fmt::format("{}", fmt::join(*a.tradeAssetTypes, ", "));
        out << fmt::format("  {} ({}) - {} {}{}\n", a.id, or_unknown(a.accountCode), account_type_word(a),
                           asset_types, current && *current == a.id ? " *" : "");
    }
}

int cmd_status(BrokerSession& session, const StatusArgs&, Output io, const Timings&) {
    render_status(session.state, io.out);
    return 0;
}

int cmd_positions(BrokerSession& session, const PositionsArgs&, Output io, const Timings&) {
    render_positions(session.state, io.out);
    return 0;
}

int cmd_orders(BrokerSession& session, const OrdersArgs&, Output io, const Timings&) {
    render_orders(session.state, io.out);
    return 0;
}

int cmd_accounts(BrokerSession& session, const AccountsArgs&, Output io, const Timings&) {
    render_accounts(session.state, io.out);
    return 0;
}

}  // namespace kestrix::cli
