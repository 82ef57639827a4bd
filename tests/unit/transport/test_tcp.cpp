#include "core/net/tcp.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace kestrix::transport {
namespace {

using namespace std::chrono_literals;
using Kind = TransportError::Kind;

// A loopback listening socket on an ephemeral port, bound for the whole test.
class Listener {
public:
    explicit Listener(int backlog = 16, int receive_buffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (!fd_) throw std::runtime_error("socket failed");
        if (receive_buffer > 0) ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_.get(), backlog) != 0 ||
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        port_ = std::to_string(ntohs(a.sin_port));
    }
    const std::string& port() const { return port_; }
    UniqueFd accept() const { return UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
    // Stops listening while keeping the port bound, so nothing else can take it: connects are refused.
    void stop_listening() { ::shutdown(fd_.get(), SHUT_RD); }

private:
    UniqueFd fd_;
    std::string port_;
};

// Both ends of a loopback TCP connection: ours from tcp_connect, the peer's from accept.
struct Connection {
    explicit Connection(const Listener& listener) {
        auto fd = tcp_connect("127.0.0.1", listener.port(), Clock::now() + 5s);
        if (!fd) throw std::runtime_error("connect failed: " + fd.error().text());
        ours = std::move(*fd);
        peer = listener.accept();
    }
    UniqueFd ours;
    UniqueFd peer;
};

Deadline in(std::chrono::milliseconds ms) { return Clock::now() + ms; }

TEST(Transport, ConnectFailuresCarryTheirKind) {
    Listener closed;
    closed.stop_listening();
    auto refused = tcp_connect("127.0.0.1", closed.port(), in(5s));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::Refused);
    EXPECT_EQ(refused.error().text(), "Connection refused");

    // A listener whose accept queue is full drops further connection requests, so the connect never
    // completes: only the deadline ends it.
    Listener full(0);
    std::vector<UniqueFd> queued;
    for (int i = 0; i < 2; ++i) {
        auto fd = tcp_connect("127.0.0.1", full.port(), in(200ms));
        if (!fd) break;
        queued.push_back(std::move(*fd));
    }
    ASSERT_FALSE(queued.empty());
    const auto start = Clock::now();
    auto stalled = tcp_connect("127.0.0.1", full.port(), in(300ms));
    EXPECT_LT(Clock::now() - start, 5s);
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().kind(), Kind::TimedOut);
    EXPECT_TRUE(stalled.error().timed_out());
}

// A read that runs out of time leaves the connection usable; the bytes that come later are read, and the
// peer's end of stream and a reset are told apart.
TEST(Transport, ReadEndsAtItsDeadlineAndReportsTheEnd) {
    Listener listener;
    Connection c(listener);
    std::array<char, 64> buf{};

    auto nothing = read_some(c.ours.get(), buf, in(100ms));
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().kind(), Kind::TimedOut);

    ASSERT_EQ(::send(c.peer.get(), "hello", 5, 0), 5);
    auto got = read_some(c.ours.get(), buf, in(2s));
    for (int i = 0; got && *got < 5 && i < 100; ++i) got = read_some(c.ours.get(), buf, in(2s));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(std::string(buf.data(), *got), "hello");

    c.peer.reset();
    auto end = read_some(c.ours.get(), buf, no_deadline);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind(), Kind::Closed);

    // A peer that closes with unread data resets the connection.
    Connection r(listener);
    ASSERT_TRUE(write_all(r.ours.get(), "unread", in(2s)));
    ASSERT_EQ(::recv(r.peer.get(), buf.data(), 1, 0), 1);
    r.peer.reset();
    auto reset = read_some(r.ours.get(), buf, in(2s));
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error().kind(), Kind::Reset);
}

// A peer that keeps reading, a little at a time, cannot stretch a write past its deadline: the deadline
// bounds the write as a whole, not each wait for room.
TEST(Transport, SlowlyDrainedWriteEndsAtItsDeadline) {
    Listener listener(16, 4096);
    Connection c(listener);
    int small = 4096;
    ::setsockopt(c.ours.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::atomic<bool> done{false};
    std::thread drain([&] {
        std::array<char, 1024> buf{};
        while (!done.load() && ::recv(c.peer.get(), buf.data(), buf.size(), 0) > 0) {
            std::this_thread::sleep_for(5ms);
        }
    });
    const std::string bytes(4 * 1024 * 1024, 'x');
    const auto start = Clock::now();
    auto sent = write_all(c.ours.get(), bytes, in(300ms));
    EXPECT_LT(Clock::now() - start, 5s);
    done.store(true);
    ::shutdown(c.peer.get(), SHUT_RDWR);
    drain.join();
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind(), Kind::TimedOut);
}

// Writing to a peer that has gone fails with its kind and does not raise SIGPIPE (which would end the
// test process).
TEST(Transport, WriteToAVanishedPeerFailsWithoutSigpipe) {
    Listener listener;
    Connection c(listener);
    c.peer.reset();
    TransportStatus sent;
    for (int i = 0; i < 100 && sent; ++i) sent = write_all(c.ours.get(), std::string(1000, 'x'), in(2s));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind(), Kind::Reset);
}

}  // namespace
}  // namespace kestrix::transport
