#pragma once
// ByteStream: a connected TCP socket carrying plain bytes or a TLS session (certificate and host name
// verified, SNI sent for host names), with reads and writes bounded by a deadline as a whole. What the
// WebSocket client runs on. Writes never raise SIGPIPE. One thread uses a stream at a time.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/net/ssl_handles.hpp"
#include "core/net/trust.hpp"
#include "core/net/tcp.hpp"

namespace kestrix::net {

class ByteStream {
public:
    // Plain bytes over the socket.
    explicit ByteStream(transport::UniqueFd fd);

    // TLS over the connected socket: verification against `trust_locations(ca_file)`, SNI for a host name,
    // the host name or IP address checked against the certificate, the handshake done by the deadline.
    // Failures are Kind::Tls (or TimedOut) with texts such as "TLS handshake failed: certificate verify
    // failed: ...".
    static transport::TransportResult<ByteStream> tls(transport::UniqueFd fd, const std::string& host,
                                                      const std::optional<CaFile>& ca_file,
                                                      transport::Deadline deadline);

    // Some bytes into `buf` by the deadline; bytes TLS has already decrypted come first. Closed when the
    // peer ended the stream (over TLS also without close_notify). After TimedOut the stream stays usable.
    transport::TransportResult<std::size_t> read_some(std::span<char> buf, transport::Deadline deadline);

    // All of `bytes` by the deadline. After a failure the stream is unusable.
    transport::TransportStatus write_all(std::string_view bytes, transport::Deadline deadline);

    // Sends TLS close_notify without waiting for the answer (nothing for plain bytes); failures ignored.
    void shutdown() noexcept;
    // Releases the TLS session and the socket.
    void release() noexcept;

    bool is_open() const { return fd_.valid(); }

private:
    ByteStream(transport::UniqueFd fd, UniqueSslCtx ctx, UniqueSsl ssl);

    // Destroyed in reverse: the session, then its context, then the socket it ran on.
    transport::UniqueFd fd_;
    UniqueSslCtx ctx_;
    UniqueSsl ssl_;
};

}  // namespace kestrix::net
