/*
 * Picks between the two brokers by the configured type, with everything other than Ibkr handled as
 * DXtrade. Opening goes through a table of connect functions, while capabilities and checks choose
 * directly; loading a config passes in the module's credential writer.
 */
#include "core/connectors/connectors.hpp"

#include "core/connectors/dxtrade_module.hpp"
#include "core/dxtrade/capabilities.hpp"
#include "core/ibkr/capabilities.hpp"
#include "core/ibkr/connect.hpp"
#include "core/ibkr/probe.hpp"

namespace kestrix {

Connectors Connectors::real(const Timings& timings) {
    // The timings are captured by value, so the returned functions stay usable after the caller's
    // object is gone.
    return {[timings](const Config& c) { return dxtrade_module::connect(c, timings); },
            [timings](const Config& c) { return ibkr::connect(c, timings); }};
}

Result<Config> load_config(std::optional<std::string> path) {
    return Config::load(std::move(path), &dxtrade_module::store_credentials);
}

const BrokerCapabilities& capabilities_of(BrokerType type) {
    return type == BrokerType::Ibkr ? ibkr::capabilities : dxtrade::capabilities;
}

Result<BrokerConnection> open_broker(const Config& config, const Timings& timings) {
    return Connectors::real(timings).of(config.broker.broker_type)(config);
}

Checkups broker_checkups(const Config& config, bool login) {
    return config.broker.broker_type == BrokerType::Ibkr ? ibkr::probe_gateway(config)
                                                         : dxtrade_module::doctor_checks(config, login);
}

}  // namespace kestrix
