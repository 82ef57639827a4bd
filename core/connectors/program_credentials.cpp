// The program's store_credentials: the configuration load moves credentials found in the file into the
// credential store through the DXtrade connector module, which carries the D-Bus client. Linked into the
// program ahead of the configuration area's archive, so the archive's own store (and with it libdbus) is
// not linked in; tests link the configuration area alone and use the store directly.
#include "core/config/keyring.hpp"
#include "core/connectors/dxtrade_module.hpp"

namespace kestrix {

SecretResult<void> store_credentials(std::string_view username, std::string_view password) {
    return dxtrade_module::store_credentials(username, password);
}

}  // namespace kestrix
