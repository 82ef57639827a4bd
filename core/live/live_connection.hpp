#pragma once
// LiveConnection: one broker connection kept alive for many commands.
//
//   auto live = LiveConnection::open([&] { return ibkr::connect(config); });   // the first connect's error as is
//   Result<BrokerConnection> one = (*live)->lease();   // a command's view of the live picture
//   int status = dispatch(*one, command, io, timings);
//
// The live connection connects once, starts the stream and applies every event to its own AppState on one thread.
// When the stream ends or fails, or a request through the live connection's handle finds the connection or the web
// session gone (BrokerHandle::connection_gone), it is not live: it connects again with backoff (first wait,
// doubling up to the longest) and takes the fresh snapshot of the new connect as its picture. While the
// broker reports its own link to its servers down (BrokerHandle::link) it is not live either; once the link
// is back it connects again the same way. A reconnect never re-sends a request.
//
// A lease is a BrokerConnection for one command, used exactly like the one a one-shot connect returns. It
// belongs to the connection that is live when it is taken:
//   - `state`: a copy of the live picture at the time of the lease;
//   - `handle`: that connection's handle (requests that find the connection gone also tell the live connection;
//     each request goes out once, as the connector's handle sends it, and its result comes back unchanged;
//     `disconnect` does nothing: the connection belongs to the live connection; `switch_account` and
//     `request_order_history` fail without sending anything: the account and the picture are the live connection's).
//     Once that connection has ended, a request fails without being sent: Error::io("Session stopped")
//     after stop(), else Error::io(lease_connection_lost). It never reaches a later connection, whose
//     picture the command has not seen;
//   - `streamer`: started, it receives every event the live connection receives from the moment of the lease on; its
//     channel closes when the live connection's stream ends, with the failure in the StreamEnd, or when the live connection
//     stops. Dropping the receiver unsubscribes.
//
// A following lease (follow()) is for a consumer that lives across reconnects, such as a full-screen front
// end. Its channel carries SessionEvents: the broker's events as a lease gets them (except that an order list
// from a broker that tells of one changed order at a time comes as the whole list with the change merged in,
// so a picture kept from these events keeps its other orders) and, around a reconnect,
// ConnectionLost (nothing arrives until the next ConnectionRestored; requests fail unsent meanwhile), then
// ConnectionRestored with the new connection's fresh picture, which replaces everything the consumer had;
// the new connection's events follow it. Its handle goes to whichever connection is current. The channel
// closes only when the live connection stops, with Error::io("Session stopped") in its StreamEnd.
// Thread-safe: leases, health and stop may be called from any thread at any time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/broker/broker.hpp"
#include "core/util/channel.hpp"
#include "core/util/error.hpp"
#include "core/state/state.hpp"

namespace kestrix {

// The failure text of a request through a lease whose connection has ended.
inline constexpr std::string_view lease_connection_lost =
    "The session's connection was lost; nothing was sent: try again";

// What a following lease's channel carries besides the broker's own events.
namespace session_event {
struct ConnectionLost {       // the connection is gone (or the broker's link to its servers is down)
    Error why;
};
struct ConnectionRestored {   // a new connection is live; `state` is its fresh picture
    AppState state;
    std::uint64_t reconnects = 0;  // successful connects after the first, this one included
};
}  // namespace session_event

using ConnectionEvent = std::variant<BrokerEvent, session_event::ConnectionLost, session_event::ConnectionRestored>;

// What follow() returns.
struct FollowingLease {
    AppState state;                              // the live picture at the time of the lease
    std::shared_ptr<BrokerHandle> handle;        // goes to the session's current connection
    Receiver<ConnectionEvent> events;               // from the lease on, across reconnects
    std::shared_ptr<const StreamEnd> end;        // why the channel closed, once it has
};

struct LiveConnectionOptions {
    std::chrono::milliseconds backoff_first{1000};   // the first wait before connecting again
    std::chrono::milliseconds backoff_longest{60000};
    std::chrono::milliseconds live_wait{10000};      // how long a lease waits for a reconnecting session
};

// What `session status` shows. Times are epoch milliseconds.
struct LiveConnectionHealth {
    std::string broker;                              // the handle's broker_name()
    std::optional<std::string> account;              // the current account id
    bool live = false;                               // connected and its stream running
    std::int64_t connected_since_ms = 0;             // start of the current (else the last) connection
    std::optional<std::int64_t> reconnecting_since_ms;  // set exactly while not live (and not stopped)
    std::optional<std::int64_t> last_event_ms;       // the last event applied, heartbeats included
    std::uint64_t reconnects = 0;                    // successful connects after the first
    std::optional<std::string> last_failure;         // why the session last stopped being live (or the last
                                                     // reconnect failed): one line, control characters escaped
    std::size_t subscribers = 0;                     // leases (following ones too) whose channel is still open
};

class LiveConnection {
public:
    // Connects; called again for every reconnect, from the live connection's own thread.
    using Connect = std::function<Result<BrokerConnection>()>;

    // Connects once with `connect` (its error is returned unchanged), starts the stream and the thread that
    // keeps the picture.
    static Result<std::unique_ptr<LiveConnection>> open(Connect connect, LiveConnectionOptions options = {});

    LiveConnection(const LiveConnection&) = delete;
    LiveConnection& operator=(const LiveConnection&) = delete;
    ~LiveConnection();  // stop()

    // A session for one command. While the live connection is reconnecting it waits up to options.live_wait for it to
    // be live again, then fails with Error::io("Session reconnecting since {local %Y-%m-%d %H:%M:%S};
    // try again or use --no-session"). Error::io("Session stopped") after stop().
    Result<BrokerConnection> lease();

    // A lease that keeps its channel and its handle across reconnects. Waits and fails as lease() does.
    Result<FollowingLease> follow();

    LiveConnectionHealth health() const;

    // Ends the stream and the reconnect loop, disconnects the handle and closes every lease's channel; joins
    // the live connection's threads. Idempotent.
    void stop();

private:
    struct Impl;
    explicit LiveConnection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrix
