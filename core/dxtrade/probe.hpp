#pragma once
// The DXtrade side of `doctor`: the credential store and the platform's reachability, each step bounded by
// a few seconds. Nothing is sent but a GET of the login page, and the login itself only when asked for.

#include <chrono>

#include "core/domain/checkup.hpp"
#include "core/config/config.hpp"

namespace kestrix::dxtrade {

// Each step's bound: name resolution with the TCP connect, the TLS handshake, the login page, the login.
inline constexpr std::chrono::milliseconds kProbeStepTimeout{4'000};

// The credential store checks (core/config/keyring_check.hpp), then the platform at the configured base
// URL: "dxtrade-url" (it parses), "dxtrade-resolve", "dxtrade-tcp", "dxtrade-tls" (https only),
// "dxtrade-login-page" (answers and carries its CSRF token), and with `login` "dxtrade-login" (the
// stored credentials are accepted). A step that fails ends the platform checks.
Checkups doctor_checks(const Config& config, bool login);

// The platform checks alone (no credential store).
Checkups probe_platform(const Config& config, bool login);

}  // namespace kestrix::dxtrade
