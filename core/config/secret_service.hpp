#pragma once
// A minimal Secret Service client (org.freedesktop.secrets) over libdbus-1: a private session-bus
// connection, a "plain" transfer session, item search by attributes, secret read, and item create/replace
// in the default collection. Unlock prompts are never shown or waited for: an item or collection that
// needs one is reported as SecretErrorKind::Other.

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace kestrix {

enum class SecretErrorKind {
    NoEntry,          // the store works but holds no matching item
    NoStorageAccess,  // no session bus, or no Secret Service provider on it
    Other,            // locked store needing a prompt, D-Bus failure, undecodable secret, ...
};

// A failure of the credential store. `message` is the client's own text; it never contains a secret.
struct SecretError {
    SecretErrorKind kind;
    std::string message;

    bool operator==(const SecretError&) const = default;
};

template <class T>
using SecretResult = std::expected<T, SecretError>;

using SecretAttributes = std::map<std::string, std::string>;

// One connection to the Secret Service with an open "plain" session. Not thread-safe; the connection
// closes with the object. The process is never terminated when the bus goes away.
class SecretService {
public:
    // Connects to the session bus and opens a session. Fails with NoStorageAccess when there is no bus or
    // no provider on it, Other on any other failure.
    static SecretResult<SecretService> connect();

    SecretService(SecretService&&) noexcept;
    SecretService& operator=(SecretService&&) noexcept;
    ~SecretService();

    // The secret of the first item whose attributes include all of `attributes`, unlocking it when that
    // needs no prompt. NoEntry when nothing matches; Other when the secret is not valid UTF-8.
    SecretResult<std::string> read(const SecretAttributes& attributes);

    // Creates the item with exactly these attributes in the default collection, or replaces the secret of
    // the existing one. The secret is stored as UTF-8 text ("text/plain").
    SecretResult<void> store(std::string_view label, const SecretAttributes& attributes,
                             std::string_view secret);

private:
    struct Impl;
    explicit SecretService(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrix
