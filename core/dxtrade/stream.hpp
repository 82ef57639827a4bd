#pragma once
// The Atmosphere WebSocket of a DXtrade session: the handshake that reads the initial snapshot into a fresh
// AppState, and the streamer whose thread turns every later frame into BrokerEvents on a channel.

#include <string>
#include <string_view>

#include "core/broker/broker.hpp"
#include "core/dxtrade/wire_decode.hpp"
#include "core/util/error.hpp"
#include "core/net/websocket.hpp"
#include "core/state/state.hpp"
#include "core/broker/timings.hpp"

namespace kestrix::dxtrade {

// The WebSocket URL of a base URL: "https://" -> "wss://", "http://" -> "ws://", then
// "/client/connector" with the Atmosphere query (tracking id "0", websocket transport, message sizes).
std::string websocket_url(std::string_view base_url);

// Converts one decoded message into events and applies them to the state, in order.
void apply_message(AppState& state, DxTradeMessage message);

// True when the decoded message is the account list (it starts the settle window of the snapshot).
bool is_accounts_message(const DxTradeMessage& message);

struct HandshakeResult {
    net::WebSocket socket;    // open, read timeout = handshake read timeout
    AppState state;           // filled from the snapshot; connected, status "Connected"
    std::string tracking_id;  // empty when no frame carried one
    bool peer_closed = false; // the server sent Close: nothing more can be sent on the socket
};

// Opens the WebSocket with the session cookies and reads the snapshot: until the snapshot deadline, or
// until the settle window after the first frame with the account list has passed, or until the server
// closes or the connection breaks (neither is a failure). Fails only when the connection or the upgrade
// fails (Error::WebSocket).
Result<HandshakeResult> handshake(std::string_view base_url, std::string_view cookie_header,
                                  const Timings& timings = Timings::defaults());

// Reads frames until `deadline` (checked before each read), applying their messages to the state; tracking
// ids are ignored. Read timeouts are retried; a Close or any other read error ends the reading early.
// Returns true when the server sent Close.
bool drain_into_state(net::WebSocket& socket, AppState& state, std::chrono::steady_clock::time_point deadline);

// The event side of a DXtrade session: owns the open WebSocket until `start`.
class DxTradeStreamer final : public BrokerStreamer {
public:
    DxTradeStreamer(net::WebSocket socket, Millis stream_read_timeout = Timings::defaults().stream_read_timeout,
                    ThreadStarter starter = {});

    // Creates the channel and starts the stream thread, the only user of the socket from then on. Fails
    // (Error::Io) when the system refuses to start the thread; the socket is then released.
    Result<StreamStart> start() && override;

private:
    net::WebSocket socket_;
    Millis read_timeout_;
    ThreadStarter starter_;
};

// How long one read of the stream thread waits at most: a stop request and a gone receiver are noticed
// within it, however long the quiet period before a Heartbeat is.
inline constexpr Millis stream_stop_poll{100};

// The stream thread's loop: every Text frame's events are sent in order; `quiet_period` without a message
// (none when zero) sends Heartbeat; Ping is answered with a Pong of the same payload. Ends on a Close
// ("[ws] Server sent Close frame — stream ending"), on another read error ("[ws] Stream error (closing):
// ...", recorded in `end` as the stream's failure), or silently on a stop request or once the receiver is
// gone (both noticed after every read, so within stream_stop_poll). The socket is closed on every ending.
void run_stream(net::WebSocket socket, EventSender events, std::shared_ptr<StreamEnd> end, Millis quiet_period,
                const std::stop_token& stop);

}  // namespace kestrix::dxtrade
