#include "core/util/channel.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace kestrix {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderThenReportsDisconnection) {
    auto [tx, rx] = make_channel<int>();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.send(i));
    { Sender<int> gone = std::move(tx); }  // the last sender goes; queued values must still arrive
    for (int i = 0; i < 5; ++i) {
        auto v = rx.recv_for(1s);
        ASSERT_TRUE(v);
        EXPECT_EQ(*v, i);
    }
    EXPECT_EQ(rx.recv_for(1s).error(), RecvError::Disconnected);
    EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
    // recv has no deadline, so this line would hang rather than fail if the disconnection went
    // unnoticed.
    EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
}

TEST(Channel, TimeoutIsNotDisconnection) {
    auto [tx, rx] = make_channel<int>();
    EXPECT_EQ(rx.recv_for(10ms).error(), RecvError::Timeout);
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
    EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() - 1s).error(), RecvError::Timeout);
    ASSERT_TRUE(tx.send(3));
    EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() - 1s).value(), 3);  // queued beats the deadline
}

// A wait that must also see a stop request ends at once on it, however far its deadline; what is queued is
// still delivered first.
TEST(Channel, AStopRequestEndsTheWait) {
    auto [tx, rx] = make_channel<int>();
    std::stop_source stop;
    const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        stop.request_stop();
    });
    EXPECT_EQ(rx.recv_until(far, stop.get_token()).error(), RecvError::Timeout);
    stopper.join();
    ASSERT_TRUE(tx.send(7));
    EXPECT_EQ(rx.recv_until(far, stop.get_token()), 7);
    EXPECT_EQ(rx.recv_until(far, stop.get_token()).error(), RecvError::Timeout);
    { Sender<int> gone = std::move(tx); }
    EXPECT_EQ(rx.recv_until(far, stop.get_token()).error(), RecvError::Disconnected);
}

// A batch sent at once arrives in order, and fails whole once the receiver is gone.
TEST(Channel, SendAllQueuesTheBatchInOrder) {
    auto [tx, rx] = make_channel<int>();
    std::vector<int> batch{1, 2, 3};
    ASSERT_TRUE(tx.send_all(batch));
    EXPECT_TRUE(batch.empty());
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(rx.recv_for(1s), i);
    EXPECT_EQ(rx.recv_for(10ms).error(), RecvError::Timeout);
    { Receiver<int> gone = std::move(rx); }
    batch = {4, 5};
    EXPECT_FALSE(tx.send_all(batch));
}

TEST(Channel, CopiedSendersKeepTheChannelOpen) {
    auto [tx, rx] = make_channel<std::string>();
    Sender<std::string> copy = tx;
    { Sender<std::string> drop = std::move(tx); }
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
    ASSERT_TRUE(copy.send("x"));
    { Sender<std::string> drop = std::move(copy); }
    EXPECT_EQ(rx.try_recv().value(), "x");
    EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
    auto [tx, rx] = make_channel<std::unique_ptr<int>>();
    ASSERT_TRUE(tx.send(std::make_unique<int>(1)));
    EXPECT_TRUE(tx.is_connected());
    { Receiver<std::unique_ptr<int>> drop = std::move(rx); }
    EXPECT_FALSE(tx.is_connected());
    EXPECT_FALSE(tx.send(std::make_unique<int>(2)));
    // Default-constructed ends behave like ends whose peer is gone.
    EXPECT_FALSE(Sender<int>{}.send(1));
    EXPECT_EQ(Receiver<int>{}.try_recv().error(), RecvError::Disconnected);
}

TEST(Channel, ProducersStopWhenTheReceiverGoesAndBlockedReceiverWakesOnLastSender) {
    auto [tx, rx] = make_channel<int>();
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p) {
        // Each thread owns a copy of the sender, so the channel stays open when the original is
        // dropped below. A failed send is the loop's one way out.
        producers.emplace_back([tx = tx, p] {
            for (int i = 0;; ++i)
                if (!tx.send(p * 1'000'000 + i)) return;
        });
    }
    { Sender<int> drop = std::move(tx); }
    std::vector<int> last(3, -1);
    for (int n = 0; n < 3000; ++n) {
        auto v = rx.recv();
        ASSERT_TRUE(v);
        // Producer 2's value 5 travels as 2000005 and splits into p = 2, i = 5. Within 3000
        // receives an in-order i reaches 2999 at most, so it can't spill into the next producer's
        // range.
        int p = *v / 1'000'000, i = *v % 1'000'000;
        EXPECT_GT(i, last[p]);  // per-producer order kept
        last[p] = i;
    }
    { Receiver<int> drop = std::move(rx); }
    for (auto& t : producers) t.join();  // would hang if a send kept succeeding

    auto [tx2, rx2] = make_channel<int>();
    std::thread late([tx2 = std::move(tx2)]() mutable {
        // The pause gives the main thread time to block in recv before the last sender goes.
        std::this_thread::sleep_for(20ms);
        Sender<int> drop = std::move(tx2);
    });
    EXPECT_EQ(rx2.recv().error(), RecvError::Disconnected);
    late.join();
}

// Whether `fd` is readable within `wait` (zero: right now).
bool readable(int fd, std::chrono::milliseconds wait = 0ms) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(wait.count()));
    return n == 1 && (p.revents & POLLIN);
}

constexpr auto kGenerous = 10s;

// The descriptor is readable exactly while a receive would not wait, whatever sequence got it there.
TEST(ChannelWaitFd, ReadableExactlyWhileAReceiveWouldNotWait) {
    auto [tx, rx] = make_channel<int>();
    ASSERT_TRUE(tx.send(0));  // queued before the descriptor exists
    auto fd = rx.wait_fd();
    ASSERT_TRUE(fd) << fd.error().to_string();
    EXPECT_TRUE(readable(*fd));
    EXPECT_EQ(rx.try_recv().value(), 0);
    EXPECT_FALSE(readable(*fd));  // drained: a loop polling it again sleeps instead of spinning

    for (int i = 1; i <= 100; ++i) ASSERT_TRUE(tx.send(i));
    EXPECT_TRUE(readable(*fd));
    for (int i = 1; i < 100; ++i) {
        ASSERT_EQ(rx.recv_for(1s).value(), i);
        ASSERT_TRUE(readable(*fd)) << "after " << i << " of 100 received";
    }
    EXPECT_EQ(rx.recv().value(), 100);
    EXPECT_FALSE(readable(*fd));
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
    EXPECT_FALSE(readable(*fd));
    EXPECT_EQ(rx.wait_fd().value(), *fd);  // asked again: the same descriptor

    Receiver<int> moved = std::move(rx);
    ASSERT_TRUE(tx.send(7));
    EXPECT_TRUE(readable(*fd));
    { Sender<int> gone = std::move(tx); }
    EXPECT_EQ(moved.try_recv().value(), 7);
    EXPECT_TRUE(readable(*fd));  // disconnected: a receive answers at once
    EXPECT_EQ(moved.try_recv().error(), RecvError::Disconnected);
    EXPECT_TRUE(readable(*fd));

    Receiver<int> none;
    auto none_fd = none.wait_fd();
    ASSERT_TRUE(none_fd);
    EXPECT_TRUE(readable(*none_fd));
    EXPECT_EQ(none.try_recv().error(), RecvError::Disconnected);
}

// A consumer asleep in poll() wakes for a value sent from another thread, and for the last sender going.
TEST(ChannelWaitFd, PollWakesOnSendAndOnClose) {
    struct Case {
        const char* name;
        std::function<void(Sender<int>&)> act;
        std::expected<int, RecvError> then;
    };
    const Case cases[] = {
        {"send", [](Sender<int>& tx) { ASSERT_TRUE(tx.send(5)); }, 5},
        {"close", [](Sender<int>& tx) { Sender<int> gone = std::move(tx); },
         std::unexpected(RecvError::Disconnected)},
    };
    for (const auto& c : cases) {
        auto [tx, rx] = make_channel<int>();
        int fd = rx.wait_fd().value();
        std::atomic<bool> polling{false};
        std::thread consumer([&] {
            polling = true;
            EXPECT_TRUE(readable(fd, kGenerous)) << c.name;
        });
        while (!polling) std::this_thread::yield();
        std::this_thread::sleep_for(20ms);  // most likely inside poll() by now; correct either way
        c.act(tx);
        consumer.join();
        EXPECT_EQ(rx.try_recv(), c.then) << c.name;
    }
}

// Producers on several threads; one consumer that only polls and drains gets every value and never waits
// on a descriptor that stays unreadable while values are queued (a lost wake-up would hang it).
TEST(ChannelWaitFd, ConcurrentSendersLoseNoWakeUp) {
    constexpr int kProducers = 4, kEach = 20000;
    auto [tx, rx] = make_channel<int>();
    int fd = rx.wait_fd().value();
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([tx = tx, p] {
            for (int i = 0; i < kEach; ++i) {
                ASSERT_TRUE(tx.send(p * kEach + i));
                if (i % 1000 == 0) std::this_thread::yield();
            }
        });
    }
    { Sender<int> drop = std::move(tx); }
    std::vector<int> next(kProducers, 0);
    int received = 0;
    bool disconnected = false;
    while (!disconnected) {
        ASSERT_TRUE(readable(fd, kGenerous)) << "stuck after " << received << " values";
        while (true) {
            auto v = rx.try_recv();
            if (!v) {
                disconnected = v.error() == RecvError::Disconnected;
                break;
            }
            int p = *v / kEach;
            ASSERT_EQ(*v % kEach, next[p]++);
            ++received;
        }
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(received, kProducers * kEach);
}

}  // namespace
}  // namespace kestrix
