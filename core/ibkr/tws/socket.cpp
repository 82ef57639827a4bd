/*
 * Opens the client's TCP connection through the transport layer and turns each kind of connect
 * error into a failure kind and a message for the user, keeping the transport's own error kind
 * attached.
 */
#include "core/ibkr/tws/socket.hpp"

#include <fmt/format.h>

namespace kestrix::ibkr::tws::detail {

Opening<transport::UniqueFd> open_socket(std::string_view host, std::string_view port,
                                        std::chrono::milliseconds timeout) {
    // The relative timeout becomes a fixed deadline here; the original value is kept for the
    // timeout message.
    auto fd = transport::tcp_connect(host, port, transport::Clock::now() + timeout);
    // Ownership of the descriptor moves to the caller.
    if (fd) return std::move(*fd);
    const transport::TransportError& e = fd.error();
    switch (e.kind()) {
        case transport::TransportError::Kind::Unresolved:
            return failure(FailureKind::Other, Error::io(fmt::format("cannot resolve {}: {}", host, e.text()))
                                                      .with_transport(e.kind()));
        case transport::TransportError::Kind::TimedOut:
            return failure(FailureKind::TimedOut, Error::io(fmt::format("connect to {}:{} timed out after {} ms",
                                                                        host, port, timeout.count()))
                                                             .with_transport(e.kind()));
        // Refused gets its own failure kind, so callers can tell it from other errors, though both
        // share one text.
        default:
            return failure(e.kind() == transport::TransportError::Kind::Refused ? FailureKind::Refused
                                                                                : FailureKind::Other,
                           Error::io(fmt::format("connect to {}:{} failed: {}", host, port, e.text()))
                               .with_transport(e.kind()));
    }
}

}  // namespace kestrix::ibkr::tws::detail
