#pragma once
// The state reports: what the connect sequence left in the AppState, printed once to standard output.
// Every text in them came from the broker and is shown with its control characters escaped; the columns
// are laid out on the escaped text, so a row lines up with the header whatever the broker sent.

#include <ostream>
#include <string_view>

#include "core/broker/capabilities.hpp"
#include "core/state/state.hpp"

namespace kestrix::cli {

void render_status(const AppState& state, std::ostream& out);
void render_positions(const AppState& state, std::ostream& out);
// The id `cancel` takes for an order, as the broker's capabilities say.
enum class OrderIdColumn { None, OrderChainId, OrderId };
OrderIdColumn cancel_id_column(const BrokerCapabilities& capabilities);

void render_orders(const AppState& state, std::ostream& out);
// The same table; with an id column other than None, the header starts with "ID" and each row with that id
// ("?" when absent).
void render_orders_with_ids(const AppState& state, std::ostream& out, OrderIdColumn ids);
void render_accounts(const AppState& state, std::ostream& out);

}  // namespace kestrix::cli
