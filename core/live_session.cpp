#include "core/live_session.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/debug.hpp"
#include "core/guarded.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace kestrix {

namespace {

// An error as health and the log show it: one bounded line, control characters escaped (the text may carry
// what a server sent).
std::string failure_text(const Error& error) { return escape_control(truncate_chars(error.to_string(), 500)); }

// How long the keeper waits for an event at most before it looks at its stop request and at the
// connection's health again.
constexpr std::chrono::milliseconds keeper_poll{50};

// What one connection reports about itself while the keeper runs it: a request through the handle found
// the connection gone, or the broker said its own link is down.
struct ConnectionWatch {
    std::atomic<bool> lost{false};
    Guarded<std::optional<Error>> why;

    void report(Error error) {
        why.with_locked([&](std::optional<Error>& w) {
            if (!w) w = std::move(error);
        });
        lost.store(true);
    }
};

// The handle a lease gets: every operation goes to the connection's own handle, once, unchanged; a failure
// that shows the connection or the web session gone is reported to the keeper on its way back.
class WatchedHandle final : public BrokerHandle {
public:
    WatchedHandle(std::shared_ptr<BrokerHandle> inner, std::shared_ptr<ConnectionWatch> watch)
        : inner_(std::move(inner)), watch_(std::move(watch)) {}

    Result<std::string> place_order(const OrderRequest& order) const override {
        return seen(inner_->place_order(order));
    }
    Result<std::string> cancel_order(const std::string& account_id,
                                     const std::string& order_chain_id) const override {
        return seen(inner_->cancel_order(account_id, order_chain_id));
    }
    Result<std::string> close_position(const std::string& position_code, const std::string& symbol) const override {
        return seen(inner_->close_position(position_code, symbol));
    }
    Result<std::vector<SymbolSuggest>> search_symbol(const std::string& text) const override {
        return seen(inner_->search_symbol(text));
    }
    Result<Instrument> get_instrument_info(const std::string& symbol) const override {
        return seen(inner_->get_instrument_info(symbol));
    }
    // The session's account and picture belong to every command it serves: a command may not move the one
    // nor fill the other with answers of its own (history comes back on the stream as ordinary order
    // updates, indistinguishable from live ones).
    Status switch_account(const std::string&) const override {
        return fail(Error::io("A session keeps its account: run the command with --no-session"));
    }
    Status subscribe_quotes(const std::vector<std::string>& symbols) const override {
        return seen(inner_->subscribe_quotes(symbols));
    }
    Status subscribe_depth(const std::vector<std::string>& add, const std::vector<std::string>& remove) const override {
        return seen(inner_->subscribe_depth(add, remove));
    }
    Status subscribe_timeandsale(const std::vector<std::string>& add,
                                 const std::vector<std::string>& remove) const override {
        return seen(inner_->subscribe_timeandsale(add, remove));
    }
    Result<std::vector<Position>> get_positions() const override { return seen(inner_->get_positions()); }
    Result<std::vector<Order>> get_orders() const override { return seen(inner_->get_orders()); }
    std::string_view broker_name() const override { return inner_->broker_name(); }
    Status request_order_history(std::int64_t, std::int64_t) const override {
        return fail(Error::io("A session does not fetch order history: run the command with --no-session"));
    }
    Status request_short_locate(const std::string& symbol, std::int64_t quantity,
                                const std::string& destination) const override {
        return seen(inner_->request_short_locate(symbol, quantity, destination));
    }
    Status accept_short_locate(const std::string& locate_id) const override {
        return seen(inner_->accept_short_locate(locate_id));
    }
    Status decline_short_locate(const std::string& locate_id) const override {
        return seen(inner_->decline_short_locate(locate_id));
    }
    // The connection belongs to the session: a command that is done with its lease leaves it open.
    void disconnect() const override {}
    std::optional<std::string> order_account() const override { return inner_->order_account(); }
    bool live_trading_allowed() const override { return inner_->live_trading_allowed(); }
    AbsentPaperFlag absent_paper_flag() const override { return inner_->absent_paper_flag(); }
    Result<std::string> preview_order(const OrderRequest& order) const override {
        return seen(inner_->preview_order(order));
    }
    Result<std::string> close_symbol_position(const std::string& symbol) const override {
        return seen(inner_->close_symbol_position(symbol));
    }
    Result<std::vector<QuoteSnapshot>> quote_snapshots(const std::vector<std::string>& symbols,
                                                       std::chrono::milliseconds wait) const override {
        return seen(inner_->quote_snapshots(symbols, wait));
    }
    bool connection_gone(const Error& failure) const override { return inner_->connection_gone(failure); }
    bool connection_gone_reply(std::string_view reply) const override { return inner_->connection_gone_reply(reply); }
    BrokerLink link() const override { return inner_->link(); }
    bool orders_event_is_one_change() const override { return inner_->orders_event_is_one_change(); }

private:
    template <class T>
    Result<T> seen(Result<T> result) const {
        if (!result) {
            if (inner_->connection_gone(result.error())) watch_->report(result.error());
        } else if constexpr (std::is_same_v<T, std::string>) {
            if (inner_->connection_gone_reply(*result)) {
                watch_->report(Error::http("The server answered with a login page: the web session has ended"));
            }
        }
        return result;
    }

    std::shared_ptr<BrokerHandle> inner_;
    std::shared_ptr<ConnectionWatch> watch_;
};

// A lease's event side: the channel the keeper fans the session's events out to, opened at the lease.
class LeaseStreamer final : public BrokerStreamer {
public:
    LeaseStreamer(EventReceiver events, std::shared_ptr<const StreamEnd> end)
        : events_(std::move(events)), end_(std::move(end)) {}

    Result<StreamStart> start() && override { return StreamStart{std::move(events_), StreamThreads{}, end_}; }

private:
    EventReceiver events_;
    std::shared_ptr<const StreamEnd> end_;
};

// One lease's subscription to the session's events.
struct Subscriber {
    EventSender events;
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

Result<Connection> start_connection(BrokerSession& session) {
    auto started = start_streamer(std::move(session.streamer));
    if (!started) {
        if (session.handle) session.handle->disconnect();
        return fail(started.error());
    }
    Connection c;
    c.handle = session.handle;
    c.watch = std::make_shared<ConnectionWatch>();
    c.leased = std::make_shared<WatchedHandle>(session.handle, c.watch);
    c.stream = std::move(*started);
    return c;
}

// Ends a connection: its stream's threads first (they use the handle), then the connection itself.
void end_connection(Connection& c) {
    if (c.ended) return;
    c.ended = true;
    c.stream.threads.stop();
    c.stream.events = EventReceiver{};
    if (c.handle) c.handle->disconnect();
}

}  // namespace

struct LiveSession::Impl {
    Connect connect;
    LiveSessionOptions options;

    mutable std::mutex mutex;
    std::condition_variable changed;  // live or stopped changed
    AppState state;
    Connection connection;            // the keeper's; the members leases read are copied under the mutex
    std::vector<Subscriber> subscribers;
    LiveSessionHealth health;
    bool stopped = false;
    bool linked_down = false;  // the current connection's broker link was seen down (logged once)

    // Live as far as anyone can tell right now: a loss the keeper has not acted on yet is recorded first.
    // Called with the mutex held.
    bool live_now() {
        if (!health.live) return false;
        if (auto why = connection.reported_lost()) {
            health.live = false;
            health.reconnecting_since_ms = now_epoch_ms();
            health.last_failure = failure_text(*why);
            return false;
        }
        return true;
    }

    std::jthread keeper;
    std::once_flag stop_once;

    // Runs the current connection until it ends or the session stops; then connects again.
    void keep(std::stop_token stop);
    // Reads the stream until it ends, the connection is reported lost or a stop is requested; the reason the
    // connection is no longer live (nullopt on a stop).
    std::optional<Error> run_connection(const std::stop_token& stop);
    void apply(BrokerEvent event);
    // The broker said its own link is down: not live until the link is back and the picture fetched again.
    void link_down(const Error& why);
    // Marks the session not live, closes every lease's channel with `why` and ends the connection.
    void lose(Error why);
    // Connects again with backoff until it succeeds or a stop is requested; false on a stop.
    bool reconnect(const std::stop_token& stop);
    void close_subscribers(const std::optional<Error>& why);
};

void LiveSession::Impl::apply(BrokerEvent event) {
    std::lock_guard lock(mutex);
    health.last_event_ms = now_epoch_ms();
    std::erase_if(subscribers, [&](const Subscriber& s) { return !s.events.send(event); });
    // A stream that sends each changed order alone would leave the picture with that order only: the picture
    // merges it into the list it has (leases get the event as it came). Nothing is asked of the broker here:
    // its answers to an open-orders request come back on the same stream.
    if (auto* orders = std::get_if<event::Orders>(&event);
        orders && connection.handle && connection.handle->orders_event_is_one_change()) {
        orders->orders = merged(state.orders(), orders->orders);
    }
    state.apply(std::move(event));
    if (auto id = state.current_account_id()) health.account = std::move(id);
}

std::optional<Error> LiveSession::Impl::run_connection(const std::stop_token& stop) {
    Connection& c = connection;
    while (!stop.stop_requested()) {
        if (c.watch->lost.load()) return c.watch->why.get().value_or(Error::io("Connection lost"));
        BrokerLink link = c.handle->link();
        if (link.restorations > 0) {
            return Error::io("The broker's link to its servers is back; the picture is fetched again");
        }
        if (link.down) link_down(*link.down);
        auto event = c.stream.events.recv_for(keeper_poll);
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

void LiveSession::Impl::link_down(const Error& why) {
    {
        std::lock_guard lock(mutex);
        if (linked_down) return;
        linked_down = true;
        live_now();
    }
    KX_LOG("[session] not live: {}", failure_text(why));
}

void LiveSession::Impl::close_subscribers(const std::optional<Error>& why) {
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

void LiveSession::Impl::lose(Error why) {
    KX_LOG("[session] connection lost: {}", failure_text(why));
    {
        std::lock_guard lock(mutex);
        health.live = false;
        if (!health.reconnecting_since_ms) health.reconnecting_since_ms = now_epoch_ms();
        health.last_failure = failure_text(why);
    }
    close_subscribers(why);
    end_connection(connection);
}

bool LiveSession::Impl::reconnect(const std::stop_token& stop) {
    auto wait = options.backoff_first;
    std::mutex sleep_mutex;
    std::condition_variable_any sleeper;
    while (true) {
        KX_LOG("[session] connecting again in {} ms", wait.count());
        {
            std::unique_lock lock(sleep_mutex);
            if (sleeper.wait_for(lock, stop, wait, [] { return false; }); stop.stop_requested()) return false;
        }
        auto session = connect();
        if (session) {
            auto started = start_connection(*session);
            if (started) {
                std::lock_guard lock(mutex);
                connection = std::move(*started);
                state = std::move(session->state);
                health.broker = std::string(connection.handle->broker_name());
                health.account = state.current_account_id();
                if (!health.account) health.account = connection.handle->order_account();
                health.live = true;
                linked_down = false;
                health.connected_since_ms = now_epoch_ms();
                health.reconnecting_since_ms.reset();
                ++health.reconnects;
                changed.notify_all();
                KX_LOG("[session] connected again ({} reconnects)", health.reconnects);
                return true;
            }
            session = fail(started.error());
        }
        KX_LOG("[session] connecting again failed: {}", failure_text(session.error()));
        {
            std::lock_guard lock(mutex);
            health.last_failure = failure_text(session.error());
        }
        if (stop.stop_requested()) {
            return false;
        }
        wait = std::min(wait * 2, options.backoff_longest);
    }
}

void LiveSession::Impl::keep(std::stop_token stop) {
    while (true) {
        auto why = run_connection(stop);
        if (!why) break;
        lose(std::move(*why));
        if (!reconnect(stop)) break;
    }
    {
        std::lock_guard lock(mutex);
        health.live = false;
        health.reconnecting_since_ms.reset();
    }
    close_subscribers(std::nullopt);
    end_connection(connection);
}

Result<std::unique_ptr<LiveSession>> LiveSession::open(Connect connect, LiveSessionOptions options) {
    auto session = KX_TRY(connect());
    auto connection = KX_TRY(start_connection(session));
    auto impl = std::make_unique<Impl>();
    impl->connect = std::move(connect);
    impl->options = options;
    impl->state = std::move(session.state);
    impl->health.broker = std::string(connection.handle->broker_name());
    impl->health.account = impl->state.current_account_id();
    if (!impl->health.account) impl->health.account = connection.handle->order_account();
    impl->health.live = true;
    impl->health.connected_since_ms = now_epoch_ms();
    impl->connection = std::move(connection);
    try {
        impl->keeper = std::jthread([raw = impl.get()](std::stop_token stop) { raw->keep(std::move(stop)); });
    } catch (const std::system_error& e) {
        end_connection(impl->connection);
        return fail(Error::io(fmt::format("Failed to start the session thread: {}", e.what())));
    }
    return std::unique_ptr<LiveSession>(new LiveSession(std::move(impl)));
}

LiveSession::LiveSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LiveSession::~LiveSession() { stop(); }

Result<BrokerSession> LiveSession::lease() {
    Impl& s = *impl_;
    std::unique_lock lock(s.mutex);
    s.changed.wait_for(lock, s.options.live_wait, [&] { return s.stopped || s.live_now(); });
    if (s.stopped) return fail(Error::io("Session stopped"));
    if (!s.live_now()) {
        return fail(Error::io(fmt::format("Session reconnecting since {}; try again or use --no-session",
                                          format_local(s.health.reconnecting_since_ms.value_or(now_epoch_ms()),
                                                       "%Y-%m-%d %H:%M:%S"))));
    }
    auto [sender, receiver] = make_channel<BrokerEvent>();
    auto end = std::make_shared<StreamEnd>();
    s.subscribers.push_back(Subscriber{std::move(sender), end});
    BrokerSession lease;
    lease.state = s.state;
    lease.handle = s.connection.leased;
    lease.streamer = std::make_unique<LeaseStreamer>(std::move(receiver), std::move(end));
    return lease;
}

LiveSessionHealth LiveSession::health() const {
    std::lock_guard lock(impl_->mutex);
    impl_->live_now();
    LiveSessionHealth h = impl_->health;
    h.subscribers = impl_->subscribers.size();
    return h;
}

void LiveSession::stop() {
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
