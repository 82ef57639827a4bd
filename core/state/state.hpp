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

#include "core/domain/events.hpp"
#include "core/domain/types.hpp"

namespace kestrix {

class AppState {
public:
    const std::optional<AccountMetrics>& metrics() const { return metrics_; }  // of the current account
    const std::vector<Account>& accounts() const { return accounts_; }            // all, as last reported
    const std::vector<Position>& positions() const { return positions_; }         // of the current account
    const std::vector<Order>& orders() const { return orders_; }                  // of the current account
    const std::vector<Instrument>& instruments() const { return instruments_; }   // at most one per symbol
    const std::string& status() const { return status_; }
    const std::vector<std::string>& destinations() const { return destinations_; }  // short-locate codes
    const std::vector<ShortLocateRequest>& short_locates() const { return short_locates_; }  // one per id
    const std::optional<Account>& current_account() const { return current_account_; }
    const std::unordered_map<std::string, PriceQuote>& quotes() const { return quotes_; }  // by symbol
    const std::unordered_map<std::string, AccountMetrics>& metrics_cache() const { return metrics_cache_; }
    const RouteMap& default_routes() const { return default_routes_; }
    const StringMap& user_settings() const { return user_settings_; }
    const std::unordered_map<std::string, std::vector<Position>>& pending_positions() const {  // by account id
        return pending_positions_;
    }
    const std::unordered_map<std::string, std::vector<Order>>& pending_orders() const { return pending_orders_; }
    bool connected() const { return connected_; }

    // Applies one event; never fails. Alternatives without a state rule (depth, depth changes, time and
    // sale, heartbeat) change nothing: the market state keeps those.
    void apply(BrokerEvent event);

    // The end of a handshake: the session is up, shown with the given status.
    void mark_connected(std::string status);

    // Keeps short-locate destinations and requests from before a reconnect: each list is taken only when
    // this state has none of its own.
    void carry_over_short_locates(std::vector<std::string> destinations, std::vector<ShortLocateRequest> requests);

    std::optional<std::string> current_account_id() const;

    // Empty id: true exactly when no account is current. Other ids: true when no account is current or
    // the id is the current account's.
    bool is_current_account(std::string_view account_id) const;

private:
    struct Applier;

    std::optional<AccountMetrics> metrics_;
    std::vector<Account> accounts_;
    std::vector<Position> positions_;
    std::vector<Order> orders_;
    std::vector<Instrument> instruments_;
    std::string status_ = "Disconnected";
    std::vector<std::string> destinations_;
    std::vector<ShortLocateRequest> short_locates_;
    std::optional<Account> current_account_;
    std::unordered_map<std::string, PriceQuote> quotes_;
    std::unordered_map<std::string, AccountMetrics> metrics_cache_;
    RouteMap default_routes_;
    StringMap user_settings_;
    std::unordered_map<std::string, std::vector<Position>> pending_positions_;  // by account id
    std::unordered_map<std::string, std::vector<Order>> pending_orders_;        // by account id
    bool connected_ = false;
};

}  // namespace kestrix
