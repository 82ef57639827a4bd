// The stream threads against the simulated TWS: P&L-driven metrics, position polls, order updates,
// connectivity notices, the account each event carries, and how the threads end.

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <system_error>

#include "core/ibkr/handle.hpp"
#include "core/ibkr/streamer.hpp"
#include "tests/support/stream_join.hpp"
#include "tests/unit/ibkr/fixture.hpp"

using namespace kestrix;
using namespace kestrix::ibkr;
using namespace kestrix::ibkr::testing;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Disconnects, waits for every sender to be gone and joins the threads: ended by the program, they end
// without a word.
void shut_down(Started& s, const StderrCapture& err) {
    s.handle->disconnect();
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (true) {
        auto ev = s.events.recv_until(deadline);
        if (!ev) {
            EXPECT_EQ(ev.error(), RecvError::Disconnected);
            break;
        }
    }
    s.threads.join();
    EXPECT_THAT(err.text(), Not(HasSubstr("thread exited")));
}

}  // namespace

TEST(IbkrStreams, PnlUpdatesBecomeMetricsOnAFreshAccountSummary) {
    TwsSim sim(base_scenario());
    StderrCapture err;
    Started s = start(sim);

    // First update: no unrealized and no realized P&L. The summary's UnrealizedPnL does not leak through.
    auto first = await_event<event::AccountMetrics>(s.events);
    EXPECT_EQ(first.account_id, "DU111");
    EXPECT_EQ(first.metrics.dayNetPl, 5.5);
    EXPECT_FALSE(first.metrics.openPl);
    EXPECT_EQ(first.metrics.dayClosedPl, 0.0);
    EXPECT_EQ(first.metrics.netLiquidation, 1000.5);
    EXPECT_EQ(first.metrics.equity, 990);
    EXPECT_FALSE(first.metrics.settledFunds);
    EXPECT_FALSE(first.metrics.dayOpenPl);

    auto second = await_event<event::AccountMetrics>(s.events);
    EXPECT_EQ(second.metrics.dayNetPl, 6.5);
    EXPECT_EQ(second.metrics.openPl, 2.0);
    EXPECT_EQ(second.metrics.dayClosedPl, -1.25);
    EXPECT_EQ(second.metrics.stockBuyingPower, 4000);
    // One complete summary request per update (plus the one of connect), each cancelled.
    EXPECT_GE(sim.records("reqAccountSummary").size(), 3u);
    EXPECT_GE(sim.await_records("cancelAccountSummary", 3).size(), 3u);

    shut_down(s, err);
}

TEST(IbkrStreams, PositionPollsAndOrderUpdatesFollowTheCurrentAccount) {
    json scenario = base_scenario();
    // The status of a new order arrives before its open-order record.
    scenario["responses"]["placeOrder"]["before"] = {
        {{"fields", {3, "$orderId", "PendingSubmit", "0", "5", "0", 0, 0, "0", 7, "", "0"}}}};
    TwsSim sim(scenario);
    StderrCapture err;
    Started s = start(sim);

    auto polled = await_event<event::Positions>(s.events);
    EXPECT_EQ(polled.account_id, "DU111");
    ASSERT_EQ(polled.positions.size(), 2u);
    EXPECT_EQ(polled.positions[0].symbol, "AAPL");

    // A market order the simulator fills: one Orders event per open-order record and per later status.
    auto placed = s.handle->place_order({"AAPL", Side::Buy, 5, OrderType::Market, std::nullopt, std::nullopt, TimeInForce::Day, std::nullopt,
                                         std::nullopt});
    ASSERT_TRUE(placed) << placed.error().to_string();
    EXPECT_EQ(*placed, (OrderAck{.order_id = "17", .chain_id = std::nullopt, .reply = "Order 17 submitted"}));
    std::vector<Order> seen;
    while (seen.empty() || seen.back().status != "FILLED" || !seen.back().averagePrice) {
        auto ev = await_event<event::Orders>(s.events);
        EXPECT_EQ(ev.account_id, "DU111");
        ASSERT_EQ(ev.orders.size(), 1u);
        if (ev.orders[0].orderId == "17") seen.push_back(ev.orders[0]);
    }
    // The early status was held and applied to the first open-order record.
    EXPECT_EQ(seen.front().status, "PENDING");
    EXPECT_EQ(seen.front().filledQuantity, 0.0);
    EXPECT_EQ(seen.front().remainingQuantity, 5.0);
    EXPECT_EQ(seen.back().filledQuantity, 5.0);
    EXPECT_EQ(seen.back().averagePrice, 100.0);
    EXPECT_GE(seen.size(), 4u);

    // After a switch, positions and orders carry the new account; the P&L stream keeps its own.
    ASSERT_TRUE(s.handle->switch_account("DU222"));
    auto switched = await_event<event::Positions>(s.events, [](const auto& e) { return e.account_id == "DU222"; });
    ASSERT_EQ(switched.positions.size(), 1u);
    EXPECT_EQ(switched.positions[0].symbol, "NVDA");
    ASSERT_TRUE(s.handle->place_order({"AAPL", Side::Sell, 1, OrderType::Market, std::nullopt, std::nullopt, TimeInForce::Day, std::nullopt,
                                       std::nullopt}));
    auto order = await_event<event::Orders>(s.events, [](const auto& e) { return e.orders[0].orderId == "18"; });
    EXPECT_EQ(order.account_id, "DU222");
    EXPECT_EQ(order.orders[0].account, "DU222");
    auto metrics = await_event<event::AccountMetrics>(s.events);
    EXPECT_EQ(metrics.account_id, "DU111");

    shut_down(s, err);
}

TEST(IbkrStreams, DisconnectEndsEveryThreadAndEveryLaterRequest) {
    TwsSim sim(base_scenario());
    StderrCapture err;
    Started s = start(sim);
    await_event<event::AccountMetrics>(s.events);

    shut_down(s, err);
    // The exit lines of the threads may land between the two lines of the disconnect.
    std::string text = err.text();
    auto flag = text.find("[ibkr] disconnect: setting shutdown flag\n");
    auto dropped = text.find("[ibkr] disconnect: client dropped, subscriptions will unblock\n");
    ASSERT_NE(flag, std::string::npos) << text;
    ASSERT_NE(dropped, std::string::npos) << text;
    EXPECT_LT(flag, dropped);
    s.handle->disconnect();
    EXPECT_THAT(err.text(), ::testing::EndsWith("[ibkr] disconnect: setting shutdown flag\n"
                                                "[ibkr] disconnect: client already gone\n"));

    const Error gone = Error::broker("IBKR client disconnected").with_transport(TransportKind::Closed);
    EXPECT_EQ(s.handle->client().error(), gone);
    EXPECT_EQ(s.handle->get_positions().error(), gone);
    EXPECT_EQ(s.handle->get_orders().error(), gone);
    EXPECT_EQ(s.handle->search_symbol("A").error(), gone);
    EXPECT_EQ(s.handle->get_instrument_info("A").error(), gone);
    EXPECT_EQ(s.handle->cancel_order("", "5").error(), gone);
    EXPECT_EQ(s.handle->place_order({"A", Side::Buy, 1, OrderType::Market, std::nullopt, std::nullopt, TimeInForce::Day, std::nullopt,
                                     std::nullopt}).error(), gone);
    // Validation still comes first.
    EXPECT_EQ(s.handle->place_order({"A", Side::Buy, 1, OrderType::Limit, std::nullopt, std::nullopt, TimeInForce::Day, std::nullopt,
                                     std::nullopt}).error(), Error::config("Limit price required for LIMIT orders"));
    EXPECT_EQ(s.handle->cancel_order("", "x").error(), Error::config("Invalid order ID: x"));
}

TEST(IbkrStreams, DroppingTheReceiverEndsThePollerAtItsNextSend) {
    TwsSim sim(base_scenario());
    StderrCapture err;
    Started s = start(sim);
    await_event<event::Positions>(s.events);
    s.events = EventReceiver{};
    EXPECT_TRUE(err.await("[ibkr] position polling thread exited\n"));
    EXPECT_TRUE(err.await("[ibkr] P&L stream thread exited\n"));
    EXPECT_TRUE(ts::joins_on_their_own(s.threads, kWait));
    s.handle->disconnect();
    EXPECT_TRUE(err.await("[ibkr] order stream thread exited\n"));
}

// Nothing to send (no position poll due, no order change, the P&L updates all delivered): every thread still
// notices the gone receiver while it waits, and the client stays usable.
TEST(IbkrStreams, IdleThreadsNoticeAGoneReceiver) {
    TwsSim sim(base_scenario());
    StderrCapture err;
    Timings timings = short_timings();
    timings.position_poll_interval = std::chrono::hours(1);
    Started s = start(sim, {}, timings);
    await_event<event::AccountMetrics>(s.events);
    await_event<event::AccountMetrics>(s.events);
    s.events = EventReceiver{};
    EXPECT_TRUE(ts::joins_on_their_own(s.threads, kWait)) << err.text();
    for (const char* line : {"[ibkr] position polling thread exited\n", "[ibkr] order stream thread exited\n",
                             "[ibkr] P&L stream thread exited\n"}) {
        EXPECT_THAT(err.text(), HasSubstr(line));
    }
    // The P&L subscription went with its thread; the connection itself is the session's.
    EXPECT_EQ(sim.await_records("cancelPnL").size(), 1u);
    EXPECT_TRUE(s.handle->get_positions());
}

// Dropping the started stream stops and joins its threads before it returns, receiver or not, and the
// threads it stops say nothing (on the way out that would trail the command's last line).
TEST(IbkrStreams, DroppingTheStreamJoinsEveryThread) {
    TwsSim sim(base_scenario());
    StderrCapture err;
    Timings timings = short_timings();
    timings.position_poll_interval = std::chrono::hours(1);
    timings.position_poll_step = std::chrono::hours(1);  // only the stop request ends this wait
    auto session = ibkr::connect(sim.config(), timings);
    ASSERT_TRUE(session) << session.error().to_string();
    EventReceiver kept;  // the receiver outlives the stream's threads
    {
        auto started = start_streamer(std::move(session->streamer));
        ASSERT_TRUE(started);
        kept = std::move(started->events);
    }
    EXPECT_THAT(err.text(), Not(HasSubstr("thread exited")));
    auto rest = kept.recv_for(kWait);
    while (rest) rest = kept.recv_for(kWait);
    EXPECT_EQ(rest.error(), RecvError::Disconnected);
    EXPECT_EQ(sim.await_records("cancelPnL").size(), 1u);
    EXPECT_TRUE(session->handle->get_positions());
}

// The threads wait on their sources without a short timeout (each wait would be a wake-up of an idle
// program): dropping the stream ends every wait at once, whatever the poll period.
TEST(IbkrStreams, DroppingTheStreamEndsEveryWaitAtOnce) {
    TwsSim sim(base_scenario());
    StderrCapture err;
    Timings timings = short_timings();
    timings.position_poll_interval = std::chrono::hours(1);
    timings.position_poll_step = std::chrono::hours(1);
    timings.order_stream_poll = std::chrono::hours(1);  // a wait that only the stop request can end
    auto session = ibkr::connect(sim.config(), timings);
    ASSERT_TRUE(session) << session.error().to_string();
    auto* handle = static_cast<IbkrHandle*>(session->handle.get());
    ASSERT_TRUE(handle->subscribe_quotes({"AAPL"}));  // the market data thread waits on the market lines
    EventReceiver kept;
    {
        auto started = start_streamer(std::move(session->streamer));
        ASSERT_TRUE(started);
        await_event<event::AccountMetrics>(started->events);  // every thread is in its wait by now
        kept = std::move(started->events);
    }
    EXPECT_THAT(err.text(), Not(HasSubstr("thread exited")));
    auto rest = kept.recv_for(kWait);
    while (rest) rest = kept.recv_for(kWait);
    EXPECT_EQ(rest.error(), RecvError::Disconnected);
}

// TWS loses its link to the servers and gets it back while the API connection stays up: the handle says so,
// and the stream goes on as before.
TEST(IbkrStreams, ConnectivityNoticesTellTheHandleWhileTheStreamGoesOn) {
    TwsSim sim(base_scenario());
    StderrCapture err;
    Started s = start(sim);
    EXPECT_FALSE(s.handle->link().down);

    auto link_becomes = [&](const std::function<bool(const BrokerLink&)>& expected) {
        auto deadline = std::chrono::steady_clock::now() + kWait;
        while (!expected(s.handle->link())) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    };
    sim.signal(SIGUSR1);
    ASSERT_TRUE(link_becomes([](const BrokerLink& l) { return l.down.has_value(); }));
    EXPECT_EQ(s.handle->link().down,
              Error::io("TWS error 1100: Connectivity between IB and Trader Workstation has been lost.")
                  .with_broker_code(1100));
    EXPECT_EQ(s.handle->link().restorations, 0u);
    await_event<event::AccountMetrics>(s.events);

    sim.signal(SIGUSR2);
    ASSERT_TRUE(link_becomes([](const BrokerLink& l) { return !l.down && l.restorations == 1; }));
    await_event<event::AccountMetrics>(s.events);
    EXPECT_FALSE(s.end->failure());
    shut_down(s, err);
}

// TWS closes the connection with no disconnect asked for: the stream ends and says why, and each thread says
// that it has ended.
TEST(IbkrStreams, ALostConnectionEndsTheStreamWithItsFailure) {
    json scenario = base_scenario();
    scenario["responses"]["placeOrder"]["replace"] = {{{"close", true}}};
    TwsSim sim(scenario);
    StderrCapture err;
    Started s = start(sim);
    await_event<event::AccountMetrics>(s.events);
    (void)s.handle->place_order(
        OrderRequest{.symbol = "AAPL", .side = Side::Buy, .quantity = 5, .order_type = OrderType::Market, .time_in_force = TimeInForce::Day});
    auto deadline = std::chrono::steady_clock::now() + kWait;
    auto ev = s.events.recv_until(deadline);
    while (ev) ev = s.events.recv_until(deadline);
    EXPECT_EQ(ev.error(), RecvError::Disconnected) << err.text();
    auto failure = s.end->failure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), Error::Kind::Io);
    EXPECT_THAT(failure->message(), HasSubstr("connection closed by TWS/Gateway"));
    s.threads.join();
    for (const char* line : {"[ibkr] position polling thread exited\n", "[ibkr] order stream thread exited\n",
                             "[ibkr] P&L stream thread exited\n"}) {
        EXPECT_THAT(err.text(), HasSubstr(line));
    }
}

// A thread the system refuses to start is an Error naming it; the threads started before it are stopped
// and joined (quietly: the program ended them), and the subscriptions go with them.
TEST(IbkrStreams, AThreadThatCannotStartIsAnError) {
    struct Case {
        int refused;  // the start call that fails: 1 position polling, 2 order stream, 3 P&L stream
        const char* error;
    };
    const Case cases[] = {
        {1, "Failed to start the position polling thread: "},
        {2, "Failed to start the order stream thread: "},
        {3, "Failed to start the P&L stream thread: "},
    };
    for (const auto& c : cases) {
        TwsSim sim(base_scenario());
        StderrCapture err;
        auto client = tws::Client::connect(sim.address(), 8);
        ASSERT_TRUE(client) << client.error().to_string();
        auto order_updates = (*client)->order_updates();
        auto pnl = (*client)->pnl("DU111", "");
        ASSERT_TRUE(order_updates && pnl);
        auto handle = std::make_shared<IbkrHandle>(*client, "DU111", false, short_timings());
        auto calls = std::make_shared<int>(0);
        ThreadStarter starter = [calls, refused = c.refused](std::move_only_function<void()> body) {
            if (++*calls == refused) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            return std::jthread(std::move(body));
        };
        auto started = IbkrStreamer(std::move(*order_updates), std::move(*pnl), handle, starter).start();
        ASSERT_FALSE(started) << c.refused;
        EXPECT_EQ(started.error().kind(), Error::Kind::Io);
        EXPECT_THAT(started.error().message(), ::testing::StartsWith(c.error));
        EXPECT_THAT(err.text(), Not(HasSubstr("exited"))) << c.refused;
        EXPECT_EQ(sim.await_records("cancelPnL").size(), 1u) << c.refused;
    }
}
