#pragma once
// The credential store as `doctor` sees it: a session bus, a Secret Service answering on it, and the two
// entries present and readable (so the store is unlocked). Secrets are read only to be dropped.

#include "core/domain/checkup.hpp"

namespace kestrix {

// "keyring" (bus and service), then "keyring-username" and "keyring-password" when the service answers.
Checkups check_credential_store();

}  // namespace kestrix
