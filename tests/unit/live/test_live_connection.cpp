// The live session against the simulated TWS and the simulated DXtrade platform: the picture a lease gets,
// the events its streamer receives, and the end of the session.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "core/dxtrade/connect.hpp"
#include "core/ibkr/connect.hpp"
#include "core/live/live_connection.hpp"
#include "core/util/time.hpp"
#include "tests/support/diagnostics.hpp"
#include "tests/unit/dxtrade_session/sim_peer.hpp"
#include "tests/unit/ibkr/fixture.hpp"

namespace kestrix {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
namespace ts = kestrix::testsupport;

constexpr auto kLimit = 15s;

// Short waits: reconnects follow each other quickly, a lease waits briefly for a reconnecting session.
LiveConnectionOptions quick_options() {
    LiveConnectionOptions o;
    o.backoff_first = 50ms;
    o.backoff_longest = 200ms;
    o.live_wait = 300ms;
    return o;
}

// Polls `condition` until it holds or `limit` has passed; whether it held.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = kLimit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Receives until an event satisfies `match`; nullopt when the channel closes or the time runs out first.
template <class E>
std::optional<E> receive(EventReceiver& rx, const std::function<bool(const E&)>& match) {
    auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (true) {
        auto ev = rx.recv_until(deadline);
        if (!ev) return std::nullopt;
        if (auto* e = std::get_if<E>(&*ev); e && match(*e)) return *e;
    }
}

// Receives until the channel closes; false when it is still open after the time limit.
template <class T>
bool closes(Receiver<T>& rx) {
    auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (true) {
        auto ev = rx.recv_until(deadline);
        if (!ev) return ev.error() == RecvError::Disconnected;
    }
}

// Polls the following lease's descriptor and drains it until an event satisfies `match`; nullopt when the
// channel closes or the time runs out first.
std::optional<ConnectionEvent> receive_followed(Receiver<ConnectionEvent>& rx,
                                             const std::function<bool(const ConnectionEvent&)>& match) {
    auto fd = rx.wait_fd();
    if (!fd) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{*fd, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        while (auto ev = rx.try_recv()) {
            if (match(*ev)) return std::move(*ev);
        }
        if (rx.try_recv().error() == RecvError::Disconnected) return std::nullopt;
    }
    return std::nullopt;
}

bool has_order(const AppState& state, const std::string& id) {
    return std::ranges::any_of(state.orders(), [&](const Order& o) { return o.orderId == id; });
}

// A lease while the session is not live: it waits live_wait, then fails with the time it went down.
void expect_reconnecting_refusal(LiveConnection& live) {
    auto stale = live.lease();
    ASSERT_FALSE(stale);
    auto since = live.health().reconnecting_since_ms;
    ASSERT_TRUE(since);
    EXPECT_EQ(stale.error(), Error::io(fmt::format("Session reconnecting since {}; try again or use --no-session",
                                                   format_local(*since, "%Y-%m-%d %H:%M:%S"))));
}

// Waits until the session is live again after `reconnects` reconnects.
bool live_again(const LiveConnection& live, std::uint64_t reconnects = 1) {
    return eventually([&] {
        auto h = live.health();
        return h.live && h.reconnects == reconnects && !h.reconnecting_since_ms;
    });
}

OrderRequest limit_buy(const std::string& symbol, double price) {
    return OrderRequest{.symbol = symbol, .side = Side::Buy, .quantity = 1, .order_type = OrderType::Limit,
                        .limit_price = price, .time_in_force = TimeInForce::Day};
}

// Places one order through a lease and waits until the picture shows it (`shows_order`). Then restarts the
// simulator: the lease's channel closes with a failure, the session is not live and refuses a lease, and
// once the simulator is back it reconnects. Returns a lease of the fresh picture, which has lost the order
// with the old simulator process.
std::optional<BrokerConnection> restart_mid_session(ts::Simulator& sim, LiveConnection& live,
                                                 const std::function<bool(const AppState&)>& shows_order) {
    auto lease = live.lease();
    if (!lease) return std::nullopt;
    auto stream = start_streamer(std::move(lease->streamer));
    EXPECT_TRUE(stream);
    EXPECT_TRUE(lease->handle->place_order(limit_buy("AAPL", 99)));
    EXPECT_TRUE(eventually([&] {
        auto later = live.lease();
        return later && shows_order(later->state);
    }));

    sim.stop();
    EXPECT_TRUE(closes(stream->events));
    EXPECT_TRUE(stream->end->failure());
    if (!eventually([&] { return !live.health().live; })) return std::nullopt;
    expect_reconnecting_refusal(live);
    // The old connection's handle fails.
    EXPECT_FALSE(lease->handle->get_instrument_info("AAPL"));

    sim.start();
    if (!live_again(live)) return std::nullopt;
    auto fresh = live.lease();
    if (!fresh) return std::nullopt;
    EXPECT_FALSE(shows_order(fresh->state));
    return std::move(*fresh);
}

std::unique_ptr<LiveConnection> open_or_throw(LiveConnection::Connect connect,
                                           LiveConnectionOptions options = quick_options()) {
    auto live = LiveConnection::open(std::move(connect), options);
    if (!live) throw std::runtime_error("open failed: " + live.error().to_string());
    return std::move(*live);
}

// ---- Interactive Brokers ---------------------------------------------------------------------------------

LiveConnection::Connect tws_connect(const ibkr::testing::TwsSim& sim) {
    return [&sim] { return ibkr::connect(sim.config(), ibkr::testing::short_timings()); };
}

TEST(LiveConnectionIbkr, LeasesShowTheSnapshotAndFollowTheStream) {
    ibkr::testing::TwsSim sim(ibkr::testing::base_scenario());
    ts::CapturedDiagnostics diagnostics(false);
    auto live = open_or_throw(tws_connect(sim));

    auto health = live->health();
    EXPECT_TRUE(health.live);
    EXPECT_EQ(health.broker, "ibkr");
    EXPECT_EQ(health.account, "DU111");
    EXPECT_EQ(health.reconnects, 0u);
    EXPECT_FALSE(health.reconnecting_since_ms);

    auto first = live->lease();
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->state.accounts().size(), 2u);
    EXPECT_TRUE(has_order(first->state, "12"));
    EXPECT_EQ(first->handle->broker_name(), "ibkr");
    auto stream = start_streamer(std::move(first->streamer));
    ASSERT_TRUE(stream);

    // An order placed through the lease: its stream sees it, and a later lease's picture has it.
    auto placed = first->handle->place_order(limit_buy("AAPL", 99));
    ASSERT_TRUE(placed) << placed.error().to_string();
    EXPECT_EQ(placed->order_id, "17");
    EXPECT_TRUE(receive<event::Orders>(stream->events, [](const auto& e) {
        return !e.orders.empty() && e.orders[0].orderId == "17";
    }));
    EXPECT_TRUE(eventually([&] {
        auto later = live->lease();
        return later && has_order(later->state, "17");
    }));
    EXPECT_GE(live->health().last_event_ms.value_or(0), health.connected_since_ms);

    // A command that is done with its lease leaves the connection to the session.
    first->handle->disconnect();
    EXPECT_TRUE(live->lease()->handle->get_positions());

    // Dropping the receiver unsubscribes (at the next event, a position poll at the latest).
    stream->events = EventReceiver{};
    EXPECT_TRUE(eventually([&] { return live->health().subscribers == 0; }));
    EXPECT_EQ(sim.records("placeOrder").size(), 1u);
}

TEST(LiveConnectionIbkr, StopEndsLeasesAndClosesTheirChannels) {
    ibkr::testing::TwsSim sim(ibkr::testing::base_scenario());
    ts::CapturedDiagnostics diagnostics(false);
    auto live = open_or_throw(tws_connect(sim));
    auto lease = live->lease();
    ASSERT_TRUE(lease);
    auto stream = start_streamer(std::move(lease->streamer));
    ASSERT_TRUE(stream);

    live->stop();
    EXPECT_TRUE(closes(stream->events));
    EXPECT_FALSE(stream->end->failure());
    EXPECT_FALSE(live->health().live);
    EXPECT_EQ(live->lease().error(), Error::io("Session stopped"));
    // The session's connection is closed: the lease's handle says so and sends nothing.
    EXPECT_EQ(lease->handle->get_positions().error(), Error::io("Session stopped"));
    live->stop();
}

TEST(LiveConnectionIbkr, StopWhileReconnectingEndsTheSession) {
    ibkr::testing::TwsSim sim(ibkr::testing::base_scenario());
    ts::CapturedDiagnostics diagnostics(false);
    auto live = open_or_throw(tws_connect(sim));
    sim.stop();
    ASSERT_TRUE(eventually([&] { return !live->health().live; }));
    EXPECT_TRUE(live->health().reconnecting_since_ms);
    live->stop();
    EXPECT_EQ(live->lease().error(), Error::io("Session stopped"));
    auto health = live->health();
    EXPECT_FALSE(health.live);
    EXPECT_FALSE(health.reconnecting_since_ms);
    EXPECT_EQ(health.reconnects, 0u);
}

// The simulated TWS goes away with an order in its book and comes back as a fresh process.
TEST(LiveConnectionIbkr, ARestartedTwsIsReconnectedAndItsFreshSnapshotIsThePicture) {
    ibkr::testing::TwsSim sim(ibkr::testing::base_scenario());
    ts::CapturedDiagnostics diagnostics(false);
    auto live = open_or_throw(tws_connect(sim));
    auto fresh = restart_mid_session(sim, *live, [](const AppState& s) { return has_order(s, "17"); });
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(has_order(fresh->state, "12"));
    EXPECT_EQ(sim.records("startApi").size(), 2u);
    EXPECT_EQ(sim.records("placeOrder").size(), 1u);
    EXPECT_TRUE(fresh->handle->get_positions());
}

// TWS loses its own link to the servers (1100) and gets it back (1102) while the API connection stays up.
TEST(LiveConnectionIbkr, ConnectivityLostAndRestoredRefetchesThePicture) {
    ibkr::testing::TwsSim sim(ibkr::testing::base_scenario());
    ts::CapturedDiagnostics diagnostics(false);
    auto options = quick_options();
    options.live_wait = 3s;  // long enough for the reconnect below, which a waiting lease sees through
    auto live = open_or_throw(tws_connect(sim), options);
    ASSERT_TRUE(live->lease());
    auto follower = live->follow();
    ASSERT_TRUE(follower);

    sim.signal(SIGUSR1);
    ASSERT_TRUE(eventually([&] { return !live->health().live; }));
    EXPECT_THAT(live->health().last_failure.value_or(""), HasSubstr("TWS error 1100"));
    expect_reconnecting_refusal(*live);
    EXPECT_EQ(sim.records("startApi").size(), 1u);

    // A lease asked while the link is down waits, and gets the picture fetched once the link is back.
    auto waiting = std::async(std::launch::async, [&] { return live->lease(); });
    sim.signal(SIGUSR2);
    auto fresh = waiting.get();
    ASSERT_TRUE(fresh) << fresh.error().to_string();
    EXPECT_TRUE(has_order(fresh->state, "12"));
    auto health = live->health();
    EXPECT_TRUE(health.live);
    EXPECT_EQ(health.reconnects, 1u);
    EXPECT_EQ(sim.records("startApi").size(), 2u);
    EXPECT_EQ(sim.records("reqAllOpenOrders").size(), 2u);

    // A following lease heard of the gap once (the link going down, not again when the connection was
    // replaced), then got the fetched picture.
    int lost = 0;
    auto restored = receive_followed(follower->events, [&](const ConnectionEvent& e) {
        if (auto* l = std::get_if<session_event::ConnectionLost>(&e)) {
            ++lost;
            EXPECT_THAT(l->why.to_string(), HasSubstr("TWS error 1100"));
        }
        return std::holds_alternative<session_event::ConnectionRestored>(e);
    });
    ASSERT_TRUE(restored);
    EXPECT_EQ(lost, 1);
    EXPECT_TRUE(has_order(std::get<session_event::ConnectionRestored>(*restored).state, "12"));
}

// A following lease through a TWS restart: one channel tells of the gap and hands over the fresh picture,
// and one handle reaches whichever connection is current, never the dead one. The channel is waited on by
// poll() as a screen's loop would.
TEST(LiveConnectionIbkr, AFollowingLeaseKeepsItsChannelAndHandleAcrossARestart) {
    ibkr::testing::TwsSim sim(ibkr::testing::base_scenario());
    ts::CapturedDiagnostics diagnostics(false);
    auto live = open_or_throw(tws_connect(sim));
    auto follower = live->follow();
    ASSERT_TRUE(follower) << follower.error().to_string();
    EXPECT_TRUE(has_order(follower->state, "12"));
    auto pinned = live->lease();
    ASSERT_TRUE(pinned);

    ASSERT_TRUE(follower->handle->place_order(limit_buy("AAPL", 99)));
    // TWS tells of the one order that changed; a follower keeps a picture from these events, so it gets the
    // whole list with the change merged in (the order it already had is still there).
    const auto lists = [](const ConnectionEvent& e, std::string_view id) {
        auto* b = std::get_if<BrokerEvent>(&e);
        auto* orders = b ? std::get_if<event::Orders>(b) : nullptr;
        return orders && std::ranges::any_of(orders->orders, [&](const Order& o) { return o.orderId == id; });
    };
    auto told = receive_followed(follower->events, [&](const ConnectionEvent& e) { return lists(e, "17"); });
    ASSERT_TRUE(told);
    EXPECT_TRUE(lists(*told, "12"));

    sim.stop();
    auto lost = receive_followed(follower->events, [](const ConnectionEvent& e) {
        return std::holds_alternative<session_event::ConnectionLost>(e);
    });
    ASSERT_TRUE(lost);
    // Between the connections a request fails unsent, through either kind of lease.
    ASSERT_TRUE(eventually([&] { return !live->health().live; }));
    EXPECT_EQ(follower->handle->get_instrument_info("AAPL").error(), Error::io(std::string(lease_connection_lost)));

    sim.start();
    auto restored = receive_followed(follower->events, [](const ConnectionEvent& e) {
        return std::holds_alternative<session_event::ConnectionRestored>(e);
    });
    ASSERT_TRUE(restored);
    const auto& fresh = std::get<session_event::ConnectionRestored>(*restored);
    EXPECT_EQ(fresh.reconnects, 1u);
    EXPECT_TRUE(has_order(fresh.state, "12"));
    EXPECT_FALSE(has_order(fresh.state, "17"));  // gone with the old process: the picture is replaced whole

    // The pinned lease's handle refuses instead of reaching the new connection; the following one reaches it,
    // and the new connection's events arrive on the same channel.
    EXPECT_EQ(pinned->handle->place_order(limit_buy("MSFT", 10)).error(),
              Error::io(std::string(lease_connection_lost)));
    auto placed = follower->handle->place_order(limit_buy("AAPL", 98));
    ASSERT_TRUE(placed) << placed.error().to_string();
    EXPECT_TRUE(receive_followed(follower->events, [&](const ConnectionEvent& e) {
        auto* b = std::get_if<BrokerEvent>(&e);
        auto* orders = b ? std::get_if<event::Orders>(b) : nullptr;
        return orders && std::ranges::any_of(orders->orders, [](const Order& o) { return o.orderId != "12"; });
    }));
    EXPECT_EQ(sim.records("placeOrder").size(), 2u);

    live->stop();
    EXPECT_TRUE(closes(follower->events));
    EXPECT_EQ(follower->end->failure(), Error::io("Session stopped"));
    EXPECT_EQ(follower->handle->get_positions().error(), Error::io("Session stopped"));
}

// ---- DXtrade ---------------------------------------------------------------------------------------------

Config dx_config(const dxtrade::testing::SimPeer& sim) {
    Config c;
    c.broker.broker_type = BrokerType::Dxtrade;
    c.broker.base_url = sim.base_url() + "/";
    c.broker.runtime_username = "demo";
    c.broker.runtime_password = "demo-password";
    c.account.id = "P1";
    return c;
}

LiveConnection::Connect dx_connect(const dxtrade::testing::SimPeer& sim) {
    return [&sim] { return dxtrade::connect(dx_config(sim), dxtrade::testing::fast_timings()); };
}

std::vector<json> sim_orders(const dxtrade::testing::SimPeer& sim) {
    return sim.http("POST", "/api/orders/single");
}

TEST(LiveConnectionDxTrade, LeasesShowTheSnapshotAndFollowTheStream) {
    dxtrade::testing::SimPeer sim(dxtrade::testing::base_scenario());
    ts::CapturedDiagnostics diagnostics(false);
    auto live = open_or_throw(dx_connect(sim));
    auto health = live->health();
    EXPECT_TRUE(health.live);
    EXPECT_EQ(health.broker, "dxtrade");
    EXPECT_EQ(health.account, "P1");

    auto first = live->lease();
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_TRUE(first->state.orders().empty());
    auto stream = start_streamer(std::move(first->streamer));
    ASSERT_TRUE(stream);
    auto placed = first->handle->place_order(limit_buy("AAPL", 99));
    ASSERT_TRUE(placed) << placed.error().to_string();
    auto orders = receive<event::Orders>(stream->events, [](const auto& e) { return !e.orders.empty(); });
    ASSERT_TRUE(orders);
    std::string id = orders->orders[0].orderId.value_or("");
    EXPECT_TRUE(eventually([&] {
        auto later = live->lease();
        return later && has_order(later->state, id);
    }));
    // Heartbeats and keepalives keep the last event recent.
    EXPECT_TRUE(live->health().last_event_ms);

    live->stop();
    EXPECT_TRUE(closes(stream->events));
    EXPECT_EQ(live->lease().error(), Error::io("Session stopped"));
    EXPECT_EQ(sim_orders(sim).size(), 1u);
}

TEST(LiveConnectionDxTrade, ARestartedPlatformIsReconnectedAndItsFreshSnapshotIsThePicture) {
    dxtrade::testing::SimPeer sim(dxtrade::testing::base_scenario());
    ts::CapturedDiagnostics diagnostics(false);
    auto live = open_or_throw(dx_connect(sim));
    auto fresh = restart_mid_session(sim, *live, [](const AppState& s) { return !s.orders().empty(); });
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->state.current_account_id(), "P1");
    EXPECT_EQ(sim.http("POST", "/api/auth/login").size(), 2u);
    EXPECT_EQ(sim_orders(sim).size(), 1u);
}

// The platform ends the web session: requests with its cookies get 401 and its WebSocket closes. The session
// logs in again; the request that met the 401 fails once and is not sent again.
TEST(LiveConnectionDxTrade, AnExpiredWebSessionLogsInAgain) {
    dxtrade::testing::SimPeer sim(dxtrade::testing::base_scenario());
    ts::CapturedDiagnostics diagnostics(false);
    auto live = open_or_throw(dx_connect(sim));
    auto lease = live->lease();
    ASSERT_TRUE(lease);

    sim.signal(SIGUSR1);
    ASSERT_TRUE(live_again(*live)) << live->health().last_failure.value_or("");
    EXPECT_EQ(sim.http("POST", "/api/auth/login").size(), 2u);

    // The old lease's handle belongs to the ended web session: it refuses without sending (its cookies would
    // be refused), and that tells nothing about the new web session.
    EXPECT_EQ(lease->handle->search_symbol("AAPL").error(), Error::io(std::string(lease_connection_lost)));
    EXPECT_TRUE(sim.http("GET", "/api/suggest/multiasset").empty());
    auto fresh = live->lease();
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->handle->search_symbol("AAPL"));
    EXPECT_EQ(sim.http("GET", "/api/suggest/multiasset").size(), 1u);
    auto h = live->health();
    EXPECT_TRUE(h.live);
    EXPECT_EQ(h.reconnects, 1u);
}

// Requests that show the web session gone while the stream still runs: a 401 answer, and a login page in
// place of an order's reply. Each request goes out once and fails (or answers) as it would without a
// session; the session learns from it and logs in again.
TEST(LiveConnectionDxTrade, ARequestThatFindsTheWebSessionGoneMakesItLogInAgain) {
    struct Case {
        const char* name;
        json faults;
        std::function<bool(const BrokerHandle&)> request;  // whether the request succeeded
        std::function<std::vector<json>(const dxtrade::testing::SimPeer&)> sent;
    };
    const Case cases[] = {
        {"401 on a lookup", {{"suggest", {{"status", 401}, {"json", {{"error", "Unauthorized"}}}, {"times", 1}}}},
         [](const BrokerHandle& h) { return h.search_symbol("AAPL").has_value(); },
         [](const auto& sim) { return sim.http("GET", "/api/suggest/multiasset"); }},
        {"login page for an order",
         {{"order", {{"status", 200}, {"html", "<!DOCTYPE html><html><body>Sign in</body></html>"}, {"times", 1}}}},
         [](const BrokerHandle& h) { return h.place_order(limit_buy("AAPL", 99)).has_value(); },
         [](const auto& sim) { return sim_orders(sim); }},
    };
    for (const auto& c : cases) {
        auto scenario = dxtrade::testing::base_scenario();
        scenario["faults"] = c.faults;
        dxtrade::testing::SimPeer sim(scenario);
        ts::CapturedDiagnostics diagnostics(false);
        auto live = open_or_throw(dx_connect(sim));
        auto lease = live->lease();
        ASSERT_TRUE(lease) << c.name;
        bool answered = c.request(*lease->handle);
        EXPECT_TRUE(live_again(*live)) << c.name << ": " << live->health().last_failure.value_or("");
        EXPECT_EQ(sim.http("POST", "/api/auth/login").size(), 2u) << c.name;
        EXPECT_EQ(c.sent(sim).size(), 1u) << c.name << (answered ? " (answered)" : " (failed)");
    }
}

}  // namespace
}  // namespace kestrix
