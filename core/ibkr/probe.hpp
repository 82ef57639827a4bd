#pragma once
// The Interactive Brokers side of `doctor`: the gateway address answers, the API handshake gives the server
// version this client speaks, and the client id is free. Only the API's opening is sent (no request at
// all), each step bounded by a few seconds.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/domain/checkup.hpp"
#include "core/config/config.hpp"

namespace kestrix::ibkr {

// The ports TWS and IB Gateway listen on out of the box: Gateway live and paper, TWS live and paper.
inline constexpr std::uint16_t kUsualGatewayPorts[] = {4001, 4002, 7496, 7497};

inline constexpr std::chrono::milliseconds kProbeConnectTimeout{3'000};
inline constexpr std::chrono::milliseconds kProbeHandshakeTimeout{5'000};
// Each of the usual ports tried when the configured one does not answer.
inline constexpr std::chrono::milliseconds kProbePortTimeout{1'000};

// "gateway" (the configured or default address takes a TCP connection; when it does not, which of the
// usual ports on that host do), then "gateway-api" (handshake and server version) and "client-id" (TWS
// accepted the configured client id).
Checkups probe_gateway(const Config& config);

}  // namespace kestrix::ibkr
