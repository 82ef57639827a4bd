#pragma once
// The broker credentials in the desktop credential store: two entries under the service "kestrix", whose
// entry user names are "username" and "password" and whose secrets are the broker login user name and
// password. An entry is the Secret Service item with the attributes service=kestrix and
// username=<entry user name> in the default collection, so the entries can also be managed with e.g.
//   secret-tool store --label='kestrix username' service kestrix username username

#include <string>
#include <string_view>
#include <utility>

#include "core/config/secret_service.hpp"
#include "core/util/error.hpp"

namespace kestrix {

inline constexpr std::string_view kKeyringService = "kestrix";
inline constexpr std::string_view kUsernameEntry = "username";
inline constexpr std::string_view kPasswordEntry = "password";

// One credential-store entry. Each operation opens its own connection to the store; only the main thread
// is expected to use them, but concurrent calls are serialised.
class KeyringEntry {
public:
    const std::string& service() const { return service_; }
    const std::string& user() const { return user_; }

    // Creates or replaces the entry's secret.
    SecretResult<void> set_password(std::string_view secret) const;
    // Reads the entry's secret as UTF-8 text.
    SecretResult<std::string> get_password() const;

private:
    friend SecretResult<KeyringEntry> get_entry(std::string_view user);
    KeyringEntry(std::string service, std::string user) : service_(std::move(service)), user_(std::move(user)) {}

    std::string service_;
    std::string user_;
};

// The entry for the service "kestrix" and the given entry user name. Fails (Other) only for an empty name.
SecretResult<KeyringEntry> get_entry(std::string_view user);

// Stores the user name in the "username" entry, then, only when that worked, the password in the
// "password" entry. Returns the first failure.
SecretResult<void> store_credentials(std::string_view username, std::string_view password);

struct Credentials {
    std::string username;
    std::string password;
};

// Reads both entries for a login. Failures are Error::Config:
//   "Failed to load credentials: {client text} — {hint}"   (the "username" entry; hint by failure kind)
//   "Failed to load password from keyring: {client text}"  (the "password" entry)
Result<Credentials> load_credentials();

// The hint appended to a failed user-name read, by failure kind.
std::string_view credential_hint(SecretErrorKind kind);

}  // namespace kestrix
