/*
 * Turns an address text into a connected socket whose server version has been checked.
 * open_session runs the steps in a fixed order: parse, connect, send the greeting, read frames
 * until the hello, compare versions. The first step that fails ends the session with a Failure
 * whose kind tells a caller what went wrong. A single deadline, taken once the connection is up,
 * bounds both the greeting and the reads and is then handed on with the socket.
 */
#include "core/ibkr/tws/handshake.hpp"

#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "core/ibkr/tws/encode.hpp"
#include "core/ibkr/tws/socket.hpp"
#include "core/ibkr/tws/wire.hpp"

namespace kestrix::ibkr::tws::detail {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Reads frames until the server hello; returns it and the bytes that followed it.
Opening<std::pair<ServerHello, std::string>> read_server_hello(int fd, Clock::time_point deadline,
                                                                milliseconds timeout) {
    // Bytes received but not yet consumed. It outlives each read because TCP keeps no frame
    // boundaries: one read may bring half a frame or several at once.
    std::string buffer;
    char chunk[4096];
    while (true) {
        // Drains the frames already buffered before reading again; otherwise a hello that came in
        // the same read as an earlier frame would wait for bytes that may not come.
        while (true) {
            Cut cut = cut_frame(buffer);
            if (cut.kind == CutKind::TooLong) {
                return failure(FailureKind::Other, Error::io("handshake failed: TWS/Gateway sent an oversized frame"));
            }
            if (cut.kind == CutKind::Incomplete) break;
            auto hello = decode_server_hello(cut.payload);
            // With 90 bytes buffered and 40 consumed, the last 50 are kept, either as the caller's
            // pending bytes or as the new buffer.
            std::string rest = buffer.substr(cut.consumed);
            if (hello) return std::pair{*hello, std::move(rest)};
            buffer = std::move(rest);  // not a hello: nothing can be routed before it, skip
        }
        auto r = transport::read_some(fd, chunk, deadline);
        if (r) {
            buffer.append(chunk, *r);
            continue;
        }
        // An end of stream at this stage counts as Rejected, not Closed: the server hung up before
        // giving its version. The transport kind attached to the error keeps the lower-level
        // cause.
        switch (r.error().kind()) {
            case transport::TransportError::Kind::Closed:
                return failure(FailureKind::Rejected,
                               Error::io("handshake failed: connection reset by TWS/Gateway (end of stream)")
                                   .with_transport(TransportKind::Closed));
            case transport::TransportError::Kind::TimedOut:
                // `timeout` serves only this text; the wait itself is bounded by `deadline`.
                return failure(FailureKind::TimedOut,
                               Error::io(fmt::format("handshake timed out after {} ms: no server version from "
                                                     "TWS/Gateway",
                                                     timeout.count()))
                                   .with_transport(TransportKind::TimedOut));
            default:
                return failure(FailureKind::Rejected,
                               Error::io(fmt::format("handshake failed: connection reset by TWS/Gateway ({})",
                                                     r.error().text()))
                                   .with_transport(r.error().kind()));
        }
    }
}

}  // namespace

// Searching from the right keeps the colons of an IPv6 literal in the host: "[::1]:7497" gives
// host "::1" and port "7497".
Opening<Address> parse_address(std::string_view address) {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
        return failure(FailureKind::Other,
                       Error::config(fmt::format("Invalid TWS address (expected host:port): {}", address)));
    }
    std::string_view host = address.substr(0, colon);
    std::string_view port = address.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    int value = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first character that is not a digit, so the end pointer must be
    // checked too: "74x" parses as 74 but is refused. "99999999999" fails through `ec`, and "-5"
    // through the range.
    if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || value < 1 || value > 65535) {
        return failure(FailureKind::Other,
                       Error::config(fmt::format("Invalid TWS address (expected host:port): {}", address)));
    }
    return Address{std::string(host), std::string(port)};
}

Opening<Opened> open_session(std::string_view address, milliseconds connect_timeout,
                             milliseconds handshake_timeout, int server_version) {
    // 1. TCP connect within the connect deadline.
    auto where = parse_address(address);
    if (!where) return std::unexpected(std::move(where).error());
    auto fd = open_socket(where->host, where->port, connect_timeout);
    if (!fd) return std::unexpected(std::move(fd).error());
    // Started after the connect, so a slow connect takes nothing from the handshake's time; the
    // whole call may last about the sum of both timeouts.
    auto deadline = Clock::now() + handshake_timeout;

    // 2. Greeting and version range; the server answers with its version and connection time.
    if (auto sent = transport::write_all(fd->get(), encode_hello(), deadline); !sent) {
        return failure(FailureKind::Rejected, Error::io(fmt::format(
                                                  "handshake failed: connection reset by TWS/Gateway ({})",
                                                  sent.error().text()))
                                                  .with_transport(sent.error().kind()));
    }
    auto hello = read_server_hello(fd->get(), deadline, handshake_timeout);
    if (!hello) return std::unexpected(std::move(hello).error());

    // 3. Only one version has the layouts this client decodes; anything else is refused before startApi.
    int version = hello->first.server_version;
    if (version != server_version) {
        // -1 is tested inside the mismatch branch so that a redirect gets its own message instead
        // of a request to upgrade.
        if (version == -1) {
            return failure(FailureKind::Other, Error::io("TWS/IB Gateway redirected the connection to another "
                                                         "address; redirects are not supported"));
        }
        return failure(FailureKind::WrongVersion,
                       Error::io(fmt::format("TWS/IB Gateway negotiated API server version {}; this client "
                                             "requires {} (upgrade TWS/IB Gateway)",
                                             version, server_version)));
    }
    // The bytes after the hello have already left the socket, so the caller must decode `pending`
    // before anything it reads from `fd`, or those frames are lost or cut in the middle.
    return Opened{std::move(*fd), std::move(hello->first), std::move(hello->second), deadline};
}

}  // namespace kestrix::ibkr::tws::detail
