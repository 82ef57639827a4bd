// The background session of the real binary against the simulated TWS (demo scenario: paper account
// DU1234567 holding AAPL and MSFT; orders in GME rejected): every served command through the session gives
// the bytes and exit status of the one-shot path, confirmations are asked in the command's terminal,
// concurrent clients, stop, idle exit, a second start, foreign users and hostile requests.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/e2e_warm/warm_support.hpp"
#include "tests/support/simulators.hpp"

namespace kestrix::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
namespace ts = kestrix::testsupport;

// A raw client of the session's socket.
class RawClient {
public:
    explicit RawClient(const std::string& socket) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawClient() { hang_up(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    const std::string& received() const { return received_; }
    void hang_up() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Sends `request`, the session's fingerprint (from its hello, read by then) in place of "@FP@".
    void send(std::string request) {
        for (std::size_t at; (at = request.find("@FP@")) != std::string::npos;) request.replace(at, 4, fingerprint());
        std::size_t sent = 0;
        while (sent < request.size()) {
            ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
    }
    // Reads until the received text holds `until` (empty: to the end); false when it never came.
    bool read_until(const std::string& until = "") {
        char buf[4096];
        while (until.empty() || received_.find(until) == std::string::npos) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 30'000) <= 0) return false;
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return until.empty();
            received_.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    std::string fingerprint() {
        if (received_.find('\n') == std::string::npos) read_until("\n");
        auto hello = nlohmann::json::parse(received_.substr(0, received_.find('\n')), nullptr, false);
        return hello.is_discarded() ? std::string() : hello["hello"].value("fingerprint", "");
    }

private:
    int fd_;
    bool connected_ = false;
    std::string received_;
};

// One exchange with the session's socket: connects, reads the hello, sends `request` and reads to the end.
struct Exchange {
    bool connected = false;
    std::string received;
};
// With `until`: stops reading (and hangs up) once the received text holds it.
Exchange talk(const std::string& socket, const std::string& request, const std::string& until = "") {
    RawClient client(socket);
    if (!client.connected()) return {};
    client.send(request);
    client.read_until(until);
    return {true, client.received()};
}

class WarmIbkr : public ::testing::Test {
protected:
    // Starts the session and checks it is ready.
    void start(const Env& more = {}) {
        RunResult r = session_.start(more);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(session_.pid()) << r.out;
        EXPECT_THAT(r.err, HasSubstr("Connecting to http://127.0.0.1:9 (Ibkr)...\n"));
    }

    std::vector<nlohmann::json> received(const std::string& name) const { return tws_->received(name); }

    // Waits (bounded) until the session's process is gone.
    bool gone_within(std::chrono::seconds limit) const {
        auto end = std::chrono::steady_clock::now() + limit;
        while (session_.alive() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return !session_.alive();
    }

    // Waits (bounded) until the session's process is stopped by a signal (state T in /proc/PID/stat).
    bool stopped_within(std::chrono::seconds limit) const {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (session_.state() == 'T') return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    TempHome home_;
    std::unique_ptr<DemoTws> tws_ = std::make_unique<DemoTws>(home_);
    WarmSession session_{home_};
};

TEST_F(WarmIbkr, ServedCommandsGiveTheOneShotBytes) {
    start();
    std::vector<std::vector<std::string>> commands = {
        {"status"},
        {"status", "--json"},
        {"positions"},
        {"positions", "--json"},
        {"orders"},
        {"orders", "--ids"},
        {"orders", "--json"},
        {"accounts"},
        {"accounts", "--json"},
        {"lookup", "aapl", "MSFT"},
        {"lookup", "AAPL", "--json"},
        {"quote", "aapl", "tsla"},
        {"quote", "MSFT", "NOPE", "--json", "--wait", "2"},
        {"locate", "destinations"},
        {"locate", "request", "GME", "100"},
        {"buy", "aapl", "10", "--limit", "150", "--dry-run"},
        {"sell", "msft", "3", "--dry-run", "--json"},
        {"close", "NVDA", "--yes"},
        {"cancel", "999999", "--yes"},
        {"buy", "AAPL", "1"},  // no terminal, no --yes: refused before anything is sent
    };
    for (const auto& args : commands) {
        std::string name = ::testing::PrintToString(args);
        RunResult warm = session_.run(args);
        std::vector<std::string> one_shot_args = args;
        one_shot_args.insert(one_shot_args.begin(), "--no-session");
        RunResult cold = session_.run(one_shot_args);
        if (args == std::vector<std::string>{"status", "--json"}) {
            // The day's P&L streams in about a second after the connect: the session has it, a one-shot
            // connect does not wait for it. Everything else is the same.
            auto warm_doc = nlohmann::json::parse(warm.out), cold_doc = nlohmann::json::parse(cold.out);
            EXPECT_EQ(warm_doc["metrics"].erase("dayNetPl"), 1u);
            cold_doc["metrics"].erase("dayNetPl");
            EXPECT_EQ(warm_doc, cold_doc);
        } else {
            EXPECT_EQ(warm.out, cold.out) << name;
        }
        EXPECT_EQ(warm.status, cold.status) << name << "\n" << warm.err;
        EXPECT_THAT(warm.err, Not(HasSubstr("Connecting to"))) << name;
        EXPECT_THAT(cold.err, HasSubstr("Connecting to")) << name;
    }
    // The refused orders went nowhere; dry runs went out as what-if orders only.
    for (const auto& placed : received("placeOrder")) EXPECT_EQ(placed["whatIf"], "1");

    RunResult status = session_.run({"session", "status", "--json"});
    ASSERT_EQ(status.status, 0) << status.err;
    auto doc = nlohmann::json::parse(status.out);
    EXPECT_EQ(doc["broker"], "ibkr");
    EXPECT_EQ(doc["account"], "DU1234567");
    EXPECT_EQ(doc["live"], true);
    EXPECT_EQ(doc["reconnects"], 0);
    EXPECT_EQ(doc["clientsServed"], commands.size());
    EXPECT_EQ(doc["pid"], *session_.pid());
    RunResult text = session_.run({"session", "status"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_THAT(text.out, HasSubstr("Account:         DU1234567\nState:           live\n"));
    EXPECT_THAT(text.out, HasSubstr("Clients served:  " + std::to_string(commands.size()) + "\n"));
}

TEST_F(WarmIbkr, TheCommandsTerminalAnswersTheConfirmation) {
    start();
    auto env = home_.env({.set = {{"XDG_RUNTIME_DIR", session_.runtime_dir().string()}}, .unset = {}});
    auto through_pty = [&](const std::string& answer, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {ts::source_path("tests/e2e_trade/pty_answer.py"), answer,
                                         cli_binary().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program("/usr/bin/python3", argv, env, std::chrono::seconds(90));
    };
    RunResult declined = through_pty("n", {"buy", "AAPL", "3"});
    EXPECT_EQ(declined.status, 2) << declined.out;
    EXPECT_THAT(declined.out, HasSubstr("Order:   BUY 3 AAPL MARKET DAY\r\nAccount: DU1234567 (Paper)\r\n"
                                        "Send this order? [y/N] n\r\nNothing sent.\r\n"));
    EXPECT_THAT(declined.out, Not(HasSubstr("Connecting to")));
    EXPECT_TRUE(received("placeOrder").empty());

    RunResult confirmed = through_pty("y", {"buy", "AAPL", "3"});
    EXPECT_EQ(confirmed.status, 0) << confirmed.out;
    EXPECT_THAT(confirmed.out, HasSubstr("Order:   BUY 3 AAPL MARKET DAY\r\nAccount: DU1234567 (Paper)\r\n"
                                         "Send this order? [y/N] y\r\n"));
    EXPECT_THAT(confirmed.out, MatchesRegex("(.|\r|\n)*Order [0-9]+ FILLED 3 @ 100\r\n"));
    EXPECT_THAT(confirmed.out, Not(HasSubstr("Connecting to")));
    ASSERT_EQ(received("placeOrder").size(), 1u);  // sent once, never again

    // A client that goes away at the question declines: nothing is sent, and the session keeps serving.
    Exchange hung_up = talk(session_.socket(),
                            "{\"v\":3,\"op\":\"run\",\"config\":\"" + home_.config_path().string() +
                                "\",\"broker\":\"ibkr\",\"fingerprint\":\"@FP@\",\"argv\":[\"buy\",\"AAPL\",\"4\"],"
                                "\"stdin_tty\":true}\n",
                            "{\"prompt\":\"Send this order? [y/N] \"}\n");
    EXPECT_THAT(hung_up.received, HasSubstr("\"prompt\""));
    RunResult after = session_.run({"orders", "--json"});  // served after the abandoned command has ended
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(received("placeOrder").size(), 1u);
    EXPECT_EQ(session_.run({"status"}).status, 0);
}

TEST_F(WarmIbkr, TwentyClientsAtOnce) {
    start();
    RunResult one_shot = session_.run({"--no-session", "positions"});
    ASSERT_EQ(one_shot.status, 0) << one_shot.err;
    std::vector<std::future<RunResult>> clients;
    for (int i = 0; i < 20; ++i)
        clients.push_back(std::async(std::launch::async, [&] { return session_.run({"positions"}); }));
    for (auto& client : clients) {
        RunResult r = client.get();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, one_shot.out);
        EXPECT_EQ(r.err, "");
    }
    auto doc = nlohmann::json::parse(session_.run({"session", "status", "--json"}).out);
    EXPECT_EQ(doc["clientsServed"], 20);
}

TEST_F(WarmIbkr, OneSessionPerConfigurationAndStop) {
    start();
    RunResult second = session_.run({"session", "start"});
    EXPECT_EQ(second.status, 1);
    EXPECT_THAT(second.err, HasSubstr("A session is already running for " + home_.config_path().string() +
                                      " (ibkr) on " + session_.socket() + "\n"));
    EXPECT_THAT(second.err, Not(HasSubstr("Connecting to")));
    // The other broker type of the same file is another session.
    EXPECT_EQ(session_.run({"--broker", "dxtrade", "session", "status"}).status, 1);

    RunResult stop = session_.run({"session", "stop"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_FALSE(session_.alive());  // stop returns once the session is gone
    EXPECT_FALSE(std::filesystem::exists(session_.socket()));
    RunResult after = session_.run({"status"});
    EXPECT_EQ(after.status, 0);
    EXPECT_THAT(after.err, HasSubstr("Connecting to"));
    RunResult none = session_.run({"session", "status"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "No session running for " + home_.config_path().string() + " (ibkr)\n");
}

TEST_F(WarmIbkr, ForegroundSessionStaysAttachedUntilStopped) {
    auto env = home_.env({.set = {{"XDG_RUNTIME_DIR", session_.runtime_dir().string()}}, .unset = {}});
    ts::EnvVars vars(env.set.begin(), env.set.end());
    ts::ChildProcess foreground({cli_binary().string(), "session", "start", "--foreground"}, vars);
    auto line = foreground.read_line(std::chrono::seconds(60));
    ASSERT_TRUE(line);
    EXPECT_THAT(*line, MatchesRegex("Session listening on .*/run/kestrix/session-[0-9a-f]{16}\\.sock \\(pid " +
                                    std::to_string(foreground.pid()) + "\\)"));
    RunResult warm = session_.run({"status"});
    EXPECT_EQ(warm.status, 0) << warm.err;
    EXPECT_THAT(warm.err, Not(HasSubstr("Connecting to")));
    RunResult stop = session_.run({"session", "stop"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    int wstatus = foreground.wait();
    EXPECT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
}

TEST_F(WarmIbkr, StartFailures) {
    // Nothing listens at the gateway: the connect's error, exit 1, and no session left behind.
    ts::ReservedPort closed;
    std::filesystem::path refused_config = home_.write_file(
        "refused.toml", "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"http://127.0.0.1:9\"\n"
                        "gateway_address = \"" + closed.address() + "\"\n");
    RunResult r = session_.run({"--config", refused_config.string(), "session", "start"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("Connecting to http://127.0.0.1:9 (Ibkr)...\n"));
    EXPECT_THAT(r.err, HasSubstr("Connection failed: "));
    EXPECT_EQ(session_.run({"--config", refused_config.string(), "session", "status"}).status, 1);

    // A socket directory others may enter is refused before anything is connected.
    std::filesystem::create_directories(session_.socket_dir());
    ASSERT_EQ(::chmod(session_.socket_dir().c_str(), 0755), 0);
    RunResult open_dir = session_.run({"session", "start"});
    EXPECT_EQ(open_dir.status, 1);
    EXPECT_EQ(open_dir.err, "Cannot start a session: " + session_.socket_dir().string() +
                                " is open to other users (mode 755)\n");
    // Commands do not use such a directory either: they connect by themselves.
    RunResult cold = session_.run({"status"});
    EXPECT_EQ(cold.status, 0);
    EXPECT_THAT(cold.err, HasSubstr("Connecting to"));
}

TEST_F(WarmIbkr, ASessionThatLostTWSSaysSoInsteadOfAnswering) {
    start();
    tws_.reset();  // TWS goes away and does not come back
    RunResult r = session_.run({"positions"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, MatchesRegex("Session reconnecting since [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}; try again or "
                                    "use --no-session\n"));
    auto doc = nlohmann::json::parse(session_.run({"session", "status", "--json"}).out);
    EXPECT_EQ(doc["live"], false);
    EXPECT_TRUE(doc["reconnectingSince"].is_number_integer());
    RunResult text = session_.run({"session", "status"});
    EXPECT_THAT(text.out, HasSubstr("State:           reconnecting since "));
}

// TWS restarted under a running session: the session connects again by itself and serves the fresh picture
// (the same bytes as a command connecting alone), and the order it sent before is not sent again.
TEST(WarmIbkrRestart, ARestartedTwsIsReconnectedWithAFreshPictureAndNothingSentAgain) {
    TempHome home;
    ts::TwsSimulator tws(ts::source_path("sim/tws/demo.json"));
    home.write_config(ibkr_config(tws.address(), "[account]\nid = \"DU1234567\"\nallow_live = false\n"));
    WarmSession session(home);
    RunResult started = session.start();
    ASSERT_EQ(started.status, 0) << started.err;

    // A limit far below the market: the order rests, and the session's picture shows it.
    RunResult bought = session.run({"buy", "AAPL", "2", "--limit", "1", "--yes"});
    ASSERT_EQ(bought.status, 0) << bought.err;
    ASSERT_EQ(tws.records("placeOrder").size(), 1u);
    RunResult resting = session.run({"orders"});
    EXPECT_EQ(resting.out, session.run({"--no-session", "orders"}).out);
    EXPECT_THAT(resting.out, HasSubstr("AAPL          BUY    LIMIT      2.0       1.00    WORKING\n"));

    tws.stop();
    tws.start();
    // Bounded wait for the reconnect (backoff starts at 1 s).
    nlohmann::json doc;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
        RunResult st = session.run({"session", "status", "--json"});
        if (st.status == 0) doc = nlohmann::json::parse(st.out);
        if (doc.value("live", false) && doc.value("reconnects", 0) >= 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(doc.value("reconnects", 0), 1) << doc.dump();
    ASSERT_TRUE(doc.value("live", false)) << doc.dump();

    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"positions"}, std::vector<std::string>{"orders"}}) {
        std::vector<std::string> alone = command;
        alone.insert(alone.begin(), "--no-session");
        RunResult warm = session.run(command);
        RunResult cold = session.run(alone);
        EXPECT_EQ(warm.status, 0) << warm.err;
        EXPECT_EQ(cold.status, 0) << cold.err;
        EXPECT_EQ(warm.out, cold.out) << command.front();
    }
    EXPECT_EQ(tws.records("placeOrder").size(), 1u);  // the reconnect sent nothing again
}

TEST_F(WarmIbkr, IdleSessionEndsByItself) {
    start({.set = {{"KESTRIX_SESSION_IDLE_MS", "500"}}, .unset = {}});
    EXPECT_EQ(session_.run({"status"}).status, 0);
    EXPECT_TRUE(gone_within(std::chrono::seconds(60)));
    EXPECT_FALSE(std::filesystem::exists(session_.socket()));
}

TEST_F(WarmIbkr, AStaleSocketIsReplaced) {
    start();
    std::string socket = session_.socket();
    ::kill(*session_.pid(), SIGKILL);  // leaves its socket behind
    ASSERT_TRUE(gone_within(std::chrono::seconds(30)));
    ASSERT_TRUE(std::filesystem::exists(socket));
    RunResult cold = session_.run({"status"});  // nobody answers there: the one-shot path, silently
    EXPECT_EQ(cold.status, 0) << cold.err;
    EXPECT_THAT(cold.err, HasSubstr("Connecting to"));
    start();
    EXPECT_EQ(session_.socket(), socket);
    RunResult warm = session_.run({"status"});
    EXPECT_EQ(warm.out, cold.out);
    EXPECT_THAT(warm.err, Not(HasSubstr("Connecting to")));
}

TEST_F(WarmIbkr, HostileRequestsGetAnErrorAndTheSessionServesOn) {
    start();
    struct Case {
        std::string request;
        std::string error;
    };
    std::vector<Case> cases = {
        {"not json\n", "request is not JSON"},
        {"{\"v\":2,\"op\":\"status\"}\n", "unsupported protocol version (this session speaks version 3)"},
        {"{\"op\":\"status\"}\n", "request without a version"},
        {"{\"v\":3,\"op\":\"run\",\"argv\":[\"status\"]}\n",
         "malformed request: a run needs config, broker, fingerprint and argv"},
        {"{\"v\":3,\"op\":\"run\",\"config\":\"/elsewhere.toml\",\"broker\":\"ibkr\",\"fingerprint\":\"@FP@\","
         "\"argv\":[\"status\"]}\n",
         "this session serves " + home_.config_path().string() + " (ibkr)"},
        {"{\"v\":3,\"op\":\"run\",\"config\":\"" + home_.config_path().string() +
             "\",\"broker\":\"ibkr\",\"fingerprint\":\"@FP@\",\"argv\":[\"session\",\"stop\"]}\n",
         "not a command a session serves"},
        {"{\"v\":3,\"op\":\"run\",\"config\":\"" + home_.config_path().string() +
             "\",\"broker\":\"ibkr\",\"fingerprint\":\"@FP@\",\"argv\":[\"order-history\",\"-a\",\"DU7654321\"]}\n",
         "order-history and probe-history run without a session"},
        {std::string(70 * 1024, 'x'), "request too long"},
    };
    for (const Case& c : cases) {
        Exchange ex = talk(session_.socket(), c.request);
        ASSERT_TRUE(ex.connected);
        std::size_t hello_end = ex.received.find('\n');
        ASSERT_NE(hello_end, std::string::npos) << ex.received;
        EXPECT_THAT(ex.received.substr(0, hello_end), HasSubstr("\"hello\":"));
        EXPECT_EQ(ex.received.substr(hello_end + 1), nlohmann::json({{"error", c.error}}).dump() + "\n")
            << c.request.substr(0, 80);
    }
    RunResult still = session_.run({"status"});
    EXPECT_EQ(still.status, 0) << still.err;
    EXPECT_THAT(still.err, Not(HasSubstr("Connecting to")));
    EXPECT_TRUE(session_.alive());
}

// A session working on a command says so while it runs, from the command's own thread (at most one per
// connection: no second one for the keepalive); a command gives up on a session that stays silent, and
// waits as long as it keeps saying it is there.
TEST_F(WarmIbkr, ARunningCommandIsKeptAliveAndASilentSessionIsGivenUp) {
    start({.set = {{"KESTRIX_SESSION_KEEPALIVE_MS", "50"}}, .unset = {}});
    auto threads = [&] {
        auto tasks = std::filesystem::directory_iterator("/proc/" + std::to_string(*session_.pid()) + "/task");
        return std::distance(tasks, std::filesystem::directory_iterator());
    };
    const auto idle_threads = threads();
    RawClient waiting(session_.socket());
    const std::string fingerprint = waiting.fingerprint();
    waiting.send("{\"v\":3,\"op\":\"run\",\"config\":\"" + home_.config_path().string() +
                 "\",\"broker\":\"ibkr\",\"fingerprint\":\"@FP@\",\"argv\":[\"buy\",\"AAPL\",\"4\"],"
                 "\"stdin_tty\":true}\n");
    waiting.read_until("{\"alive\":null}\n");
    EXPECT_LE(threads(), idle_threads + 1);  // at its question, keeping its client's connection alive
    waiting.hang_up();
    EXPECT_THAT(waiting.received(), HasSubstr("{\"prompt\":\"Send this order? [y/N] \"}\n{\"alive\":null}\n"));
    EXPECT_TRUE(received("placeOrder").empty());  // hung up at the question: declined
    const std::string socket = session_.socket();
    ASSERT_EQ(session_.run({"session", "stop"}).status, 0);

    // A stand-in for the session at its socket: says hello, takes the request, then plays `answers` (a
    // line, or "" for a pause of 100 ms) and waits for the command to hang up.
    auto stand_in = [&](std::vector<std::string> answers) {
        const int listener = listen_at(socket);
        EXPECT_GE(listener, 0);
        return std::async(std::launch::async, [listener, answers = std::move(answers), fingerprint, this] {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 30'000) <= 0) return ::close(listener), false;
            int fd = ::accept(listener, nullptr, nullptr);
            ::close(listener);
            const std::string hello = stand_in_hello(home_.config_path().string(), fingerprint);
            ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
            char buf[4096];
            std::string request;
            while (request.find('\n') == std::string::npos) {
                pollfd q{fd, POLLIN, 0};
                ssize_t n = ::poll(&q, 1, 30'000) > 0 ? ::recv(fd, buf, sizeof buf, 0) : 0;
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            for (const std::string& line : answers) {
                if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                else ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
            }
            pollfd q{fd, POLLIN, 0};  // until the command hangs up
            while (::poll(&q, 1, 30'000) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0) {
            }
            ::close(fd);
            return request.find("\"positions\"") != std::string::npos;
        });
    };
    const Env quick = {.set = {{"KESTRIX_SESSION_SILENCE_MS", "300"}}, .unset = {}};

    auto silent = stand_in({});
    RunResult given_up = session_.run({"positions"}, quick);
    EXPECT_EQ(given_up.status, 1);
    EXPECT_EQ(given_up.out, "");
    EXPECT_EQ(given_up.err, "The session stopped answering (0.3 s without a word); what the command did is not "
                            "known: check with --no-session\n");
    EXPECT_TRUE(silent.get());

    std::vector<std::string> kept_alive;
    for (int i = 0; i < 8; ++i) kept_alive.insert(kept_alive.end(), {"", "{\"alive\":null}\n"});
    kept_alive.insert(kept_alive.end(), {"{\"out\":\"aGkK\"}\n", "{\"exit\":0}\n"});
    auto alive = stand_in(kept_alive);
    RunResult waited = session_.run({"positions"}, quick);  // 0.8 s in all, never 0.3 s silent
    EXPECT_EQ(waited.status, 0) << waited.err;
    EXPECT_EQ(waited.out, "hi\n");
    EXPECT_TRUE(alive.get());
    ::unlink(socket.c_str());
}

// A command busy with the broker rather than at a question (here waiting for the answer to an order TWS took
// and never answered) hears from the session every keepalive too, until it reports that no answer came.
TEST_F(WarmIbkr, ACommandWaitingForTheBrokerIsKeptAlive) {
    std::ifstream demo(ts::source_path("sim/tws/demo.json"));
    nlohmann::json scenario = nlohmann::json::parse(demo);
    scenario["place_order"]["mode"] = "silent";
    const std::filesystem::path silent = home_.write_file("silent.json", scenario.dump());
    tws_ = std::make_unique<DemoTws>(home_, std::vector<std::string>{"--scenario", silent.string()});
    start({.set = {{"KESTRIX_SESSION_KEEPALIVE_MS", "50"}}, .unset = {}});
    RawClient client(session_.socket());
    client.send("{\"v\":3,\"op\":\"run\",\"config\":\"" + home_.config_path().string() +
                "\",\"broker\":\"ibkr\",\"fingerprint\":\"@FP@\",\"argv\":[\"buy\",\"AAPL\",\"3\",\"--yes\","
                "\"--wait\",\"2\"]}\n");
    ASSERT_TRUE(client.read_until("{\"exit\":"));
    const std::string& got = client.received();
    const std::string alive = "{\"alive\":null}\n";
    std::size_t lines = 0;
    for (std::size_t at = got.find(alive); at != std::string::npos; at = got.find(alive, at + 1)) ++lines;
    EXPECT_GE(lines, 3u) << got;  // one every 50 ms for the 2 s the command waits, however late each comes
    EXPECT_THAT(got, HasSubstr("{\"exit\":1}\n"));
    EXPECT_EQ(received("placeOrder").size(), 1u);  // taken once, never re-sent
}

// order-history and probe-history run by themselves, never through the session: the session's account
// stays the one it shows, an order goes to that account, and the picture it serves is unchanged.
TEST_F(WarmIbkr, HistoryRunsAloneAndLeavesTheSessionsAccountAndPicture) {
    start();
    RunResult orders_before = session_.run({"orders", "--json"});
    ASSERT_EQ(orders_before.status, 0) << orders_before.err;
    for (const std::vector<std::string>& history :
         {std::vector<std::string>{"order-history", "-a", "DU7654321", "-f", "2026-06-01", "-t", "2026-06-15"},
          std::vector<std::string>{"probe-history"}}) {
        std::string name = ::testing::PrintToString(history);
        RunResult warm = session_.run(history);
        std::vector<std::string> alone = history;
        alone.insert(alone.begin(), "--no-session");
        RunResult cold = session_.run(alone);
        EXPECT_EQ(warm.status, cold.status) << name << "\n" << warm.err;
        EXPECT_EQ(warm.out, cold.out) << name;
        EXPECT_THAT(warm.err, HasSubstr("Connecting to")) << name;
        EXPECT_EQ(session_.run({"orders", "--json"}).out, orders_before.out) << name;
    }
    auto doc = nlohmann::json::parse(session_.run({"session", "status", "--json"}).out);
    EXPECT_EQ(doc["account"], "DU1234567");
    EXPECT_EQ(doc["clientsServed"], 3);  // the `orders`: the history commands were not among them

    RunResult bought = session_.run({"buy", "AAPL", "1", "--yes"});
    EXPECT_EQ(bought.status, 0) << bought.err;
    EXPECT_THAT(bought.err, Not(HasSubstr("Connecting to")));
    std::vector<nlohmann::json> placed = received("placeOrder");
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(placed[0]["account"], "DU1234567");
}

// A session started while the file allowed trading a live account serves no command once the file says
// otherwise: the command runs by itself under the file as it is now, and its guard refuses.
TEST(WarmIbkrConfig, ASessionOfAnEarlierFileServesNothing) {
    TempHome home;
    std::string text = ts::read_file(ts::source_path("sim/tws/demo.json"));
    for (std::size_t at; (at = text.find("DU1234567")) != std::string::npos;) text.replace(at, 9, "U1234567");
    ts::TwsSimulator tws(nlohmann::json::parse(text));
    auto config = [&](bool allow_live) {
        home.write_config(ibkr_config(tws.address(), std::string("[account]\nid = \"U1234567\"\nallow_live = ") +
                                                         (allow_live ? "true" : "false") + "\n"));
    };
    config(true);
    WarmSession session(home);
    ASSERT_EQ(session.start().status, 0);
    RunResult warm = session.run({"positions"});
    EXPECT_THAT(warm.err, Not(HasSubstr("Connecting to")));

    config(false);
    RunResult refused = session.run({"buy", "AAPL", "1", "--yes"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("Connecting to"));
    EXPECT_THAT(refused.err, HasSubstr("live account guard: account U1234567 is not a paper account"));
    EXPECT_TRUE(tws.records("placeOrder").empty());
}

// A "y" the session holds while it is stopped is not acted on once the command has hung up, or has heard
// nothing for long enough to have given up.
TEST_F(WarmIbkr, AConfirmationIsNotActedOnForACommandThatHasGone) {
    start({.set = {{"KESTRIX_SESSION_KEEPALIVE_MS", "50"}}, .unset = {}});
    struct Case {
        std::string name;
        int silence_ms;
        bool hang_up;
        std::chrono::milliseconds stopped;
    };
    for (const Case& c : std::vector<Case>{{"hung up", 30'000, true, std::chrono::milliseconds(0)},
                                           {"given up", 1'000, false, std::chrono::milliseconds(1'500)}}) {
        auto served = [&] {
            auto st = session_.run({"session", "status", "--json"});
            return st.status == 0 ? nlohmann::json::parse(st.out).value("clientsServed", -1) : -1;
        };
        const int served_before = served();
        RawClient client(session_.socket());
        client.send("{\"v\":3,\"op\":\"run\",\"config\":\"" + home_.config_path().string() +
                    "\",\"broker\":\"ibkr\",\"fingerprint\":\"@FP@\",\"argv\":[\"buy\",\"AAPL\",\"3\"],"
                    "\"stdin_tty\":true,\"silence_ms\":" + std::to_string(c.silence_ms) + "}\n");
        ASSERT_TRUE(client.read_until("{\"prompt\":")) << c.name;
        ASSERT_EQ(::kill(*session_.pid(), SIGSTOP), 0);
        ASSERT_TRUE(stopped_within(std::chrono::seconds(30))) << c.name;  // the signal takes effect on its own time
        client.send("{\"answer\":\"y\"}\n");
        if (c.hang_up) client.hang_up();
        std::this_thread::sleep_for(c.stopped);  // past the command's give-up
        ASSERT_EQ(::kill(*session_.pid(), SIGCONT), 0);
        if (!c.hang_up) {
            EXPECT_TRUE(client.read_until()) << c.name;
            EXPECT_THAT(client.received(), HasSubstr("{\"exit\":1}\n")) << c.name;
        }
        // Bounded wait for the command to have ended in the session.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (served() == served_before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(served(), served_before + 1) << c.name;
        EXPECT_TRUE(received("placeOrder").empty()) << c.name;
    }
}

// A client that takes none of its output (a suspended pager) does not keep a stop, a signal or the idle
// time from ending the session.
TEST_F(WarmIbkr, AClientThatStopsReadingDoesNotHoldUpTheEnd) {
    enum class End { Stop, Terminate, Idle };
    for (End how : {End::Stop, End::Terminate, End::Idle}) {
        Env env = {.set = {{"KESTRIX_SESSION_KEEPALIVE_MS", "1"}}, .unset = {}};
        if (how == End::Idle) env.set["KESTRIX_SESSION_IDLE_MS"] = "2000";
        start(env);
        RawClient client(session_.socket());
        client.send("{\"v\":3,\"op\":\"run\",\"config\":\"" + home_.config_path().string() +
                    "\",\"broker\":\"ibkr\",\"fingerprint\":\"@FP@\",\"argv\":[\"buy\",\"AAPL\",\"3\"],"
                    "\"stdin_tty\":true}\n");
        // The keepalive lines fill the connection: wait until no more fit (the queue stops growing).
        int queued = -1, before = -2;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (queued != before && std::chrono::steady_clock::now() < deadline) {
            before = queued;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            ASSERT_EQ(::ioctl(client.fd(), FIONREAD, &queued), 0);
        }
        ASSERT_GT(queued, 0);
        if (how == End::Stop) {
            RunResult stop = home_.run({"session", "stop"},
                                       {.set = {{"XDG_RUNTIME_DIR", session_.runtime_dir().string()}}, .unset = {}},
                                       std::chrono::seconds(30));
            EXPECT_EQ(stop.status, 0) << stop.err;
        } else if (how == End::Terminate) {
            ASSERT_EQ(::kill(*session_.pid(), SIGTERM), 0);
        }
        EXPECT_TRUE(gone_within(std::chrono::seconds(30))) << static_cast<int>(how);
        EXPECT_TRUE(received("placeOrder").empty());
        session_.end();
    }
}

// The detached session lets go of what its caller held open (here a locked file) and makes its socket
// directory private whatever the umask.
TEST_F(WarmIbkr, TheDetachedSessionKeepsNothingOfItsCaller) {
    std::filesystem::path lock = home_.path() / "held.lock";
    RunResult r = run_program(
        "/bin/sh",
        {"-c", "umask 0277; exec 9>\"$0\"; flock 9; exec \"$1\" session start", lock.string(), cli_binary().string()},
        home_.env({.set = {{"XDG_RUNTIME_DIR", session_.runtime_dir().string()}}, .unset = {}}),
        std::chrono::seconds(90));
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(\(pid ([0-9]+)\))"))) << r.out;
    const std::string pid = m[1];
    std::vector<std::string> held;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + pid + "/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && target == lock) held.push_back(entry.path().filename().string());
    }
    EXPECT_TRUE(held.empty()) << "the session holds " << lock << " as fd " << ::testing::PrintToString(held);
    // Nobody else holds the lock either: it can be taken at once.
    EXPECT_EQ(run_program("/usr/bin/flock", {"-n", lock.string(), "true"}, home_.env(), std::chrono::seconds(30)).status, 0);

    struct stat st {};
    ASSERT_EQ(::stat(session_.socket_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    RunResult warm = session_.run({"status"});
    EXPECT_EQ(warm.status, 0) << warm.err;
    EXPECT_THAT(warm.err, Not(HasSubstr("Connecting to")));
    EXPECT_EQ(session_.run({"session", "stop"}).status, 0);
}

// Another user reaching the socket (its directory and socket opened up by mistake) is closed on unanswered.
TEST_F(WarmIbkr, AnotherUserIsClosedOnUnanswered) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    start();
    ASSERT_EQ(::chmod(session_.socket_dir().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(session_.runtime_dir().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(home_.path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(session_.socket().c_str(), 0666), 0);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        Exchange ex = talk(session_.socket(), "{\"v\":3,\"op\":\"status\"}\n");
        std::string word = !ex.connected ? "unreachable" : ex.received.empty() ? "closed" : "answered";
        [[maybe_unused]] ssize_t n = ::write(pipe_fds[1], word.data(), word.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string word;
    char buf[64];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) word.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int wstatus = 0;
    ::waitpid(child, &wstatus, 0);
    EXPECT_EQ(word, "closed");
    // The user's own commands are still served (once the directory is private again).
    ASSERT_EQ(::chmod(session_.socket_dir().c_str(), 0700), 0);
    RunResult own = session_.run({"status"});
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_THAT(own.err, Not(HasSubstr("Connecting to")));
}

// A close through a session goes out for the position as it is now, not as the session first saw it: 300
// AAPL at the start, 100 when the close is asked for. A SELL 300 would leave the account short 200.
TEST_F(WarmIbkr, ACloseIsSizedFromThePositionAsItIsNow) {
    const std::filesystem::path positions = home_.path() / "positions.json";
    auto hold = [&](const char* quantity) {
        nlohmann::json rows = nlohmann::json::array({{{"account", "DU1234567"}, {"conId", 265598}, {"symbol", "AAPL"},
                                                      {"exchange", "NASDAQ"}, {"currency", "USD"},
                                                      {"localSymbol", "AAPL"}, {"tradingClass", "NMS"},
                                                      {"position", quantity}, {"avgCost", 150.25}}});
        home_.write_file("positions.tmp", rows.dump());
        std::filesystem::rename(home_.path() / "positions.tmp", positions);  // whole, as the simulator reads it
    };
    hold("300");
    tws_ = std::make_unique<DemoTws>(home_, std::vector<std::string>{"--positions", positions.string()});
    start();
    RunResult before = session_.run({"positions"});
    ASSERT_EQ(before.status, 0) << before.err;
    ASSERT_THAT(before.out, HasSubstr("300"));

    hold("100");
    RunResult close = session_.run({"close", "AAPL", "--yes"});
    EXPECT_THAT(close.err, Not(HasSubstr("Connecting to")));
    auto placed = received("placeOrder");
    for (const auto& p : placed) EXPECT_NE(p["totalQuantity"], "300") << close.err;
    if (placed.empty()) {
        // The session still showed 300: nothing sent, and why.
        EXPECT_EQ(close.status, 1);
        EXPECT_THAT(close.err, HasSubstr("Not sent: the position in AAPL is now 100, not the 300 shown\n"));
    } else {
        // The session's picture had caught up: the 100 shown is the 100 sent.
        ASSERT_EQ(placed.size(), 1u);
        EXPECT_EQ(close.status, 0) << close.err;
        EXPECT_THAT(close.err, HasSubstr("Close:   SELL 100 AAPL MARKET (all of a position of 100)\n"));
        EXPECT_EQ(placed[0]["action"], "SELL");
        EXPECT_EQ(placed[0]["totalQuantity"], "100");
    }

    // Part of it: the same check, and the quantity shown is the quantity sent.
    hold("40");
    RunResult part = session_.run({"close", "AAPL", "--quantity", "50", "--yes"});
    for (const auto& p : received("placeOrder")) EXPECT_NE(p["totalQuantity"], "50") << part.err;
    EXPECT_EQ(part.status, 1) << part.err;

    // One-shot, the position read at the connect is the one closed.
    RunResult cold = session_.run({"--no-session", "close", "AAPL", "--yes"});
    ASSERT_EQ(cold.status, 0) << cold.err;
    EXPECT_THAT(cold.err, HasSubstr("Close:   SELL 40 AAPL MARKET (all of a position of 40)\n"));
    placed = received("placeOrder");
    ASSERT_FALSE(placed.empty());
    EXPECT_EQ(placed.back()["action"], "SELL");
    EXPECT_EQ(placed.back()["totalQuantity"], "40");
}

}  // namespace
}  // namespace kestrix::e2e
