/*
 * Exercises the channel made by make_channel through what each end can observe: values arrive in
 * the order they were sent, and a failed receive tells Empty, Timeout and Disconnected apart. The
 * lifetime of one end decides what the other sees, so the tests end a side by moving it into a
 * local of an inner block, whose destructor runs at a known point. The last test adds real
 * threads, for competing producers and for a receive that has to be woken.
 */
#include "core/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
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

}  // namespace
}  // namespace kestrix
