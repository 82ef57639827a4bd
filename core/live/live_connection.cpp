#include "core/live/live_connection.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/util/debug.hpp"
#include "core/broker/forwarding_handle.hpp"
#include "core/util/guarded.hpp"
#include "core/util/text.hpp"
#include "core/util/time.hpp"

namespace kestrix {

namespace {

// An error as health and the log show it: one bounded line, control characters escaped (the text may carry
// what a server sent).
std::string failure_text(const Error& error) { return escape_control(truncate_chars(error.to_string(), 500)); }

// How long the keeper waits for an event at most before it looks at the broker's link again. A stop
// request and a request that found the connection gone end the wait at once.
constexpr std::chrono::milliseconds keeper_poll{250};

// What one connection reports about itself while the keeper runs it: a request through the handle found
// the connection gone, or the broker said its own link is down. Once the keeper has ended the connection,
// `ended` says why the handles of its leases refuse requests.
struct ConnectionWatch {
    std::atomic<bool> lost{false};
    Guarded<std::optional<Error>> why;
    Guarded<std::optional<Error>> ended;
    std::stop_source wake;  // requested once lost (or the keeper asked to stop): ends the keeper's wait

    void report(Error error) {
        why.with_locked([&](std::optional<Error>& w) {
            if (!w) w = std::move(error);
        });
        lost.store(true);
        wake.request_stop();
    }
};

// The handle a lease gets: every operation goes to the connection's own handle, once, unchanged; a failure
// that shows the connection or the web session gone is reported to the keeper on its way back. After the
// connection has ended, requests fail without being sent.
class WatchedHandle final : public ForwardingHandle {
public:
    WatchedHandle(std::shared_ptr<BrokerHandle> inner, std::shared_ptr<ConnectionWatch> watch)
        : inner_(std::move(inner)), watch_(std::move(watch)) {}

    // The live connection's account and picture belong to every command it serves: a command may not move the one
    // nor fill the other with answers of its own (history comes back on the stream as ordinary order
    // updates, indistinguishable from live ones).
    Status switch_account(const std::string&) const override {
        return fail(Error::io("A session keeps its account: run the command with --no-session"));
    }
    Status request_order_history(std::int64_t, std::int64_t) const override {
        return fail(Error::io("A session does not fetch order history: run the command with --no-session"));
    }
    // The connection belongs to the live connection: a command that is done with its lease leaves it open.
    void disconnect() const override {}

private:
    std::shared_ptr<const BrokerHandle> target() const override { return inner_; }

    Status admit(const BrokerHandle&) const override {
        if (auto ended = watch_->ended.get()) return fail(std::move(*ended));
        return {};
    }
    void observe_failure(const BrokerHandle& target, const Error& failure) const override {
        if (target.connection_gone(failure)) watch_->report(failure);
    }
    void observe_reply(const BrokerHandle& target, std::string_view reply) const override {
        if (target.connection_gone_reply(reply)) {
            watch_->report(Error::http("The server answered with a login page: the web session has ended"));
        }
    }

    std::shared_ptr<BrokerHandle> inner_;
    std::shared_ptr<ConnectionWatch> watch_;
};

// The lease handle of the live connection's current connection, replaced at every reconnect.
using CurrentHandle = Guarded<std::shared_ptr<WatchedHandle>>;

// A following lease's handle: each operation goes to the lease handle of the connection current at that
// moment (which refuses requests while the live connection reconnects, and after it stopped).
class FollowingHandle final : public ForwardingHandle {
public:
    explicit FollowingHandle(std::shared_ptr<const CurrentHandle> current) : current_(std::move(current)) {}

private:
    std::shared_ptr<const BrokerHandle> target() const override { return current_->get(); }

    std::shared_ptr<const CurrentHandle> current_;
};

// A lease's event side: the channel the keeper fans the live connection's events out to, opened at the lease.
class LeaseStreamer final : public BrokerStreamer {
public:
    LeaseStreamer(EventReceiver events, std::shared_ptr<const StreamEnd> end)
        : events_(std::move(events)), end_(std::move(end)) {}

    Result<StreamStart> start() && override { return StreamStart{std::move(events_), StreamThreads{}, end_}; }

private:
    EventReceiver events_;
    std::shared_ptr<const StreamEnd> end_;
};

// One lease's subscription to the live connection's events.
struct Subscriber {
    EventSender events;
    std::shared_ptr<StreamEnd> end;
};

// One following lease's subscription.
struct Follower {
    Sender<ConnectionEvent> events;
    std::shared_ptr<StreamEnd> end;
};

// `list` with each changed order in place of the one with its order id, or added at its end.
std::vector<Order> merged(std::vector<Order> list, const std::vector<Order>& changed) {
    for (const Order& order : changed) {
        auto same = std::find_if(list.begin(), list.end(),
                                 [&](const Order& held) { return order.orderId && held.orderId == order.orderId; });
        if (same != list.end()) *same = order;
        else list.push_back(order);
    }
    return list;
}

// One connection as the keeper runs it.
struct Connection {
    std::shared_ptr<BrokerHandle> handle;         // the connector's own
    std::shared_ptr<WatchedHandle> leased;        // what leases get
    std::shared_ptr<ConnectionWatch> watch;
    StreamStart stream;
    bool ended = false;

    // Why a request or the broker has said the connection is gone, if one has (the keeper acts on it within
    // one poll; until then nobody is told it is live).
    std::optional<Error> reported_lost() const {
        if (!watch) return std::nullopt;
        if (watch->lost.load()) return watch->why.get();
        if (stream.end) {
            if (auto failure = stream.end->failure()) return failure;
        }
        return handle ? handle->link().down : std::nullopt;
    }
};

Result<Connection> start_connection(BrokerConnection& connected) {
    auto started = start_streamer(std::move(connected.streamer));
    if (!started) {
        if (connected.handle) connected.handle->disconnect();
        return fail(started.error());
    }
    Connection c;
    c.handle = connected.handle;
    c.watch = std::make_shared<ConnectionWatch>();
    c.leased = std::make_shared<WatchedHandle>(connected.handle, c.watch);
    c.stream = std::move(*started);
    return c;
}

// Ends a connection: its leases' handles refuse requests from now on (with `why`), its stream's threads stop
// (they use the handle), then the connection itself goes.
void end_connection(Connection& c, Error why) {
    if (c.ended) return;
    c.ended = true;
    if (c.watch) c.watch->ended.set(std::move(why));
    c.stream.threads.stop();
    c.stream.events = EventReceiver{};
    if (c.handle) c.handle->disconnect();
}

}  // namespace

struct LiveConnection::Impl {
    Connect connect;
    LiveConnectionOptions options;

    mutable std::mutex mutex;
    std::condition_variable changed;  // live or stopped changed
    AppState state;
    Connection connection;            // the keeper's; the members leases read are copied under the mutex
    std::vector<Subscriber> subscribers;
    std::vector<Follower> followers;
    std::shared_ptr<CurrentHandle> current = std::make_shared<CurrentHandle>();
    LiveConnectionHealth health;
    bool stopped = false;
    bool linked_down = false;      // the current connection's broker link was seen down (logged once)
    bool followers_told_lost = false;  // followers have had ConnectionLost for the current connection

    // From the moment anyone can see the connection is not live, its leases' handles refuse requests (before
    // end_connection stops its threads), so a request made after that never reaches the dead connection.
    void refuse_leases() {
        if (connection.watch && !connection.watch->ended.get())
            connection.watch->ended.set(Error::io(std::string(lease_connection_lost)));
    }

    // Live as far as anyone can tell right now: a loss the keeper has not acted on yet is recorded first.
    // Called with the mutex held.
    bool live_now() {
        if (!health.live) return false;
        if (auto why = connection.reported_lost()) {
            refuse_leases();
            health.live = false;
            health.reconnecting_since_ms = now_epoch_ms();
            health.last_failure = failure_text(*why);
            return false;
        }
        return true;
    }

    std::jthread keeper;
    std::once_flag stop_once;

    // Runs the current connection until it ends or the live connection stops; then connects again.
    void keep(std::stop_token stop);
    // Reads the stream until it ends, the connection is reported lost or a stop is requested; the reason the
    // connection is no longer live (nullopt on a stop).
    std::optional<Error> run_connection(const std::stop_token& stop);
    void apply(BrokerEvent event);
    // The broker said its own link is down: not live until the link is back and the picture fetched again.
    void link_down(const Error& why);
    // Marks the live connection not live, closes every lease's channel with `why` and ends the connection.
    void lose(Error why);
    // Connects again with backoff until it succeeds or a stop is requested; false on a stop.
    bool reconnect(const std::stop_token& stop);
    void close_subscribers(const std::optional<Error>& why);
    // Sends `event` to every follower, dropping those that have gone. Called with the mutex held.
    void tell_followers(const ConnectionEvent& event);
    // Tells followers once per connection that it is gone. Called with the mutex held.
    void tell_followers_lost(const Error& why);
    // Waits up to options.live_wait for the live connection to be live; the refusal of a lease otherwise.
    Status wait_live(std::unique_lock<std::mutex>& lock);
};

void LiveConnection::Impl::tell_followers(const ConnectionEvent& event) {
    std::erase_if(followers, [&](const Follower& f) { return !f.events.send(event); });
}

void LiveConnection::Impl::tell_followers_lost(const Error& why) {
    if (followers_told_lost) return;
    followers_told_lost = true;
    tell_followers(session_event::ConnectionLost{why});
}

void LiveConnection::Impl::apply(BrokerEvent event) {
    std::lock_guard lock(mutex);
    health.last_event_ms = now_epoch_ms();
    std::erase_if(subscribers, [&](const Subscriber& s) { return !s.events.send(event); });
    // A stream that sends each changed order alone would leave the picture with that order only: the picture
    // merges it into the list it has, and followers, who keep a picture of their own from these events, get
    // the merged list (a command's lease gets the event as it came). Nothing is asked of the broker here:
    // its answers to an open-orders request come back on the same stream.
    if (auto* orders = std::get_if<event::Orders>(&event);
        orders && connection.handle && connection.handle->orders_event_is_one_change()) {
        orders->orders = merged(state.orders(), orders->orders);
    }
    if (!followers.empty()) tell_followers(event);
    state.apply(std::move(event));
    if (auto id = state.current_account_id()) health.account = std::move(id);
}

std::optional<Error> LiveConnection::Impl::run_connection(const std::stop_token& stop) {
    Connection& c = connection;
    // The wait below ends at once on a stop request as on a loss reported by a request.
    std::stop_callback stopping(stop, [watch = c.watch] { watch->wake.request_stop(); });
    const std::stop_token woken = c.watch->wake.get_token();
    while (!stop.stop_requested()) {
        if (c.watch->lost.load()) return c.watch->why.get().value_or(Error::io("Connection lost"));
        BrokerLink link = c.handle->link();
        if (link.restorations > 0) {
            return Error::io("The broker's link to its servers is back; the picture is fetched again");
        }
        if (link.down) link_down(*link.down);
        auto event = c.stream.events.recv_until(std::chrono::steady_clock::now() + keeper_poll, woken);
        if (event) {
            apply(std::move(*event));
            continue;
        }
        if (event.error() == RecvError::Disconnected) {
            if (auto failure = c.stream.end->failure()) return failure;
            return Error::io("The server ended the stream");
        }
    }
    return std::nullopt;
}

void LiveConnection::Impl::link_down(const Error& why) {
    {
        std::lock_guard lock(mutex);
        if (linked_down) return;
        linked_down = true;
        live_now();
        tell_followers_lost(why);
    }
    KX_LOG("[session] not live: {}", failure_text(why));
}

void LiveConnection::Impl::close_subscribers(const std::optional<Error>& why) {
    std::vector<Subscriber> closing;
    {
        std::lock_guard lock(mutex);
        closing.swap(subscribers);
    }
    for (auto& s : closing) {
        if (why) s.end->record_failure(*why);
        s.events = EventSender{};  // the failure is recorded before the channel closes
    }
}

void LiveConnection::Impl::lose(Error why) {
    KX_LOG("[session] connection lost: {}", failure_text(why));
    {
        std::lock_guard lock(mutex);
        refuse_leases();
        health.live = false;
        if (!health.reconnecting_since_ms) health.reconnecting_since_ms = now_epoch_ms();
        health.last_failure = failure_text(why);
        tell_followers_lost(why);
    }
    close_subscribers(why);
    end_connection(connection, Error::io(std::string(lease_connection_lost)));
}

bool LiveConnection::Impl::reconnect(const std::stop_token& stop) {
    auto wait = options.backoff_first;
    std::mutex sleep_mutex;
    std::condition_variable_any sleeper;
    while (true) {
        KX_LOG("[session] connecting again in {} ms", wait.count());
        {
            std::unique_lock lock(sleep_mutex);
            if (sleeper.wait_for(lock, stop, wait, [] { return false; }); stop.stop_requested()) return false;
        }
        auto connected = connect();
        if (connected) {
            auto started = start_connection(*connected);
            if (started) {
                std::lock_guard lock(mutex);
                connection = std::move(*started);
                state = std::move(connected->state);
                health.broker = std::string(connection.handle->broker_name());
                health.account = state.current_account_id();
                if (!health.account) health.account = connection.handle->order_account();
                health.live = true;
                linked_down = false;
                health.connected_since_ms = now_epoch_ms();
                health.reconnecting_since_ms.reset();
                ++health.reconnects;
                current->set(connection.leased);
                followers_told_lost = false;
                tell_followers(session_event::ConnectionRestored{state, health.reconnects});
                changed.notify_all();
                KX_LOG("[session] connected again ({} reconnects)", health.reconnects);
                return true;
            }
            connected = fail(started.error());
        }
        KX_LOG("[session] connecting again failed: {}", failure_text(connected.error()));
        {
            std::lock_guard lock(mutex);
            health.last_failure = failure_text(connected.error());
        }
        if (stop.stop_requested()) {
            return false;
        }
        wait = std::min(wait * 2, options.backoff_longest);
    }
}

void LiveConnection::Impl::keep(std::stop_token stop) {
    while (true) {
        auto why = run_connection(stop);
        if (!why) break;
        lose(std::move(*why));
        if (!reconnect(stop)) break;
    }
    std::vector<Follower> closing;
    {
        std::lock_guard lock(mutex);
        health.live = false;
        health.reconnecting_since_ms.reset();
        closing.swap(followers);
    }
    close_subscribers(std::nullopt);
    for (auto& f : closing) {
        f.end->record_failure(Error::io("Session stopped"));
        f.events = Sender<ConnectionEvent>{};
    }
    end_connection(connection, Error::io("Session stopped"));
}

Result<std::unique_ptr<LiveConnection>> LiveConnection::open(Connect connect, LiveConnectionOptions options) {
    auto connected = KX_TRY(connect());
    auto connection = KX_TRY(start_connection(connected));
    auto impl = std::make_unique<Impl>();
    impl->connect = std::move(connect);
    impl->options = options;
    impl->state = std::move(connected.state);
    impl->health.broker = std::string(connection.handle->broker_name());
    impl->health.account = impl->state.current_account_id();
    if (!impl->health.account) impl->health.account = connection.handle->order_account();
    impl->health.live = true;
    impl->health.connected_since_ms = now_epoch_ms();
    impl->connection = std::move(connection);
    impl->current->set(impl->connection.leased);
    try {
        impl->keeper = std::jthread([raw = impl.get()](std::stop_token stop) { raw->keep(std::move(stop)); });
    } catch (const std::system_error& e) {
        end_connection(impl->connection, Error::io("Session stopped"));
        return fail(Error::io(fmt::format("Failed to start the session thread: {}", e.what())));
    }
    return std::unique_ptr<LiveConnection>(new LiveConnection(std::move(impl)));
}

LiveConnection::LiveConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LiveConnection::~LiveConnection() { stop(); }

Status LiveConnection::Impl::wait_live(std::unique_lock<std::mutex>& lock) {
    changed.wait_for(lock, options.live_wait, [&] { return stopped || live_now(); });
    if (stopped) return fail(Error::io("Session stopped"));
    if (!live_now()) {
        return fail(Error::io(fmt::format("Session reconnecting since {}; try again or use --no-session",
                                          format_local(health.reconnecting_since_ms.value_or(now_epoch_ms()),
                                                       "%Y-%m-%d %H:%M:%S"))));
    }
    return {};
}

Result<BrokerConnection> LiveConnection::lease() {
    Impl& s = *impl_;
    std::unique_lock lock(s.mutex);
    KX_TRY(s.wait_live(lock));
    auto [sender, receiver] = make_channel<BrokerEvent>();
    auto end = std::make_shared<StreamEnd>();
    s.subscribers.push_back(Subscriber{std::move(sender), end});
    BrokerConnection lease;
    lease.state = s.state;
    lease.handle = s.connection.leased;
    lease.streamer = std::make_unique<LeaseStreamer>(std::move(receiver), std::move(end));
    return lease;
}

Result<FollowingLease> LiveConnection::follow() {
    Impl& s = *impl_;
    std::unique_lock lock(s.mutex);
    KX_TRY(s.wait_live(lock));
    auto [sender, receiver] = make_channel<ConnectionEvent>();
    auto end = std::make_shared<StreamEnd>();
    s.followers.push_back(Follower{std::move(sender), end});
    return FollowingLease{s.state, std::make_shared<FollowingHandle>(s.current), std::move(receiver), std::move(end)};
}

LiveConnectionHealth LiveConnection::health() const {
    std::lock_guard lock(impl_->mutex);
    impl_->live_now();
    LiveConnectionHealth h = impl_->health;
    h.subscribers = impl_->subscribers.size() + impl_->followers.size();
    return h;
}

void LiveConnection::stop() {
    std::call_once(impl_->stop_once, [&] {
        {
            std::lock_guard lock(impl_->mutex);
            impl_->stopped = true;
            impl_->changed.notify_all();
        }
        impl_->keeper.request_stop();
        if (impl_->keeper.joinable()) impl_->keeper.join();
    });
}

}  // namespace kestrix
