#pragma once
// Why opening a TWS session failed, as a kind the caller can act on, with the failure's text.

#include <expected>
#include <string>

#include "core/util/error.hpp"

namespace kestrix::ibkr::tws {

enum class FailureKind {
    Refused,       // nothing listens at the address
    Rejected,      // TWS closed the connection or refused the client (client id in use, untrusted address)
    TimedOut,      // the TCP connect or the handshake ran out of time
    WrongVersion,  // TWS negotiated an API server version this client does not decode
    Closed,        // the connection went away while the session was being set up (a send failed)
    Other,         // a bad address, a name that does not resolve, an oversized frame, a redirect, ...
};

// `error` carries the transport kind when the connection failed, and TWS's code when TWS refused the
// client; a bad address is a configuration error.
struct Failure {
    FailureKind kind = FailureKind::Other;
    Error error;

    const std::string& message() const { return error.message(); }
    std::string to_string() const { return error.to_string(); }
};

template <class T>
using Opening = std::expected<T, Failure>;

inline std::unexpected<Failure> failure(FailureKind kind, Error error) {
    return std::unexpected<Failure>(Failure{kind, std::move(error)});
}

}  // namespace kestrix::ibkr::tws
