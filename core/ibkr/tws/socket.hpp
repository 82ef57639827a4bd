#pragma once
// The TWS client's TCP connection: the transport's connect with the client's failure texts. Internal to the
// client, which reads and writes through core/transport.

#include <chrono>
#include <string_view>

#include "core/util/error.hpp"
#include "core/ibkr/tws/failure.hpp"
#include "core/net/tcp.hpp"

namespace kestrix::ibkr::tws::detail {

// A connected non-blocking socket by the timeout, or Error::Io "connect to host:port failed: ..." (Refused
// when nothing listens, else Other) / "connect to host:port timed out after N ms" (TimedOut) / "cannot
// resolve host: ..." (Other).
Opening<transport::UniqueFd> open_socket(std::string_view host, std::string_view port,
                                        std::chrono::milliseconds timeout);

}  // namespace kestrix::ibkr::tws::detail
