#pragma once
// The decisions of the connect sequence that need no network: the progress-line texts, the short-locate
// carry-over across a reopened WebSocket, the live-account guard and the default stock route.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/error.hpp"
#include "core/state/state.hpp"

namespace kestrix::dxtrade {

inline constexpr std::string_view kStockInstrumentType = "STOCK";
inline constexpr std::string_view kFallbackStockRoute = "SMART";

// "[connect] Account switch: target=..., current=Some(\"...\")|None, needs_new_ws=true|false\n" (current in
// its debug form with only quotes and backslashes escaped)
std::string account_switch_line(std::string_view target, const std::optional<std::string>& current,
                                bool needs_new_ws);

// "[connect] <label> short locate: N destinations, M requests\n" (labels Pre-drain, Post-drain, Final).
std::string short_locate_line(std::string_view label, const AppState& state);

// The short-locate lists of the state before a WebSocket is reopened.
struct SavedShortLocates {
    std::vector<std::string> destinations;
    std::vector<ShortLocateRequest> short_locates;
};

// A saved list replaces the new snapshot's list only when the new one is empty and the saved one is not;
// lists are never merged.
void carry_over_short_locates(AppState& state, SavedShortLocates saved);

// The broker's default route for stock orders of an account (default_routes[account]["STOCK"]).
std::optional<std::string> default_stock_route_for(const AppState& state, const std::string& account_id);

// "DEFAULT_ORDER_ROUTE_<account> STOCK"
std::string stock_route_setting_key(std::string_view account_id);

// True when an account is current and the user settings hold its stock route key.
bool has_user_stock_route(const AppState& state);

// The WebSocket settings message {"body":{"settings":{key:route}},"type":"SAVE_USER_SETTINGS"} (compact,
// no Atmosphere length prefix) and the REST fallback body {"settings":{key:route}}.
std::string settings_message_text(std::string_view key, std::string_view route);
std::string settings_rest_body(std::string_view key, std::string_view route);

}  // namespace kestrix::dxtrade
