#include "tests/support/keyring.hpp"

#include <cstdlib>
#include <stdexcept>

#include "tests/support/support.hpp"

namespace kestrix::testsupport {

void require_keyring_session() {
    if (std::getenv("HOME") == nullptr || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
        throw std::runtime_error("no private keyring session: run this test inside tests/with-keyring");
    }
}

void store_secret(const std::string& entry, const std::string& secret) {
    int rc = run_command({"secret-tool", "store", "--label=kestrix " + entry, "service", "kestrix", "username", entry},
                         secret);
    if (rc != 0) throw std::runtime_error("secret-tool store " + entry + " failed with exit code " + std::to_string(rc));
}

void clear_secret(const std::string& entry) {
    // Exit status 1 when there was nothing to remove, so it says nothing.
    run_command({"secret-tool", "clear", "service", "kestrix", "username", entry});
}

void lock_keyring() {
    // --print-reply waits for the answer, so the collection is locked on return; the answer itself is noise.
    int rc = run_command({"sh", "-c",
                          "exec dbus-send --session --print-reply --dest=org.freedesktop.secrets "
                          "/org/freedesktop/secrets org.freedesktop.Secret.Service.Lock "
                          "array:objpath:/org/freedesktop/secrets/collection/login >/dev/null"});
    if (rc != 0) throw std::runtime_error("locking the keyring failed with exit code " + std::to_string(rc));
}

}  // namespace kestrix::testsupport
