#pragma once
// The binary interface between the DXtrade connector module and the loader (module_loader.cpp): the
// entry points' symbol names and types. The module is the DXtrade connector with everything only it needs
// (libcurl, OpenSSL, the D-Bus credential store) built as a shared object, loaded on the first DXtrade
// connect, credential-store write or `doctor` look at the credential store and the platform. Commands that
// use none of these (help, version, usage errors, every Interactive Brokers command) then start without
// loading those libraries.
//
// The module and the program are built from the same sources in one build; the entry points carry the
// project version in their names so a module from another build is refused rather than misused.

#include <string_view>

#include "core/broker/broker.hpp"
#include "core/domain/checkup.hpp"
#include "core/config/config.hpp"
#include "core/config/secret_service.hpp"
#include "core/util/error.hpp"
#include "core/broker/timings.hpp"

#define KX_MODULE_STR2(x) #x
#define KX_MODULE_STR(x) KX_MODULE_STR2(x)

namespace kestrix::dxtrade_module::abi {

// The entry points' symbol names, e.g. "kestrix_dxtrade_connect_0_9_341".
inline constexpr const char* connect_symbol = "kestrix_dxtrade_connect_" KX_MODULE_STR(KESTRIX_MODULE_ABI);
inline constexpr const char* store_credentials_symbol =
    "kestrix_dxtrade_store_credentials_" KX_MODULE_STR(KESTRIX_MODULE_ABI);
inline constexpr const char* doctor_symbol = "kestrix_dxtrade_doctor_" KX_MODULE_STR(KESTRIX_MODULE_ABI);

// The real DXtrade connect, dxtrade::connect(config, timings), its result written to `out`.
using ConnectFn = void (*)(const Config& config, const Timings& timings, Result<BrokerConnection>& out);
// The credential store's store_credentials(username, password), its result written to `out`.
using StoreCredentialsFn = void (*)(std::string_view username, std::string_view password,
                                    SecretResult<void>& out);
// dxtrade::doctor_checks(config, login), its result written to `out`.
using DoctorFn = void (*)(const Config& config, bool login, Checkups& out);

}  // namespace kestrix::dxtrade_module::abi
