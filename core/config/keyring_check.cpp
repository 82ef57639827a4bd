/*
 * Checks whether the broker credentials can be read from the desktop credential store and turns
 * each outcome into a `Checkup` with a remedy. `check_credential_store` goes from the session bus
 * to the Secret Service and then to the two entries, stopping at the first of these stages that
 * makes the later ones pointless. The entry checks share the one connection it opened.
 */
#include "core/config/keyring_check.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "core/config/keyring.hpp"
#include "core/util/text.hpp"

namespace kestrix {
namespace {

// The result is named after the entry, e.g. "keyring-username". The attributes searched for are
// the ones the suggested `secret-tool` commands write; if the two drift apart, following the
// advice would no longer make the check pass.
Checkup entry_check(SecretService& service, std::string_view entry) {
    const std::string name = fmt::format("keyring-{}", entry);
    auto secret = service.read({{"service", std::string(kKeyringService)}, {"username", std::string(entry)}});
    if (secret) {
        // Only whether it is there; its value is never shown.
        const bool empty = secret->empty();
        secret->assign(secret->size(), '\0');
        // A successful read is not enough: an entry holding an empty secret is reported as failed.
        if (empty)
            return Checkup::failed(name, fmt::format("the \"{}\" entry is empty", entry),
                                   fmt::format("Store it again: secret-tool store --label='kestrix {0}' service "
                                               "kestrix username {0}", entry));
        return Checkup::pass(name, fmt::format("the \"{}\" entry is present", entry));
    }
    const std::string why = escape_control(secret.error().message);
    // There is no `default`, so a compiler that warns about unhandled enumerators points here when
    // a kind is added. `Other` leaves the switch for the general answer below.
    switch (secret.error().kind) {
        case SecretErrorKind::NoEntry:
            return Checkup::failed(name, fmt::format("no \"{}\" entry for the service kestrix", entry),
                                   fmt::format("Store it: secret-tool store --label='kestrix {0}' service kestrix "
                                               "username {0}", entry));
        case SecretErrorKind::NoStorageAccess:
            return Checkup::failed(name, why, "Start gnome-keyring-daemon in your desktop session.");
        case SecretErrorKind::Other: break;
    }
    // This kind does not say what went wrong, so the locked keyring is offered as a question and
    // the store's own text is kept beside it.
    return Checkup::failed(name, fmt::format("the \"{}\" entry cannot be read (locked?): {}", entry, why),
                           "Unlock the keyring (log in to the desktop, or open Passwords and Keys and unlock it), "
                           "then run doctor again.");
}

}  // namespace

// Returns one failed result when the bus or the service is missing, otherwise three: the service
// and both entries.
Checkups check_credential_store() {
    Checkups out;
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // A variable that is set but empty counts as not set. Testing it before connecting lets the
    // remedy name the missing desktop session rather than the keyring.
    if (bus == nullptr || *bus == '\0') {
        out.push_back(Checkup::failed("keyring", "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)",
                                      "Run kestrix-cli inside your desktop session, or start one with "
                                      "dbus-run-session and gnome-keyring-daemon --unlock."));
        return out;
    }
    auto service = SecretService::connect();
    if (!service) {
        out.push_back(Checkup::failed("keyring", escape_control(service.error().message),
                                      service.error().kind == SecretErrorKind::NoStorageAccess
                                          ? "Start gnome-keyring-daemon (it provides the Secret Service) in "
                                            "your desktop session."
                                          : "Check that your keyring service is running and answers."));
        return out;
    }
    out.push_back(Checkup::pass("keyring", "the Secret Service answers on the session bus"));
    // The password entry is checked even when the user name entry failed, so one run shows both
    // problems.
    out.push_back(entry_check(*service, kUsernameEntry));
    out.push_back(entry_check(*service, kPasswordEntry));
    return out;
}

}  // namespace kestrix
