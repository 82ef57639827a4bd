// The shared stream procedures against a real event channel.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "cli/stream.hpp"
#include "tests/unit/cli/fake_session.hpp"

namespace kestrix::cli {
namespace {

using namespace std::chrono_literals;

BrokerEvent orders_event(std::string account, std::size_t count) {
    return event::Orders{std::move(account), std::vector<Order>(count)};
}

TEST(CliDeadlineWait, HandsEventsInOrderUntilTheHandlerFinishes) {
    auto [tx, rx] = make_channel<BrokerEvent>();
    ASSERT_TRUE(tx.send(event::Heartbeat{}));
    ASSERT_TRUE(tx.send(orders_event("A", 1)));
    ASSERT_TRUE(tx.send(event::AccountSwitched{"B"}));
    ASSERT_TRUE(tx.send(event::Heartbeat{}));
    std::vector<std::size_t> seen;
    WaitEnd end = deadline_wait(rx, 10s, [&](BrokerEvent& e) {
        seen.push_back(e.index());
        return e.index() == 1 ? WaitStep::Finish : WaitStep::Continue;
    });
    EXPECT_EQ(end, WaitEnd::Finished);
    EXPECT_EQ(seen, (std::vector<std::size_t>{14, 3, 1}));
    EXPECT_TRUE(rx.try_recv().has_value());  // what came after stays queued
}

TEST(CliDeadlineWait, ClosedChannelEndsTheWaitAfterEveryQueuedEvent) {
    auto [tx, rx] = make_channel<BrokerEvent>();
    std::thread producer([tx = std::move(tx)] {
        (void)tx.send(orders_event("A", 2));
        (void)tx.send(orders_event("A", 3));
    });  // the producer ends: the channel closes once drained
    std::size_t orders = 0;
    WaitEnd end = deadline_wait(rx, 30s, [&](BrokerEvent& e) {
        if (auto* o = std::get_if<event::Orders>(&e)) orders += o->orders.size();
        return WaitStep::Continue;
    });
    producer.join();
    EXPECT_EQ(end, WaitEnd::Closed);
    EXPECT_EQ(orders, 5u);
}

TEST(CliDeadlineWait, TellsReceiveTimeoutFromDeadline) {
    auto [tx, rx] = make_channel<BrokerEvent>();
    // Nothing arrives while the producer lives: the receive waits out the remaining time.
    EXPECT_EQ(deadline_wait(rx, 200ms, [](BrokerEvent&) { return WaitStep::Continue; }), WaitEnd::ReceiveTimeout);

    // The deadline passes while an event is being handled: the wait ends by deadline, even with more
    // events queued.
    ASSERT_TRUE(tx.send(event::Heartbeat{}));
    ASSERT_TRUE(tx.send(event::Heartbeat{}));
    int handled = 0;
    WaitEnd end = deadline_wait(rx, 200ms, [&](BrokerEvent&) {
        ++handled;
        std::this_thread::sleep_for(250ms);
        return WaitStep::Continue;
    });
    EXPECT_EQ(end, WaitEnd::Deadline);
    EXPECT_EQ(handled, 1);

    // A zero duration ends by deadline before receiving anything.
    EXPECT_EQ(deadline_wait(rx, 0ms, [](BrokerEvent&) { return WaitStep::Finish; }), WaitEnd::Deadline);
}

TEST(CliStartStream, DrainsWhatIsQueuedAndLeavesTheChannelOpen) {
    auto keep = std::make_shared<EventSender>();
    auto session = testing::make_session(
        {}, std::make_unique<testing::ScriptedStreamer>(
                std::vector<BrokerEvent>{orders_event("A", 2), event::Heartbeat{}, orders_event("", 1)}, false, keep));
    std::ostringstream out, err;
    std::vector<std::size_t> drained;
    auto rx = start_stream_and_drain(session, {out, err}, [&](const BrokerEvent& e) { drained.push_back(e.index()); });
    ASSERT_TRUE(rx.has_value());
    EXPECT_EQ(drained, (std::vector<std::size_t>{3, 14, 3}));
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(session.streamer, nullptr);  // consumed
    // The stream is still connected: what is sent now is what the command waits for.
    ASSERT_TRUE(keep->send(event::Heartbeat{}));
    EXPECT_EQ(deadline_wait(rx->events, 10s, [](BrokerEvent&) { return WaitStep::Finish; }), WaitEnd::Finished);
    // The receiver is the only one: dropping it makes the producer's next send fail.
    rx.reset();
    EXPECT_FALSE(keep->send(event::Heartbeat{}));
}

// The started stream owns its producer: dropping it stops and joins the thread before it returns.
TEST(CliStartStream, DroppingTheStreamJoinsItsProducer) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    struct StoppableStreamer : BrokerStreamer {
        std::shared_ptr<std::atomic<bool>> ended;
        Result<StreamStart> start() && override {
            auto [tx, rx] = make_channel<BrokerEvent>();
            StreamThreads threads;
            KX_TRY(threads.start("test", [tx = std::move(tx), ended = ended](std::stop_token stop) {
                while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
                ended->store(true);
            }));
            return StreamStart{std::move(rx), std::move(threads)};
        }
    };
    auto streamer = std::make_unique<StoppableStreamer>();
    streamer->ended = ended;
    auto session = testing::make_session({}, std::move(streamer));
    std::ostringstream out, err;
    auto stream = start_stream_and_drain(session, {out, err});
    ASSERT_TRUE(stream.has_value());
    EXPECT_FALSE(ended->load());
    stream.reset();
    EXPECT_TRUE(ended->load());
}

TEST(CliStartStream, FailureToStartIsReported) {
    auto session = testing::make_session({}, std::make_unique<testing::FailingStreamer>());
    std::ostringstream out, err;
    EXPECT_FALSE(start_stream_and_drain(session, {out, err}).has_value());
    EXPECT_EQ(err.str(), "Failed to start WS stream: WebSocket error: socket closed\n");
    EXPECT_EQ(out.str(), "");
}

TEST(CliStartStream, ClosedStreamStillDeliversItsQueuedEventsToTheDrain) {
    auto session = testing::make_session(
        {}, std::make_unique<testing::ScriptedStreamer>(std::vector<BrokerEvent>{orders_event("A", 4)}, true));
    std::ostringstream out, err;
    std::size_t count = 0;
    auto rx = start_stream_and_drain(session, {out, err}, [&](const BrokerEvent&) { ++count; });
    ASSERT_TRUE(rx.has_value());
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(deadline_wait(rx->events, 10s, [](BrokerEvent&) { return WaitStep::Continue; }), WaitEnd::Closed);
}

}  // namespace
}  // namespace kestrix::cli
