// The live session against the simulated TWS and the simulated DXtrade platform: the picture a lease gets,
// the events its streamer receives, and the end of the session.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "core/dxtrade/connect.hpp"
#include "core/ibkr/connect.hpp"
#include "core/live_session.hpp"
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
LiveSessionOptions quick_options() {
    LiveSessionOptions o;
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
bool closes(EventReceiver& rx) {
    auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (true) {
        auto ev = rx.recv_until(deadline);
        if (!ev) return ev.error() == RecvError::Disconnected;
    }
}

bool has_order(const AppState& state, const std::string& id) {
    return std::ranges::any_of(state.orders(), [&](const Order& o) { return o.orderId == id; });
}

std::unique_ptr<LiveSession> open_or_throw(LiveSession::Connect connect,
                                           LiveSessionOptions options = quick_options()) {
    auto live = LiveSession::open(std::move(connect), options);
    if (!live) throw std::runtime_error("open failed: " + live.error().to_string());
    return std::move(*live);
}

// ---- Interactive Brokers ---------------------------------------------------------------------------------

LiveSession::Connect tws_connect(const ibkr::testing::TwsSim& sim) {
    return [&sim] { return ibkr::connect(sim.config(), ibkr::testing::short_timings()); };
}

OrderRequest limit_buy(const std::string& symbol, double price) {
    return OrderRequest{.symbol = symbol, .side = "BUY", .quantity = 1, .order_type = "LIMIT",
                        .limit_price = price, .time_in_force = "DAY"};
}

TEST(LiveSessionIbkr, LeasesShowTheSnapshotAndFollowTheStream) {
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
    EXPECT_EQ(*placed, "Order 17 submitted");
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

TEST(LiveSessionIbkr, StopEndsLeasesAndClosesTheirChannels) {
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
    // The session's connection is closed: TWS saw it go, and the lease's handle can no longer reach it.
    EXPECT_TRUE(lease->handle->get_positions().error().message().find("disconnected") != std::string::npos);
    live->stop();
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

LiveSession::Connect dx_connect(const dxtrade::testing::SimPeer& sim) {
    return [&sim] { return dxtrade::connect(dx_config(sim), dxtrade::testing::fast_timings()); };
}

std::vector<json> sim_orders(const dxtrade::testing::SimPeer& sim) {
    return sim.http("POST", "/api/orders/single");
}

TEST(LiveSessionDxTrade, LeasesShowTheSnapshotAndFollowTheStream) {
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

}  // namespace
}  // namespace kestrix
