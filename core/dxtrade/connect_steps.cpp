#include "core/dxtrade/connect_steps.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/util/text.hpp"

namespace kestrix::dxtrade {
namespace {

nlohmann::json settings_object(std::string_view key, std::string_view route) {
    nlohmann::json settings = nlohmann::json::object();
    settings[std::string(key)] = std::string(route);
    // nlohmann::json reads a braced list made up of pairs that start with a string as an object,
    // so this gives {"settings":{...}} and not an array.
    return nlohmann::json{{"settings", std::move(settings)}};
}

// With the default handler dump() throws on invalid UTF-8; replace writes U+FFFD instead, and -1
// keeps the text on one line.
std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

std::string account_switch_line(std::string_view target, const std::optional<std::string>& current,
                                bool needs_new_ws) {
    return fmt::format("[connect] Account switch: target={}, current={}, needs_new_ws={}\n", target,
                       debug_form(current), needs_new_ws);
}

std::string short_locate_line(std::string_view label, const AppState& state) {
    return fmt::format("[connect] {} short locate: {} destinations, {} requests\n", label, state.destinations().size(),
                       state.short_locates().size());
}

void carry_over_short_locates(AppState& state, SavedShortLocates saved) {
    state.carry_over_short_locates(std::move(saved.destinations), std::move(saved.short_locates));
}

std::optional<std::string> default_stock_route_for(const AppState& state, const std::string& account_id) {
    // A missing account or a missing stock entry both end in nullopt, which lets the caller choose
    // its fallback.
    auto routes = state.default_routes().find(account_id);
    if (routes == state.default_routes().end()) return std::nullopt;
    auto route = routes->second.find(std::string(kStockInstrumentType));
    if (route == routes->second.end()) return std::nullopt;
    return route->second;
}

std::string stock_route_setting_key(std::string_view account_id) {
    // Account "A1" gives "DEFAULT_ORDER_ROUTE_A1 STOCK". Saving and lookup share this function, so
    // both use the same spelling.
    return fmt::format("DEFAULT_ORDER_ROUTE_{} {}", account_id, kStockInstrumentType);
}

bool has_user_stock_route(const AppState& state) {
    auto current = state.current_account_id();
    // Without a current account the answer is false, so a caller that has a target goes on to save
    // a route.
    return current && state.user_settings().contains(stock_route_setting_key(*current));
}

std::string settings_message_text(std::string_view key, std::string_view route) {
    // Keys sorted: "body" before "type".
    nlohmann::json message = nlohmann::json::object();
    message["body"] = settings_object(key, route);
    message["type"] = "SAVE_USER_SETTINGS";
    return dump(message);
}

std::string settings_rest_body(std::string_view key, std::string_view route) {
    return dump(settings_object(key, route));
}

}  // namespace kestrix::dxtrade
