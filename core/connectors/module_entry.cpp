// The DXtrade connector module's entry points (see module_abi.hpp): each calls the connector's own function.
#include "core/connectors/module_abi.hpp"

#include "core/config/keyring.hpp"
#include "core/dxtrade/connect.hpp"
#include "core/dxtrade/probe.hpp"

// Two levels are needed because ## pastes its operands unexpanded. The outer macro expands the
// version first, so 0_9_341 gives kestrix_dxtrade_connect_0_9_341, the name the loader's string
// constant spells.
#define KX_ENTRY_NAME2(name, abi) kestrix_dxtrade_##name##_##abi
#define KX_ENTRY_NAME(name, abi) KX_ENTRY_NAME2(name, abi)

// C linkage keeps the symbol name unmangled and default visibility exports it, so it can be looked
// up by that string.
extern "C" __attribute__((visibility("default"))) void KX_ENTRY_NAME(connect, KESTRIX_MODULE_ABI)(
    const kestrix::Config& config, const kestrix::Timings& timings, kestrix::Result<kestrix::BrokerConnection>& out) {
    out = kestrix::dxtrade::connect(config, timings);
}

extern "C" __attribute__((visibility("default"))) void KX_ENTRY_NAME(store_credentials, KESTRIX_MODULE_ABI)(
    std::string_view username, std::string_view password, kestrix::SecretResult<void>& out) {
    out = kestrix::store_credentials(username, password);
}

extern "C" __attribute__((visibility("default"))) void KX_ENTRY_NAME(doctor, KESTRIX_MODULE_ABI)(
    const kestrix::Config& config, bool login, kestrix::Checkups& out) {
    out = kestrix::dxtrade::doctor_checks(config, login);
}

// The entry points keep the types the loader declares for them.
namespace abi = kestrix::dxtrade_module::abi;
// An unmangled symbol says nothing about its parameters, so a changed signature would still be
// found by name and then called wrongly. These checks turn such a mismatch into a build error.
static_assert(std::is_same_v<decltype(&KX_ENTRY_NAME(connect, KESTRIX_MODULE_ABI)), abi::ConnectFn>);
static_assert(std::is_same_v<decltype(&KX_ENTRY_NAME(store_credentials, KESTRIX_MODULE_ABI)), abi::StoreCredentialsFn>);
static_assert(std::is_same_v<decltype(&KX_ENTRY_NAME(doctor, KESTRIX_MODULE_ABI)), abi::DoctorFn>);
