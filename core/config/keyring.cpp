/*
 * Maps the login user name and password onto two entries in the desktop credential store. Saving
 * and loading both go through get_entry to build the entry, then through a KeyringEntry method
 * that opens a SecretService connection, performs one operation and drops the connection. Failures
 * travel upwards as SecretError values; only load_credentials turns them into the application's
 * Error::config, adding a hint when the user name was the part that failed.
 */
#include "core/config/keyring.hpp"

#include <mutex>

#include <fmt/format.h>

namespace kestrix {

namespace {

// The store is shared by the whole process; one operation at a time.
std::mutex& store_mutex() {
    // A function-local static is constructed on first use, and C++ makes that construction
    // thread-safe.
    static std::mutex m;
    return m;
}

// These two pairs are the lookup key: reading and writing must build the same ones, or a saved
// entry is not found again.
SecretAttributes attributes_of(const KeyringEntry& entry) {
    return {{"service", entry.service()}, {"username", entry.user()}};
}

}  // namespace

SecretResult<KeyringEntry> get_entry(std::string_view user) {
    if (user.empty()) return std::unexpected(SecretError{SecretErrorKind::Other, "Entry user name is empty"});
    return KeyringEntry(std::string(kKeyringService), std::string(user));
}

SecretResult<void> KeyringEntry::set_password(std::string_view secret) const {
    // Declared before the connection, so the lock is released only after the connection has
    // closed. The mutex is not recursive: code holding it must not call another entry operation.
    std::lock_guard lock(store_mutex());
    auto service = SecretService::connect();
    if (!service) return std::unexpected(service.error());
    return service->store(fmt::format("{} {}", service_, user_), attributes_of(*this), secret);
}

SecretResult<std::string> KeyringEntry::get_password() const {
    std::lock_guard lock(store_mutex());
    auto service = SecretService::connect();
    if (!service) return std::unexpected(service.error());
    return service->read(attributes_of(*this));
}

// Nothing is rolled back: when the second write fails, the new user name stays stored.
SecretResult<void> store_credentials(std::string_view username, std::string_view password) {
    auto user_entry = get_entry(kUsernameEntry);
    if (!user_entry) return std::unexpected(user_entry.error());
    if (auto stored = user_entry->set_password(username); !stored) return stored;
    auto password_entry = get_entry(kPasswordEntry);
    if (!password_entry) return std::unexpected(password_entry.error());
    return password_entry->set_password(password);
}

// With no default case, compilers can warn about a new kind that lacks a hint.
std::string_view credential_hint(SecretErrorKind kind) {
    switch (kind) {
        case SecretErrorKind::NoEntry:
            return "No credentials saved. Open Settings and enter your broker username/password.";
        case SecretErrorKind::NoStorageAccess:
            return "No keyring backend available. Ensure gnome-keyring-daemon is running and that the keyring "
                   "client was built with its Secret Service support enabled.";
        case SecretErrorKind::Other:
            break;
    }
    return "Check that your OS keyring service is running.";
}

Result<Credentials> load_credentials() {
    // Only this branch adds a hint, since the user name is read first and so meets an absent or
    // empty store first.
    auto user_failed = [](const SecretError& e) {
        return fail(Error::config(fmt::format("Failed to load credentials: {} \u2014 {}", e.message,
                                              credential_hint(e.kind))));
    };
    auto user_entry = get_entry(kUsernameEntry);
    if (!user_entry) return user_failed(user_entry.error());
    auto username = user_entry->get_password();
    if (!username) return user_failed(username.error());

    auto password_failed = [](const SecretError& e) {
        return fail(Error::config(fmt::format("Failed to load password from keyring: {}", e.message)));
    };
    auto password_entry = get_entry(kPasswordEntry);
    if (!password_entry) return password_failed(password_entry.error());
    auto password = password_entry->get_password();
    if (!password) return password_failed(password.error());

    return Credentials{std::move(*username), std::move(*password)};
}

}  // namespace kestrix
