#pragma once
// The program's way to the DXtrade connector: through its module (module_abi.hpp), loaded from its path
// relative to the running program on the first call of any of these and kept loaded until the program
// ends. A failure to load names the file or the library that could not be loaded; nothing is loaded by
// merely linking this.
//
// In-process tests that want the connector itself call dxtrade::connect (they link the connector).

#include <string_view>

#include "core/broker/broker.hpp"
#include "core/domain/checkup.hpp"
#include "core/config/config.hpp"
#include "core/config/secret_service.hpp"
#include "core/util/error.hpp"
#include "core/broker/timings.hpp"

namespace kestrix::dxtrade_module {

// dxtrade::connect in the module; a module that cannot be loaded is an io error "cannot load the DXtrade
// connector: ...".
Result<BrokerConnection> connect(const Config& config, const Timings& timings = Timings::defaults());

// dxtrade::doctor_checks in the module; a module that cannot be loaded is one failed check
// ("dxtrade-module").
Checkups doctor_checks(const Config& config, bool login);

// store_credentials in the module; a module that cannot be loaded is an Other failure.
SecretResult<void> store_credentials(std::string_view username, std::string_view password);

}  // namespace kestrix::dxtrade_module
