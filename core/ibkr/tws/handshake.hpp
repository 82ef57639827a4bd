#pragma once
// The opening of a TWS session: TCP connect, the greeting and version range, and the server's answer with
// its version, which must be the one this client decodes. startApi and the wait for the first answers
// follow on the connection (client.cpp).

#include <chrono>
#include <string>
#include <string_view>

#include "core/util/error.hpp"
#include "core/ibkr/tws/decode.hpp"
#include "core/ibkr/tws/failure.hpp"
#include "core/net/tcp.hpp"

namespace kestrix::ibkr::tws::detail {

struct Address {
    std::string host;  // brackets of an IPv6 literal removed
    std::string port;  // 1-65535
};

// Splits "host:port" at its last colon; Other with "Invalid TWS address (expected host:port): {}" when
// either part is missing or the port is out of range.
Opening<Address> parse_address(std::string_view address);

struct Opened {
    transport::UniqueFd fd;
    ServerHello hello;
    std::string pending;                              // bytes read after the hello
    std::chrono::steady_clock::time_point deadline;   // the handshake's deadline, for the rest of it
};

// Connects to "host:port" within `connect_timeout`, then greets and reads the server hello within
// `handshake_timeout` (counted from the connect). Refuses any server version but `server_version`
// (WrongVersion).
Opening<Opened> open_session(std::string_view address, std::chrono::milliseconds connect_timeout,
                            std::chrono::milliseconds handshake_timeout, int server_version);

}  // namespace kestrix::ibkr::tws::detail
