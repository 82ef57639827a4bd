/*
 * Pins down three contracts of the broker interface: how a handle behaves when it supplies just
 * the required operations, which index each event type has, and how a streamer hands its events to
 * a consumer. For the last, start_streamer takes ownership of the streamer and returns a receiver
 * together with the producer's threads. Control runs backwards there: dropping the receiver makes
 * the producer's next send fail, which ends its loop and lets the join return.
 */
#include "core/broker/broker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace kestrix {
namespace {

using namespace std::chrono_literals;

// Supplies only the required operations.
class MinimalHandle : public ProvidedBrokerHandle {
public:
    Result<OrderAck> place_order(const OrderRequest&) const override { return OrderAck{.reply = "placed"}; }
    Result<std::string> cancel_order(const std::string&, const std::string&) const override { return "c"; }
    Result<OrderAck> close_position(const std::string&, const std::string&) const override {
        return OrderAck{.reply = "p"};
    }
    Result<std::vector<SymbolSuggest>> search_symbol(const std::string&) const override {
        return std::vector<SymbolSuggest>{};
    }
    Result<Instrument> get_instrument_info(const std::string&) const override { return Instrument{}; }
    Status switch_account(const std::string&) const override { return {}; }
    std::string_view broker_name() const override { return "minimal"; }
    const BrokerCapabilities& capabilities() const override { return capabilities_; }
    // Static storage lets capabilities() return a reference that stays valid after the handle is
    // destroyed.
    static constexpr BrokerCapabilities capabilities_{.display_name = "minimal"};
};

TEST(BrokerHandle, ProvidedBehaviours) {
    std::shared_ptr<BrokerHandle> h = std::make_shared<MinimalHandle>();
    EXPECT_TRUE(h->subscribe_quotes({"A"}));
    EXPECT_TRUE(h->subscribe_depth({"A"}, {"B"}));
    EXPECT_TRUE(h->subscribe_timeandsale({"A"}, {}));
    EXPECT_TRUE(h->request_order_history(0, 1));
    ASSERT_TRUE(h->get_positions());
    EXPECT_TRUE(h->get_positions()->empty());
    ASSERT_TRUE(h->get_orders());
    EXPECT_TRUE(h->get_orders()->empty());
    h->disconnect();
    // Unlike the subscriptions above, which succeed by default, the locate operations must report
    // failure. The loop holds all three to the same error value and text.
    const Status locates[] = {h->request_short_locate("XYZ", 100, "D"), h->accept_short_locate("1"),
                              h->decline_short_locate("1")};
    for (const auto& st : locates) {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), Error::http("Short locate not supported"));
        EXPECT_EQ(st.error().to_string(), "HTTP error: Short locate not supported");
    }
}

TEST(BrokerEvent, AlternativesKeepTheirPositions) {
    // The numbers are written out so that inserting or reordering an alternative fails here, while
    // appending one leaves them valid.
    EXPECT_EQ(event_index(event::Accounts{}), 0u);
    EXPECT_EQ(event_index(event::AccountSwitched{}), 1u);
    EXPECT_EQ(event_index(event::AccountMetrics{}), 2u);
    EXPECT_EQ(event_index(event::Orders{}), 3u);
    EXPECT_EQ(event_index(event::Positions{}), 4u);
    EXPECT_EQ(event_index(event::Instruments{}), 5u);
    EXPECT_EQ(event_index(event::PriceUpdate{}), 6u);
    EXPECT_EQ(event_index(event::ShortLocateDestinations{}), 7u);
    EXPECT_EQ(event_index(event::ShortLocateUpdate{}), 8u);
    EXPECT_EQ(event_index(event::OrderRejection{}), 9u);
    EXPECT_EQ(event_index(event::DepthUpdate{}), 10u);
    EXPECT_EQ(event_index(event::TimeAndSale{}), 11u);
    EXPECT_EQ(event_index(event::DefaultRoutes{}), 12u);
    EXPECT_EQ(event_index(event::UserSettings{}), 13u);
    EXPECT_EQ(event_index(event::Heartbeat{}), 14u);
    EXPECT_EQ(event_index(event::DepthChange{}), 15u);
}

// Sends heartbeats until its receiver is gone, like a back end's stream thread.
class HeartbeatStreamer : public BrokerStreamer {
public:
    // The counter is borrowed, so it must outlive the producer thread; the test joins before its
    // counter goes out of scope.
    explicit HeartbeatStreamer(std::atomic<int>* sent) : sent_(sent) {}
    Result<StreamStart> start() && override {
        auto [tx, rx] = make_channel<BrokerEvent>();
        StreamThreads threads;
        // The lambda copies the counter pointer instead of capturing this, because the streamer
        // may be gone while the thread runs. It ignores its stop token, so a failed send is the
        // way out of the loop.
        KX_TRY(threads.start("heartbeat", [tx = std::move(tx), sent = sent_](std::stop_token) {
            while (tx.send(event::Heartbeat{})) {
                ++*sent;
                std::this_thread::sleep_for(1ms);
            }
        }));
        return StreamStart{std::move(rx), std::move(threads)};
    }

private:
    std::atomic<int>* sent_;
};

TEST(BrokerStreamer, StartHandsOverTheReceiverAndDroppingItStopsTheProducer) {
    std::atomic<int> sent{0};
    BrokerConnection session{AppState{}, std::make_shared<MinimalHandle>(), std::make_unique<HeartbeatStreamer>(&sent)};
    auto started = start_streamer(std::move(session.streamer));
    ASSERT_TRUE(started);
    auto ev = started->events.recv_for(5s);
    ASSERT_TRUE(ev);
    EXPECT_EQ(event_index(*ev), 14u);
    { EventReceiver drop = std::move(started->events); }
    started->threads.join();  // returns only because the send failed
    // The producer counts after sending, so receiving an event does not yet prove a count of 1;
    // after the join it does.
    EXPECT_GE(sent.load(), 1);
    EXPECT_FALSE(start_streamer(nullptr));
}

}  // namespace
}  // namespace kestrix
