// The loader's side of the DXtrade connector module (see dxtrade_module.hpp): each call loads the module
// on first use and calls its entry point.
#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "core/connectors/dxtrade_module.hpp"
#include "core/connectors/module_abi.hpp"

namespace kestrix::dxtrade_module {
namespace {

struct Module {
    abi::ConnectFn connect = nullptr;
    abi::StoreCredentialsFn store_credentials = nullptr;
    abi::DoctorFn doctor = nullptr;
};

// The module's path: KESTRIX_MODULE_RELPATH from the directory of the running program (the install rules
// keep the program and the module at that distance, and so does the build tree).
std::string module_path() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    const auto dir = ec ? std::filesystem::path(".") : exe.parent_path();
    return (dir / KESTRIX_MODULE_RELPATH).lexically_normal().string();
}

// The module, loaded once; the error names the file or the library that could not be loaded.
Result<Module> module() {
    static std::once_flag once;
    static Result<Module> loaded = fail(Error::io("DXtrade connector module not loaded"));
    std::call_once(once, [] {
        const std::string path = module_path();
        // Never unloaded: sessions it creates live until the program ends.
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = dlerror();
            loaded = fail(Error::io(fmt::format("cannot load the DXtrade connector: {}", why ? why : path)));
            return;
        }
        Module m;
        m.connect = reinterpret_cast<abi::ConnectFn>(dlsym(handle, abi::connect_symbol));
        m.store_credentials =
            reinterpret_cast<abi::StoreCredentialsFn>(dlsym(handle, abi::store_credentials_symbol));
        m.doctor = reinterpret_cast<abi::DoctorFn>(dlsym(handle, abi::doctor_symbol));
        if (m.connect == nullptr || m.store_credentials == nullptr || m.doctor == nullptr) {
            loaded = fail(Error::io(
                fmt::format("cannot load the DXtrade connector: {} is not the module of this program version", path)));
            return;
        }
        loaded = m;
    });
    return loaded;
}

}  // namespace

Result<BrokerConnection> connect(const Config& config, const Timings& timings) {
    auto m = KX_TRY(module());
    Result<BrokerConnection> out = fail(Error::io("DXtrade connector gave no result"));
    m.connect(config, timings, out);
    return out;
}

Checkups doctor_checks(const Config& config, bool login) {
    auto m = module();
    if (!m)
        return {Checkup::failed("dxtrade-module", m.error().message(),
                                "Reinstall kestrix-cli: its DXtrade connector module is missing or from another version.")};
    Checkups out;
    m->doctor(config, login, out);
    return out;
}

SecretResult<void> store_credentials(std::string_view username, std::string_view password) {
    auto m = module();
    if (!m) return std::unexpected(SecretError{SecretErrorKind::Other, m.error().message()});
    SecretResult<void> out = std::unexpected(SecretError{SecretErrorKind::Other, "no result"});
    m->store_credentials(username, password, out);
    return out;
}

}  // namespace kestrix::dxtrade_module
