/*
 * Builds the JSON documents for the status and accounts reports from the session state and prints
 * them. The builders only read the state, and print_json does the writing.
 */
#include "cli/json_reports.hpp"

namespace kestrix::cli {

OrderedJson status_json(const AppState& state) {
    OrderedJson out = OrderedJson::object();
    if (state.current_account()) out["account"] = report_json(*state.current_account());
    if (state.metrics()) out["metrics"] = report_json(*state.metrics());
    // Counts are written even when zero, unlike the optional records above.
    out["positionCount"] = state.positions().size();
    out["orderCount"] = state.orders().size();
    return out;
}

OrderedJson accounts_json(const AppState& state) {
    OrderedJson out = OrderedJson::object();
    if (auto current = state.current_account_id()) out["currentAccount"] = *current;
    out["accounts"] = report_json(state.accounts());
    return out;
}

void print_json(const OrderedJson& document, std::ostream& out) {
    out << document.dump(2, ' ', false, OrderedJson::error_handler_t::replace) << '\n';
}

}  // namespace kestrix::cli
