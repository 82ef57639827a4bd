#pragma once
// The state reports: what the connect sequence left in the AppState, printed once to standard output.

#include <ostream>

#include "core/state.hpp"

namespace kestrix::cli {

void render_status(const AppState& state, std::ostream& out);
void render_positions(const AppState& state, std::ostream& out);
void render_orders(const AppState& state, std::ostream& out);
void render_accounts(const AppState& state, std::ostream& out);

}  // namespace kestrix::cli
