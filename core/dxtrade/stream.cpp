#include "core/dxtrade/stream.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/util/debug.hpp"
#include "core/dxtrade/snapshot_phase.hpp"
#include "core/dxtrade/wire_frames.hpp"

namespace kestrix::dxtrade {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kAtmosphereQuery =
    "&X-Atmosphere-Framework=2.3.2-javascript&X-Atmosphere-Transport=websocket"
    "&X-Atmosphere-TrackMessageSize=true&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8"
    "&X-atmo-protocol=true&sessionState=dx-new&guest-mode=false";

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
        s.replace(pos, from.size(), to);
    }
}

// Applies every message of a frame; true when one of them was the account list.
bool apply_frame(AppState& state, AtmosphereFrame& frame) {
    bool had_accounts = false;
    for (auto& message : frame.messages) {
        had_accounts = had_accounts || is_accounts_message(message);
        apply_message(state, std::move(message));
    }
    return had_accounts;
}

}  // namespace

std::string websocket_url(std::string_view base_url) {
    std::string url(base_url);
    replace_all(url, "https://", "wss://");
    replace_all(url, "http://", "ws://");
    url += "/client/connector?X-Atmosphere-tracking-id=0";
    url += kAtmosphereQuery;
    return url;
}

bool is_accounts_message(const DxTradeMessage& message) {
    return std::holds_alternative<message::Accounts>(message);
}

void apply_message(AppState& state, DxTradeMessage message) {
    for (auto& event : into_broker_events(std::move(message))) state.apply(std::move(event));
}

Result<HandshakeResult> handshake(std::string_view base_url, std::string_view cookie_header, const Timings& timings) {
    // 1-2. Upgrade with the session cookies; no browser headers, nothing sent afterwards.
    net::WsConnectOptions options{
        .url = websocket_url(base_url),
        .cookie = std::string(cookie_header),
        .origin = std::string(base_url),
    };
    auto connected = net::WebSocket::connect(options);
    if (!connected) {
        const auto& failure = connected.error();
        if (failure.kind() == net::WsFailure::Kind::BadRequest) {
            return fail(Error::websocket(fmt::format("Failed to build WS request: {}", failure.text())));
        }
        return fail(failure.to_error());
    }
    HandshakeResult result{std::move(*connected), AppState{}, {}};
    auto& socket = result.socket;

    // 3. The snapshot is collected against deadlines that are checked between reads; one read waits at
    //    most the handshake read timeout.
    socket.set_read_timeout(timings.handshake_read_timeout);
    SnapshotPhase phase(Clock::now(), timings);

    // 4-6. Snapshot, then the settle window once the account list has arrived.
    while (!phase.expired(Clock::now())) {
        auto message = socket.read();
        if (!message) {
            if (message.error().timed_out()) continue;
            break;  // the connection broke: keep what arrived
        }
        if (message->kind == net::WsMessageKind::Close) {
            result.peer_closed = true;
            break;
        }
        if (message->kind != net::WsMessageKind::Text) continue;
        auto frame = parse_atmosphere_frame(message->payload);
        phase.on_tracking_id(frame.tracking_id);
        bool had_accounts = apply_frame(result.state, frame);
        phase.on_frame_applied(had_accounts, Clock::now());
    }

    // 7. Whatever ended the reading, the session is up with what the snapshot held.
    result.state.mark_connected("Connected");
    result.tracking_id = phase.take_tracking_id();
    return result;
}

bool drain_into_state(net::WebSocket& socket, AppState& state, Clock::time_point deadline) {
    while (Clock::now() < deadline) {
        auto message = socket.read();
        if (!message) {
            if (message.error().timed_out()) continue;
            return false;
        }
        if (message->kind == net::WsMessageKind::Close) return true;
        if (message->kind != net::WsMessageKind::Text) continue;
        auto frame = parse_atmosphere_frame(message->payload);
        apply_frame(state, frame);
    }
    return false;
}

DxTradeStreamer::DxTradeStreamer(net::WebSocket socket, Millis stream_read_timeout, ThreadStarter starter)
    : socket_(std::move(socket)), read_timeout_(stream_read_timeout), starter_(std::move(starter)) {}

Result<StreamStart> DxTradeStreamer::start() && {
    auto [sender, receiver] = make_channel<BrokerEvent>();
    auto end = std::make_shared<StreamEnd>();
    StreamThreads threads(std::move(starter_));
    KX_TRY(threads.start("WebSocket stream", [socket = std::move(socket_), sender = std::move(sender), end,
                                              quiet = read_timeout_](std::stop_token stop) mutable {
        run_stream(std::move(socket), std::move(sender), std::move(end), quiet, stop);
    }));
    return StreamStart{std::move(receiver), std::move(threads), std::move(end)};
}

void run_stream(net::WebSocket socket, EventSender events, std::shared_ptr<StreamEnd> end, Millis quiet_period,
                const std::stop_token& stop) {
    // Reads wait a short while at a time (a timed-out read keeps partial data), so that a stop request and a
    // gone consumer are seen promptly; the quiet time is counted across them.
    const bool heartbeats = quiet_period.count() > 0;
    socket.set_read_timeout(heartbeats ? std::min(quiet_period, stream_stop_poll) : stream_stop_poll);
    auto quiet_since = Clock::now();
    while (true) {
        auto message = socket.read();
        // A server that keeps sending frames without events (keepalives) would otherwise keep the thread
        // unaware of a consumer that has gone.
        if (stop.stop_requested() || !events.is_connected()) break;
        if (!message) {
            if (message.error().timed_out()) {
                // A quiet period: tell the consumer the stream is alive.
                if (heartbeats && Clock::now() - quiet_since >= quiet_period) {
                    quiet_since = Clock::now();
                    if (!events.send(event::Heartbeat{})) break;
                }
                continue;
            }
            KX_DIAG(DiagLevel::Progress, "[ws] Stream error (closing): {}\n", message.error().text());
            if (end) end->record_failure(message.error().to_error());
            break;
        }
        quiet_since = Clock::now();
        switch (message->kind) {
            case net::WsMessageKind::Text: {
                auto frame = parse_atmosphere_frame(message->payload);
                for (auto& decoded : frame.messages) {
                    for (auto& event : into_broker_events(std::move(decoded))) {
                        if (!events.send(std::move(event))) {
                            socket.close();
                            return;
                        }
                    }
                }
                break;
            }
            case net::WsMessageKind::Ping:
                (void)socket.send_pong(message->payload);
                break;
            case net::WsMessageKind::Close:
                diag_progress("[ws] Server sent Close frame — stream ending\n");
                socket.close();
                return;
            case net::WsMessageKind::Binary:
            case net::WsMessageKind::Pong:
                break;
        }
    }
    socket.close();
}

}  // namespace kestrix::dxtrade
