#pragma once
// Opening a broker: every front end connects through here, so each one opens the configured broker the same
// way. The DXtrade connector is reached through its module (dxtrade_module.hpp), loaded on the first
// DXtrade use only; the Interactive Brokers connector is linked in.

#include <functional>
#include <optional>
#include <string>

#include "core/broker/broker.hpp"
#include "core/broker/capabilities.hpp"
#include "core/domain/checkup.hpp"
#include "core/config/config.hpp"
#include "core/util/error.hpp"
#include "core/broker/timings.hpp"

namespace kestrix {

using ConnectFn = std::function<Result<BrokerConnection>(const Config&)>;

// The connect of each broker type. Front ends use the real connectors; tests may pass their own.
struct Connectors {
    ConnectFn dxtrade;
    ConnectFn ibkr;

    // The real connectors, connecting with `timings` (the program always uses the defaults).
    static Connectors real(const Timings& timings = Timings::defaults());

    // The connect of the configured broker type.
    const ConnectFn& of(BrokerType type) const { return type == BrokerType::Ibkr ? ibkr : dxtrade; }
};

// Config::load for a front end: credentials found in the file move to the credential store through the
// DXtrade connector module, which carries the store's client (so a program linking this links neither the
// store nor libdbus).
Result<Config> load_config(std::optional<std::string> path);

// What the configured broker type can do, known before any connect (the handle's capabilities() once
// connected): the connector's declared constant, read without loading the DXtrade module.
const BrokerCapabilities& capabilities_of(BrokerType type);

// Connects the configured broker type with the real connector: the connection or the connector's failure.
Result<BrokerConnection> open_broker(const Config& config, const Timings& timings = Timings::defaults());

// The configured broker's own set-up checks for `doctor`: the gateway for Interactive Brokers; the
// credential store and, with `login`, the platform's login for DXtrade.
Checkups broker_checkups(const Config& config, bool login);

}  // namespace kestrix
