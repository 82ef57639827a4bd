// How the real binary's command meets its session: a command that only reads sends its request with the
// connect, before the hello (the session answers it in one go); one that may trade sends nothing before
// the hello has named the target and its settings. A session of an earlier version of the file refuses
// what it is sent for the file as it is now, and stays until it is stopped.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/e2e_warm/warm_support.hpp"
#include "tests/support/simulators.hpp"

namespace kestrix::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;
namespace ts = kestrix::testsupport;

// Reads from `fd` into `got` until it holds `text` or `deadline` passes; false when it never came (the peer
// closed, or the time is up).
bool read_until(int fd, std::string& got, const std::string& text, Clock::time_point deadline) {
    char buf[4096];
    while (got.find(text) == std::string::npos) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

bool read_line_until(int fd, std::string& got, Clock::time_point deadline) {
    return read_until(fd, got, "\n", deadline);
}

class WarmExchange : public ::testing::Test {
protected:
    // The socket and the fingerprint of a session for the home's file, which is then stopped: a stand-in
    // takes its place at the socket.
    void SetUp() override {
        RunResult started = session_.start();
        ASSERT_EQ(started.status, 0) << started.err;
        socket_ = session_.socket();
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        std::string hello;
        ASSERT_TRUE(read_line_until(fd, hello, Clock::now() + std::chrono::seconds(30)));
        ::close(fd);
        fingerprint_ = nlohmann::json::parse(hello.substr(0, hello.find('\n')))["hello"].value("fingerprint", "");
        ASSERT_FALSE(fingerprint_.empty()) << hello;
        ASSERT_EQ(session_.run({"session", "stop"}).status, 0);
    }
    void TearDown() override { ::unlink(socket_.c_str()); }

    // What a stand-in for the session saw of one command.
    struct Seen {
        bool before_hello = false;  // the request had arrived before the hello was sent
        std::string request;
    };

    // A stand-in at the session's socket: takes one command, waits up to `first` for its request before
    // saying hello, then (the request read by then or after the hello) answers "hi\n" and exit 0, and
    // waits for the command to hang up.
    std::future<Seen> stand_in(std::chrono::milliseconds first) {
        const int listener = listen_at(socket_);
        EXPECT_GE(listener, 0);
        return std::async(std::launch::async, [listener, first, this] {
            Seen seen;
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 60'000) <= 0) return ::close(listener), seen;
            const int fd = ::accept(listener, nullptr, nullptr);
            ::close(listener);
            seen.before_hello = read_line_until(fd, seen.request, Clock::now() + first);
            const std::string hello = stand_in_hello(home_.config_path().string(), fingerprint_);
            ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
            if (seen.before_hello || read_line_until(fd, seen.request, Clock::now() + std::chrono::seconds(60))) {
                const std::string answer = "{\"out\":\"aGkK\"}\n{\"exit\":0}\n";
                ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
            char buf[4096];
            pollfd q{fd, POLLIN, 0};  // until the command hangs up
            while (::poll(&q, 1, 30'000) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0) {
            }
            ::close(fd);
            return seen;
        });
    }

    TempHome home_;
    DemoTws tws_{home_};
    WarmSession session_{home_};
    std::string socket_;
    std::string fingerprint_;
};

TEST_F(WarmExchange, ACommandThatOnlyReadsIsSentWithTheConnectOneThatTradesAfterTheHello) {
    struct Case {
        std::vector<std::string> args;
        bool early;
    };
    for (const Case& c : std::vector<Case>{
             {{"status"}, true},
             {{"positions", "--json"}, true},
             {{"orders"}, true},
             {{"accounts"}, true},
             {{"quote", "AAPL"}, true},
             {{"lookup", "AAPL"}, true},
             {{"locate", "destinations"}, true},
             {{"buy", "AAPL", "1", "--yes"}, false},
             {{"sell", "AAPL", "1", "--dry-run"}, false},
             {{"close", "AAPL", "--yes"}, false},
             {{"cancel", "42", "--yes"}, false},
             {{"locate", "request", "GME", "100"}, false},
         }) {
        const std::string name = ::testing::PrintToString(c.args);
        // A command that reads is waited for as long as a loaded machine may take to start it; for one that
        // trades, nothing may come at all, and the hello follows after a moment.
        auto seen = stand_in(c.early ? std::chrono::milliseconds(60'000) : std::chrono::milliseconds(500));
        RunResult r = session_.run(c.args);
        Seen s = seen.get();
        EXPECT_EQ(s.before_hello, c.early) << name;
        EXPECT_THAT(s.request, HasSubstr("\"argv\":" + nlohmann::json(c.args).dump())) << name;
        EXPECT_EQ(r.status, 0) << name << "\n" << r.err;
        EXPECT_EQ(r.out, "hi\n") << name;
        EXPECT_THAT(r.err, Not(HasSubstr("Connecting to"))) << name;
    }
}

// A session whose file has changed since it started: commands run by themselves, each saying so, and the
// session (refusing what it is sent, from a command or a raw client) stays until `session stop`.
TEST(WarmExchangeConfig, ASessionOfAnEarlierFileRefusesAndStaysUntilStopped) {
    TempHome home;
    ts::TwsSimulator tws(ts::source_path("sim/tws/demo.json"));
    home.write_config(ibkr_config(tws.address(), ""));
    WarmSession session(home);
    ASSERT_EQ(session.start().status, 0);
    const std::string config = home.config_path().string();
    home.write_config(ibkr_config(tws.address(), "[account]\nid = \"DU1234567\"\n"));  // an account is named now

    const std::string stale = "The session for " + config + " was started with other settings; running without "
                              "it (`session stop` ends it)\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"positions"}, std::vector<std::string>{"status"}}) {
        RunResult r = session.run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_THAT(r.err, HasSubstr(stale));
        EXPECT_THAT(r.err, HasSubstr("Connecting to"));
        EXPECT_EQ(r.out, session.run({"--no-session", args.front()}).out);
    }

    // Asked anyway (its own fingerprint is not the file's any more): refused, and it serves on.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", session.socket().c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string request = "{\"v\":3,\"op\":\"run\",\"config\":\"" + config +
                                "\",\"broker\":\"ibkr\",\"fingerprint\":\"0000000000000000\",\"argv\":[\"status\"]}\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    read_until(fd, got, std::string(1, '\0'), Clock::now() + std::chrono::seconds(30));  // to the session's close
    ::close(fd);
    EXPECT_THAT(got, HasSubstr("{\"error\":\"this session was started with other settings of its file\"}\n"));
    ASSERT_TRUE(session.alive());
    EXPECT_EQ(session.run({"session", "status"}).status, 0);

    RunResult stop = session.run({"session", "stop"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(stop.err, "Session stopped\n");
    EXPECT_FALSE(session.alive());
}

}  // namespace
}  // namespace kestrix::e2e
