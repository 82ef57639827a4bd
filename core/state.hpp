#pragma once
// AppState: the in-memory picture of the broker account, changed only by applying BrokerEvents.
//
// Orders and positions always belong to the current account: events for other accounts are dropped,
// events that arrive while no account is current are buffered per account and applied when that account
// becomes current through an Accounts event, and metrics are cached per account so switching back shows
// them at once. Every update writes a "[state] ..." debug line to the diagnostics sink (by default: to
// standard error when KESTRIX_DEBUG is set); nothing is formatted when the sink would drop it.
// Owned by one thread; not synchronised.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/events.hpp"
#include "core/types.hpp"

namespace kestrix {

struct AppState {
    std::optional<AccountMetrics> metrics;         // metrics of the current account
    std::vector<Account> accounts;                 // all accounts, as last reported
    std::vector<Position> positions;               // positions of the current account
    std::vector<Order> orders;                     // orders of the current account
    std::vector<Instrument> instruments;           // at most one per symbol
    std::string status = "Disconnected";           // the DXtrade handshake sets "Connected"
    std::vector<std::string> destinations;         // short-locate destination codes
    std::vector<ShortLocateRequest> short_locates; // at most one per id
    std::optional<Account> current_account;
    std::unordered_map<std::string, PriceQuote> quotes;             // by symbol
    std::unordered_map<std::string, AccountMetrics> metrics_cache;  // by account id
    RouteMap default_routes;
    StringMap user_settings;
    std::unordered_map<std::string, std::vector<Position>> pending_positions;  // by account id
    std::unordered_map<std::string, std::vector<Order>> pending_orders;        // by account id
    bool connected = false;                        // set by the DXtrade handshake

    // Applies one event; never fails. Alternatives without a state rule (depth, time and sale,
    // heartbeat) change nothing.
    void apply(BrokerEvent event);

    std::optional<std::string> current_account_id() const;

    // Empty id: true exactly when no account is current. Other ids: true when no account is current or
    // the id is the current account's.
    bool is_current_account(std::string_view account_id) const;
};

}  // namespace kestrix
