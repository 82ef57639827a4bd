#pragma once
// WebSocket client (RFC 6455) over a ByteStream, plain (ws://) or TLS (wss://, certificate and host name
// verified, SNI sent for host names). The program's model is "set the read timeout, then read": a read that
// runs out of time reports `timed_out()` and keeps any partial frame, so the next read continues. Every
// wait is a poll against a deadline, so a peer that trickles its bytes cannot stretch a read, a send or the
// connect beyond its bound.
//
// The upgrade request is exactly
//   GET <path?query> HTTP/1.1
//   Host: <authority of the URL>
//   Cookie: <cookie>            (sent even when empty)
//   Origin: <origin>
//   Connection: Upgrade
//   Upgrade: websocket
//   Sec-WebSocket-Version: 13
//   Sec-WebSocket-Key: <16 random bytes, Base64>
// with no User-Agent; the answer must be 101 with the matching Sec-WebSocket-Accept.
//
// Frames sent are masked. Ping is not answered automatically: it is returned by `read` and the caller sends
// the Pong. Writes never raise SIGPIPE. Not thread-safe: one thread uses a socket at a time.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/util/error.hpp"
#include "core/net/trust.hpp"
#include "core/net/ws_frame.hpp"
#include "core/broker/timings.hpp"

namespace kestrix::net {

struct WsConnectOptions {
    std::string url;     // "ws://host[:port][/path][?query]" or "wss://..."
    std::string cookie;  // value of the Cookie header
    std::string origin;  // value of the Origin header
    std::size_t max_message_size = WsFrameDecoder::default_max_message_size;
    // Deadline for TCP, TLS and the upgrade answer together; afterwards it also bounds each send as a whole
    // on a peer that does not read (the send then fails and the connection is finished).
    Millis connect_timeout{Timings::defaults().websocket_connect_timeout};
    std::optional<CaFile> ca_file{};  // tests only
};

class WsFailure {
public:
    enum class Kind {
        TimedOut,    // the read timeout ran out; the connection stays usable
        BadRequest,  // the upgrade request could not be built (bad URL, CR/LF in a header value)
        Failed,      // connection, TLS, upgrade, protocol violation, peer gone, or use after close
    };

    WsFailure(Kind kind, std::string text, std::optional<TransportKind> transport = std::nullopt)
        : kind_(kind), text_(std::move(text)), transport_(transport) {}

    Kind kind() const { return kind_; }
    bool timed_out() const { return kind_ == Kind::TimedOut; }
    // The client's own description, e.g. "read timed out", "Connection refused (connecting to
    // 127.0.0.1:1)", "Sec-WebSocket-Accept mismatch".
    const std::string& text() const { return text_; }
    // How the connection failed, when the failure is the connection's (not a protocol violation, a bad
    // request or an upgrade answer that is not one).
    std::optional<TransportKind> transport() const { return transport_; }

    // Error::WebSocket with `text()` and the transport kind.
    Error to_error() const {
        Error e = Error::websocket(text_);
        if (transport_) return std::move(e).with_transport(*transport_);
        return e;
    }

private:
    Kind kind_;
    std::string text_;
    std::optional<TransportKind> transport_;
};

template <class T>
using WsResult = std::expected<T, WsFailure>;
using WsStatus = std::expected<void, WsFailure>;

// Turns a WebSocket outcome into the core's Result: a failure becomes its `to_error()`.
template <class T>
Result<T> into_result(WsResult<T> outcome) {
    if (!outcome) return fail(outcome.error().to_error());
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(outcome).value();
    }
}

class WebSocket {
public:
    // Connects, performs the TLS handshake for wss://, sends the upgrade request and checks the answer.
    // Bytes that follow the answer are kept as frame data. The read timeout afterwards is none (reads block)
    // until `set_read_timeout` is called.
    static WsResult<WebSocket> connect(const WsConnectOptions& options);

    WebSocket(WebSocket&&) noexcept;
    WebSocket& operator=(WebSocket&&) noexcept;
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;
    // Releases the connection without sending anything (call `close` first for an orderly end).
    ~WebSocket();

    // Sets the timeout of each later `read` (plain or TLS); zero or less means none.
    void set_read_timeout(Millis timeout);

    // The next whole message (Text, Binary, Ping, Pong or Close), returning within the read timeout as a
    // whole. A timeout gives `WsFailure::Kind::TimedOut` and keeps partial data. After a Close has
    // been returned later reads fail at once (sending, e.g. the answering Close, still works); after any
    // other failure the connection is finished and every later call fails at once.
    WsResult<WsMessage> read();

    WsStatus send_text(std::string_view text);
    WsStatus send_pong(std::string_view payload);
    WsStatus send_ping(std::string_view payload);
    // An empty Close frame (no status code, no reason).
    WsStatus send_close();

    // Sends an empty Close frame, ignoring any failure, and releases the connection. Idempotent.
    void close() noexcept;

    // True until the connection is released or has failed.
    bool is_open() const;

private:
    struct Impl;
    explicit WebSocket(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrix::net
