// Config::load with the credential store itself. A file of its own: a program that passes its own way to
// the store (core/connectors) then links neither the store nor libdbus.
#include "core/config/config.hpp"
#include "core/config/keyring.hpp"

namespace kestrix {

Result<Config> Config::load(std::optional<std::string> path) { return load(std::move(path), &store_credentials); }

}  // namespace kestrix
