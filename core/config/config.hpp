#pragma once
// The configuration file: one TOML document read once per process into `Config`, which the front end
// hands whole to the broker connectors. Loading also moves a user name and password written in the file
// into the credential store and rewrites the file without them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/secret_service.hpp"
#include "core/util/error.hpp"

namespace kestrix {

enum class BrokerType { Dxtrade, Ibkr };

// Display name used in progress lines: "Dxtrade" / "Ibkr".
std::string_view broker_type_name(BrokerType type);
// Spelling in the file: "dxtrade" / "ibkr".
std::string_view broker_type_key(BrokerType type);
// Accepts exactly "dxtrade" or "ibkr" (lower case); anything else is nullopt.
std::optional<BrokerType> parse_broker_type(std::string_view text);

// Where the Interactive Brokers connector goes, and as which client, when the file does not say: IB
// Gateway's paper-trading port on this machine. config.example.toml and the README state the same values.
inline constexpr std::string_view kDefaultGatewayAddress = "127.0.0.1:4002";
inline constexpr std::int32_t kDefaultClientId = 2001;

// [broker]
struct BrokerConfig {
    BrokerType broker_type = BrokerType::Dxtrade;
    std::string base_url;                        // required in the file, for both broker types
    std::optional<std::string> gateway_address;  // host:port of the TWS API endpoint (default above)
    std::optional<std::int32_t> client_id;       // TWS API client id (default above)
    // Read from the file only to be moved into the credential store; always absent after Config::load.
    std::optional<std::string> username;
    std::optional<std::string> password;
    // Never read from or written to the file. When both are set, the DXtrade connect uses them instead of
    // the credential store.
    std::optional<std::string> runtime_username;
    std::optional<std::string> runtime_password;

    bool operator==(const BrokerConfig&) const = default;
};

// [account]
struct AccountConfig {
    std::optional<std::string> id;  // account to make current at connect
    bool allow_live = false;        // false: connectors refuse non-paper accounts

    bool operator==(const AccountConfig&) const = default;
};

// [tui]: the full-screen front end's settings; unused by the command-line program. The optional keys are
// absent unless the file sets them: the front end applies its own defaults, and a rewrite of the file
// keeps exactly what the user wrote.
struct TuiConfig {
    std::uint64_t refresh_ms = 100;
    std::optional<std::string> debug_log;
    std::optional<std::int32_t> client_id;            // TWS API client id of the front end
    std::optional<std::uint64_t> esc_timeout_ms;      // ESC + key counts as Alt only within this time
    std::optional<double> max_order_quantity;         // shares, positive
    std::optional<double> max_order_value;            // price x quantity, positive
    std::optional<double> max_price_deviation;        // percent from the reference quote, positive
    std::optional<std::uint64_t> max_quote_age_ms;    // a price-based hotkey needs a quote at most this old
    std::optional<std::uint64_t> debounce_ms;         // one hotkey fires at most once within this time

    bool operator==(const TuiConfig&) const = default;
};

// [session]: the background session that keeps one connection for many commands.
struct SessionConfig {
    std::int64_t idle_minutes = 30;         // the session ends after this long without a client; positive
    std::optional<std::int32_t> client_id;  // TWS API client id of the session; absent: see session_client_id

    bool operator==(const SessionConfig&) const = default;
};

// One [[hotkeys]] entry.
struct HotkeyBinding {
    std::string key;     // e.g. "Shift+C"
    std::string action;  // e.g. "limit_buy"
    std::optional<double> quantity;
    std::optional<double> price_offset;

    bool operator==(const HotkeyBinding&) const = default;
};

// The six built-in bindings used when the file has no `hotkeys` key.
std::vector<HotkeyBinding> default_hotkeys();

struct Config {
    BrokerConfig broker;
    AccountConfig account;
    TuiConfig tui;
    SessionConfig session;
    std::vector<HotkeyBinding> hotkeys = default_hotkeys();
    std::optional<std::string> theme;

    bool operator==(const Config&) const = default;

    // Reads the file at `path` (taken literally: no tilde expansion; relative to the working directory), or
    // at default_config_path() when no path is given, and performs the credential migration. Every failure
    // is Error::Config:
    //   "Cannot determine home directory"
    //   "Config file not found: {path}. Copy config.example.toml to {path}"
    //   "Failed to read {path}: {reason}"      (unreadable, a directory, not UTF-8, too large)
    //   "Failed to parse {path}: {reason}"     (TOML syntax, missing key, wrong type, unknown broker_type)
    // The migration never fails the load. On return broker.username and broker.password are absent.
    // The credentials go to the credential store through store_credentials (core/config/keyring.hpp).
    static Result<Config> load(std::optional<std::string> path = std::nullopt);
    // The same, the credentials going to the store through `store` (the program's way to the store).
    using CredentialStore = SecretResult<void> (*)(std::string_view username, std::string_view password);
    static Result<Config> load(std::optional<std::string> path, CredentialStore store);

    // Maps TOML text onto a Config without touching the file system or the credential store; username and
    // password are kept as found. Failures are Error::Config "Failed to parse {path}: {reason}".
    static Result<Config> parse(std::string_view text, std::string_view path);
};

// The TWS client id the session connects with: [session] client_id, else the broker's client_id (default
// 2001) plus 100, wrapping within the signed 32-bit range. A one-shot command beside the session thus never
// meets TWS's "client id already in use".
std::int32_t session_client_id(const Config& config);

// $HOME/.config/kestrix/config.toml, or Error::Config "Cannot determine home directory" when HOME is unset,
// empty or not valid UTF-8.
Result<std::string> default_config_path();

}  // namespace kestrix
