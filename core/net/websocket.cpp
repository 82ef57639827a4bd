/*
 * Runs a WebSocket client connection from the upgrade request to the closing frame. Connecting
 * builds the request, opens the byte stream, exchanges the upgrade and hands surplus bytes to the
 * frame decoder; after that, reads alternate between asking the decoder for a message and feeding
 * it from the stream, while sends encode one masked frame and write it whole. The parts share one
 * state object whose recorded failure, once set, is what later reads and sends return. A read
 * timeout is deliberately not recorded there, so the connection carries on after it.
 */
#include "core/net/websocket.hpp"

#include <openssl/rand.h>

#include <fmt/format.h>

#include <algorithm>

#include "core/net/byte_stream.hpp"
#include "core/net/ws_handshake.hpp"

namespace kestrix::net {
namespace {

using transport::Clock;
using transport::Deadline;
using transport::no_deadline;
using transport::TransportError;

constexpr std::size_t read_chunk = 16 * 1024;
constexpr std::size_t max_answer_head = 16 * 1024;

WsFailure failed(std::string text, std::optional<TransportKind> transport = std::nullopt) {
    return WsFailure(WsFailure::Kind::Failed, std::move(text), transport);
}
// For an ended connection, whether the peer ended it or this side released it, so callers can
// recognise both by the Closed kind.
WsFailure closed(std::string text) { return failed(std::move(text), TransportKind::Closed); }

// TCP and, for wss://, TLS to the URL's host by the deadline.
std::expected<ByteStream, WsFailure> open_stream(const WsUrl& url, const std::optional<CaFile>& ca_file,
                                                 Deadline deadline) {
    auto fd = transport::tcp_connect(url.host, url.port, deadline);
    if (!fd) {
        const TransportError& e = fd.error();
        // Without an address the "connecting to host:port" wording would mislead, so a name that
        // does not resolve gets its own text.
        if (e.kind() == TransportError::Kind::Unresolved) {
            return std::unexpected(failed(fmt::format("failed to resolve {}: {}", url.host, e.text()), e.kind()));
        }
        return std::unexpected(failed(fmt::format("{} (connecting to {}:{})", e.text(), url.host, url.port), e.kind()));
    }
    if (!url.tls) return ByteStream(std::move(*fd));
    // Runs under the same deadline as the TCP connect, so the handshake gets only the time that
    // connect left over.
    auto tls = ByteStream::tls(std::move(*fd), url.host, ca_file, deadline);
    if (!tls) return std::unexpected(failed(tls.error().text(), tls.error().kind()));
    return std::move(*tls);
}

}  // namespace

// Lives behind a pointer, so moving a WebSocket moves the pointer and leaves the source with null;
// the public methods check for that before use.
struct WebSocket::Impl {
    ByteStream stream;
    WsFrameDecoder decoder;
    Millis read_timeout{0};            // bounds one read as a whole; zero: none
    // Stays zero until `connect` has succeeded; the upgrade request is written under the connect
    // deadline instead.
    Millis send_timeout{0};            // bounds one send as a whole
    // Stops reads only. Sends do not look at it, so the caller can still answer the peer's Close.
    bool peer_closed = false;          // a Close was returned by read
    // A stream that failed in the middle of a frame has lost its frame boundary and cannot be
    // resumed, so the failure is kept and repeated instead of touching the stream again.
    std::optional<WsFailure> broken;   // set once the connection failed or was released

    Impl(ByteStream s, std::size_t max_message_size) : stream(std::move(s)), decoder(max_message_size) {}

    // Records the failure as well as returning it. Use it for faults that finish the connection
    // and plain `failed` for those that leave it usable.
    WsFailure fail(std::string text, std::optional<TransportKind> transport) {
        broken = failed(std::move(text), transport);
        return *broken;
    }

    // Writes all bytes by the deadline; a timeout or error leaves the stream unusable.
    std::expected<void, WsFailure> send_all(std::string_view bytes, Deadline deadline) {
        // Frames and the upgrade request all pass through here, so this one check stops writing
        // after a failure.
        if (broken) return std::unexpected(*broken);
        if (auto sent = stream.write_all(bytes, deadline); !sent) {
            return std::unexpected(fail(sent.error().timed_out() ? "write timed out" : sent.error().text(),
                                        sent.error().kind()));
        }
        return {};
    }

    std::expected<void, WsFailure> send_frame(WsOpcode opcode, std::string_view payload) {
        // RFC 6455 wants a fresh, unpredictable mask for every client frame, hence the
        // cryptographic generator and no reuse between sends.
        WsMask mask{};
        if (RAND_bytes(mask.data(), static_cast<int>(mask.size())) != 1) {
            // Nothing has been written yet, so the stream is still at a frame boundary and the
            // connection is not marked broken.
            return std::unexpected(failed("random generator failed"));
        }
        return send_all(encode_client_frame(opcode, payload, mask), Clock::now() + send_timeout);
    }

    // Reads the upgrade answer head; bytes after the blank line go to the decoder.
    std::expected<std::string, WsFailure> read_answer_head(Deadline deadline) {
        std::string data;
        char buf[4096];
        for (;;) {
            // The search runs before the size check and before the next read. With a 100-byte head
            // followed by 6 frame bytes, `end` is 100, the decoder gets the 6 bytes from offset
            // 104, and the 100 bytes without the blank line are returned. Feeding must come before
            // the resize, which cuts those bytes off.
            if (auto end = data.find("\r\n\r\n"); end != std::string::npos) {
                decoder.feed(std::string_view(data).substr(end + 4));
                data.resize(end);
                return data;
            }
            // Bounds what a peer can make us store while it never sends the blank line. Since a
            // read adds up to 4096 bytes after this check, a head that completes in that last read
            // is still accepted.
            if (data.size() > max_answer_head) return std::unexpected(failed("upgrade answer head too long"));
            auto n = stream.read_some(buf, deadline);
            if (n) {
                data.append(buf, *n);
                continue;
            }
            switch (n.error().kind()) {
                case TransportError::Kind::TimedOut:
                    return std::unexpected(failed("timed out waiting for the upgrade answer", TransportKind::TimedOut));
                case TransportError::Kind::Closed:
                    return std::unexpected(closed("connection closed before the upgrade answer"));
                default:
                    return std::unexpected(
                        failed("reading the upgrade answer failed: " + n.error().text(), n.error().kind()));
            }
        }
    }
};

// The special members are defined here because unique_ptr needs the complete Impl to destroy it,
// and the header only declares it.
WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

WsResult<WebSocket> WebSocket::connect(const WsConnectOptions& options) {
    // 1. Build the request before touching the network, so a bad URL or header is a request failure.
    auto url = parse_ws_url(options.url);
    if (!url) return std::unexpected(WsFailure(WsFailure::Kind::BadRequest, url.error()));
    std::string key = new_ws_key();
    // An empty key is how the generator's failure shows. It counts as BadRequest because no
    // connection has been tried yet.
    if (key.empty()) return std::unexpected(WsFailure(WsFailure::Kind::BadRequest, "random generator failed"));
    auto request = build_upgrade_request(*url, options.cookie, options.origin, key);
    if (!request) return std::unexpected(WsFailure(WsFailure::Kind::BadRequest, request.error()));

    // Taken once and passed to each step below: with a 10 s timeout, if TCP and TLS use 4 s, the
    // request and its answer share the remaining 6 s.
    const auto deadline = Clock::now() + options.connect_timeout;

    // 2. TCP, then TLS for wss://, all within the connect deadline.
    auto stream = open_stream(*url, options.ca_file, deadline);
    if (!stream) return std::unexpected(stream.error());
    // From here the state object owns the stream, so each early return below also destroys the
    // connection.
    auto impl = std::make_unique<Impl>(std::move(*stream), options.max_message_size);

    // 3. Upgrade request and answer.
    if (auto sent = impl->send_all(*request, deadline); !sent) return std::unexpected(sent.error());
    auto head = impl->read_answer_head(deadline);
    if (!head) return std::unexpected(head.error());
    // The same key that went into the request is needed to verify Sec-WebSocket-Accept. No
    // transport kind is given: the connection worked, the answer was wrong.
    if (auto ok = check_upgrade_answer(*head, key); !ok) return std::unexpected(failed(ok.error()));

    // 4. Reads wait without end until the caller sets a timeout; a send keeps a bound so a stalled peer
    // cannot hang us.
    impl->send_timeout = std::max(options.connect_timeout, Millis(1));
    return WebSocket(std::move(impl));
}

void WebSocket::set_read_timeout(Millis timeout) {
    // Negative values become zero, which `read` takes as no timeout. A moved-from socket ignores
    // the call.
    if (impl_) impl_->read_timeout = std::max(timeout, Millis(0));
}

WsResult<WsMessage> WebSocket::read() {
    if (!impl_) return std::unexpected(closed("connection closed"));
    Impl& s = *impl_;
    // Checked before the peer's Close, so a recorded failure or a local release takes precedence
    // in what the caller sees.
    if (s.broken) return std::unexpected(*s.broken);
    if (s.peer_closed) return std::unexpected(closed("connection closed by the server"));
    // The timeout bounds the whole read, however the peer spreads its bytes over time.
    const auto deadline = s.read_timeout.count() > 0 ? Clock::now() + s.read_timeout : no_deadline;
    char buf[read_chunk];
    for (;;) {
        // The decoder is asked before the stream because one chunk can hold several messages, and
        // frames may have arrived with the upgrade answer. Waiting on the socket first could block
        // while a whole message is already buffered.
        WsDecodeResult r = s.decoder.next();
        if (auto* msg = std::get_if<WsMessage>(&r)) {
            // The Close itself is still delivered as a message; only the next read fails.
            if (msg->kind == WsMessageKind::Close) s.peer_closed = true;
            return std::move(*msg);
        }
        // After a malformed frame the position of the next one is unknown, so the connection is
        // finished. There is no transport kind, since the fault lies in the protocol.
        if (auto* bad = std::get_if<WsInvalid>(&r)) return std::unexpected(s.fail("protocol error: " + bad->reason, std::nullopt));
        auto n = s.stream.read_some(buf, deadline);
        if (n) {
            s.decoder.feed(std::string_view(buf, *n));
            continue;
        }
        switch (n.error().kind()) {
            case TransportError::Kind::TimedOut:
                // Built directly rather than through `fail`, so `broken` stays unset and the
                // decoder keeps its partial frame: if 3 of 10 bytes came before the timeout, the
                // next read needs only the other 7.
                return std::unexpected(WsFailure(WsFailure::Kind::TimedOut, "read timed out", TransportKind::TimedOut));
            case TransportError::Kind::Closed:
                // The byte stream ended without the closing handshake, so this is a failure,
                // unlike a Close frame, which is returned as a message.
                return std::unexpected(s.fail("connection closed without a Close frame", TransportKind::Closed));
            default:
                return std::unexpected(s.fail(n.error().text(), n.error().kind()));
        }
    }
}

WsStatus WebSocket::send_text(std::string_view text) {
    if (!impl_) return std::unexpected(closed("connection closed"));
    return impl_->send_frame(WsOpcode::Text, text);
}

WsStatus WebSocket::send_pong(std::string_view payload) {
    if (!impl_) return std::unexpected(closed("connection closed"));
    // RFC 6455 limits control frames to 125 bytes of payload. The refusal comes before any write,
    // so the connection stays usable.
    if (payload.size() > 125) return std::unexpected(failed("control frame payload longer than 125 bytes"));
    return impl_->send_frame(WsOpcode::Pong, payload);
}

WsStatus WebSocket::send_ping(std::string_view payload) {
    if (!impl_) return std::unexpected(closed("connection closed"));
    if (payload.size() > 125) return std::unexpected(failed("control frame payload longer than 125 bytes"));
    return impl_->send_frame(WsOpcode::Ping, payload);
}

WsStatus WebSocket::send_close() {
    if (!impl_) return std::unexpected(closed("connection closed"));
    // Leaves the connection open, so the peer's answering Close can still be read; `close` is what
    // releases it.
    return impl_->send_frame(WsOpcode::Close, {});
}

void WebSocket::close() noexcept {
    // A released stream is no longer open, which makes a second call, or one on a moved-from
    // socket, do nothing.
    if (!impl_ || !impl_->stream.is_open()) return;
    Impl& s = *impl_;
    if (!s.broken) {
        (void)s.send_frame(WsOpcode::Close, {});
        // Tested again because sending the Close may itself have failed, and a failed stream is
        // only released, not shut down in order.
        if (!s.broken) s.stream.shutdown();
    }
    s.stream.release();
    // Replaces an earlier failure, so after a local close later calls report "connection closed"
    // rather than the old cause.
    s.broken = closed("connection closed");
}

// Still true after the peer's Close has been read, because the answering Close can be sent until
// the connection is released or fails.
bool WebSocket::is_open() const { return impl_ && impl_->stream.is_open() && !impl_->broken; }

}  // namespace kestrix::net
