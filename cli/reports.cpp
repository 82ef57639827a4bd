/*
 * Prints the status, positions, orders and accounts held in an AppState, as text tables or as
 * JSON. Each command function chooses the form from its json flag, passes the state or one of its
 * lists to a text renderer or a JSON builder, writes to io.out and returns 0. The renderers take
 * the state as const and keep nothing between calls. Beyond the state, only the broker handle's
 * capabilities are read, to pick the id column of the order table.
 */
#include "cli/reports.hpp"

#include <fmt/format.h>

#include "cli/commands.hpp"
#include "cli/format.hpp"
#include "cli/json_reports.hpp"
#include "core/util/text.hpp"

namespace kestrix::cli {

void render_status(const AppState& state, std::ostream& out) {
    out << "=== Account Status ===\n";
    // Without a current account this block is left out, but the heading above and the counts at
    // the end are still printed.
    if (const auto& account = state.current_account()) {
        out << fmt::format("Account:  {} ({})\n", escape_control(account->id),
                           escape_control(or_unknown(account->accountCode)));
        out << fmt::format("Type:     {}\n", account_type_word(*account));
        if (account->currency) out << fmt::format("Currency: {}\n", escape_control(*account->currency));
    }
    if (const auto& m = state.metrics()) {
        out << "\n--- Metrics ---\n";
        // Only the figures the broker reported: an absent one is not shown as 0.
        auto line = [&](std::string_view label, const std::optional<double>& value) {
            // Each label is padded to 17 characters, so the figures line up on the right: 1234.5
            // prints as five blanks and 1234.50. A new label needs the same length.
            if (value) out << fmt::format("{}{:>12.2f}\n", label, *value);
        };
        line("Equity:          ", m->equity);
        line("Cash Balance:    ", m->cashWithoutLoan);
        line("Available Funds: ", m->availableFunds);
        line("Open P&L:        ", m->openPl);
        line("Initial Margin:  ", m->initialMargin);
    }
    out << fmt::format("\nPositions: {}\nOrders:    {}\n", state.positions().size(), state.orders().size());
}

void render_positions(const AppState& state, std::ostream& out) {
    if (state.positions().empty()) {
        out << "No open positions.\n";
        return;
    }
    out << fmt::format("{:<10} {:>8} {:>12} {:>12}\n", "Symbol", "Qty", "Cost", "Cost Basis") << separator(46);
    for (const Position& p : state.positions()) {
        // The symbol wins, then the position code, then "?". The view borrows the text from `p`,
        // which outlives its use in this pass of the loop.
        std::string_view symbol = "?";
        if (p.symbol) symbol = *p.symbol;
        else if (p.positionKey && p.positionKey->positionCode) symbol = *p.positionKey->positionCode;
        // Unlike the metrics of the status report, an absent figure is printed as zero here.
        out << fmt::format("{:<10} {:>8.1f} {:>12.2f} {:>12.2f}\n", escape_control(symbol), p.quantity.value_or(0.0),
                           p.cost.value_or(0.0), p.costBasis.value_or(0.0));
    }
}

// Never yields None: any cancel id other than OrderId selects the chain id, so a caller wanting no
// column must pass None itself.
OrderIdColumn cancel_id_column(const BrokerCapabilities& capabilities) {
    return capabilities.cancel_id == CancelId::OrderId ? OrderIdColumn::OrderId : OrderIdColumn::OrderChainId;
}

namespace {
// The id column: the id left-aligned in 12 characters and a blank; a longer id is printed whole.
constexpr std::size_t kIdColumnWidth = 13;
// The 12 here plus the blank make up kIdColumnWidth, so the two must change together. A
// 15-character id takes 16 places and shifts its row by 3.
std::string id_cell(std::string_view id) { return fmt::format("{:<12} ", id); }
}  // namespace

void render_orders(const AppState& state, std::ostream& out) {
    render_orders_with_ids(state, out, OrderIdColumn::None);
}

void render_orders_with_ids(const AppState& state, std::ostream& out, OrderIdColumn ids) {
    if (state.orders().empty()) {
        out << "No pending orders.\n";
        return;
    }
    if (ids != OrderIdColumn::None) out << id_cell("ID");
    // The rule's 57 is the six widths, 10+6+8+8+10+10 = 52, plus five blanks between them; the id
    // column brings it to 70.
    out << fmt::format("{:<10} {:>6} {:>8} {:>8} {:>10} {:>10}\n", "Symbol", "Side", "Type", "Qty", "Price",
                       "Status")
        << separator(57 + (ids != OrderIdColumn::None ? kIdColumnWidth : 0));
    for (const Order& o : state.orders()) {
        if (ids != OrderIdColumn::None)
            out << id_cell(escape_control(or_unknown(ids == OrderIdColumn::OrderId ? o.orderId : o.orderChainId)));
        // Quantity and price come from the first leg; an order without legs (Interactive Brokers builds
        // them so) shows its order-level quantity and limit price.
        double quantity = o.quantity.value_or(0.0);
        double price = o.limitPrice.value_or(0.0);
        if (o.legs && !o.legs->empty()) {
            // The first leg replaces both figures even where its own are absent: an order limit of
            // 10 with an unpriced leg prints 0.00.
            quantity = o.legs->front().quantity.value_or(0.0);
            price = o.legs->front().price.value_or(0.0);
        }
        out << fmt::format("{:<10} {:>6} {:>8} {:>8.1f} {:>10.2f} {:>10}\n", escape_control(or_unknown(o.instrument)),
                           escape_control(or_unknown(o.side)), escape_control(or_unknown(o.type)), quantity, price,
                           escape_control(or_unknown(o.status)));
    }
}

void render_accounts(const AppState& state, std::ostream& out) {
    out << "=== Accounts ===\n";
    const std::optional<std::string> current = state.current_account_id();
    for (const Account& a : state.accounts()) {
        std::string asset_types;
        if (a.tradeAssetTypes) asset_types = fmt::format("{}", fmt::join(*a.tradeAssetTypes, ", "));
        // `current` is tested before it is dereferenced, so with no current account no row gets
        // the star.
        out << fmt::format("  {} ({}) - {} {}{}\n", escape_control(a.id), escape_control(or_unknown(a.accountCode)),
                           account_type_word(a), escape_control(asset_types), current && *current == a.id ? " *" : "");
    }
}

int cmd_status(BrokerConnection& broker, const StatusArgs& args, Output io, const Timings&) {
    if (args.json) print_json(status_json(broker.state), io.out);
    else render_status(broker.state, io.out);
    return 0;
}

int cmd_positions(BrokerConnection& broker, const PositionsArgs& args, Output io, const Timings&) {
    if (args.json) print_json(report_json(broker.state.positions()), io.out);
    else render_positions(broker.state, io.out);
    // An empty list counts as success too.
    return 0;
}

// The id column changes only the table: the JSON form of an order carries both ids.
int cmd_orders(BrokerConnection& broker, const OrdersArgs& args, Output io, const Timings&) {
    // Capabilities are asked for only when a table with ids is wanted.
    if (args.json) print_json(report_json(broker.state.orders()), io.out);
    else render_orders_with_ids(broker.state, io.out,
                                args.ids ? cancel_id_column(broker.handle->capabilities()) : OrderIdColumn::None);
    return 0;
}

int cmd_accounts(BrokerConnection& broker, const AccountsArgs& args, Output io, const Timings&) {
    if (args.json) print_json(accounts_json(broker.state), io.out);
    else render_accounts(broker.state, io.out);
    return 0;
}

}  // namespace kestrix::cli
