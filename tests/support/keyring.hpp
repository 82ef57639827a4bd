#pragma once
// The private keyring of a test process run inside tests/with-keyring (a session bus of its own with an
// unlocked gnome-keyring-daemon and a fresh HOME), changed the way a user changes theirs: with
// secret-tool and the Secret Service's own calls. Failures throw std::runtime_error.

#include <string>

namespace kestrix::testsupport {

// Throws unless HOME and a session bus are set, as tests/with-keyring sets them: a test that needs the
// keyring fails with that reason instead of reaching the user's real one.
void require_keyring_session();

// Stores the program's credential-store entry `entry` ("username", "password") with `secret`, as
// `secret-tool store` does it for a user; the secret goes to secret-tool's standard input unchanged.
void store_secret(const std::string& entry, const std::string& secret);

// Removes the entry, when there is one.
void clear_secret(const std::string& entry);

// Locks the default collection; unlocking it again would need a prompt nobody can answer.
void lock_keyring();

}  // namespace kestrix::testsupport
