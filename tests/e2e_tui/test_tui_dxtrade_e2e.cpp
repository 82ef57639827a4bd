// The real terminal under a private tmux server against the simulated DXtrade platform with a moving
// market, credentials in a real private keyring (runs inside tests/with-keyring). What was sent is read
// from the platform's own record of the requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/e2e_tui/tmux_session.hpp"
#include "tests/support/dxtrade_e2e.hpp"

namespace kestrix::e2e {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

const std::string order_path = "/api/orders/single";

class TuiDxtradeE2e : public DxTradeE2e {
protected:
    void SetUp() override {
        if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed (scripts/setup installs it)";
        DxTradeE2e::SetUp();
        store_demo_credentials();
        std::ifstream in(testsupport::source_path("sim/dxtrade/scenarios/demo.json"));
        json scenario = json::parse(in);
        scenario["market"] = {{"seed", 7}, {"rate", 20}};
        start_sim(scenario);
        // A key pressed twice within moments (once while SAFE, once armed) is two presses here.
        write_config("[account]\nid = \"D4821007\"\n\n[tui]\ndebounce_ms = 1\n");
        // A runtime directory of the test's own: the sessions' sockets of other tests never meet these.
        runtime_ = home_ / "run";
        std::filesystem::create_directories(runtime_);
        ::chmod(runtime_.c_str(), 0700);
    }

    std::unique_ptr<TmuxSession> open() {
        std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", runtime_.string()},
                                                  {"HOME", home_.string()}};
        if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) env["DBUS_SESSION_BUS_ADDRESS"] = bus;
        return std::make_unique<TmuxSession>(
            std::vector<std::string>{cli_binary().string(), "--config", config_.string(), "tui", "AAPL"}, env);
    }

    Env session_env() const { return Env{.set = {{"XDG_RUNTIME_DIR", runtime_.string()}}, .unset = {}}; }

    std::filesystem::path runtime_;
};

TEST_F(TuiDxtradeE2e, SafeUntilArmedThenTheLimitBuyIsTheOneRequestSent) {
    auto t = open();
    ASSERT_TRUE(t->wait_for("SAFE")) << t->screen();
    ASSERT_TRUE(t->wait_for("BUY 1 AAPL LMT")) << t->screen();
    t->type("!");
    t->type(":arm");
    t->key("Enter");
    ASSERT_TRUE(t->wait_for("ARMED")) << t->screen();
    EXPECT_TRUE(requests(order_path).empty()) << "the key pressed while SAFE sent nothing";
    t->type("!");
    auto sent = sim_->await_records(
        [](const json& r) { return r.value("path", "") == order_path; }, 1, std::chrono::seconds(30));
    ASSERT_EQ(requests(order_path).size(), 1u) << t->screen();
    json body = json::parse(requests(order_path)[0]["body"].get<std::string>());
    EXPECT_EQ(body["orderSide"], "BUY");
    EXPECT_EQ(body["quantity"], 1);
    EXPECT_EQ(body["legs"][0]["symbol"], "AAPL");
    EXPECT_EQ(body["timeInForce"], "DAY");
    ASSERT_TRUE(body.contains("limitPrice"));
    // The price sent is the one the message line names (the order the bar previewed at the press).
    const std::string price = fmt::format("LMT {:.2f}", body["limitPrice"].get<double>());
    EXPECT_TRUE(t->wait_for(price)) << price << "\n" << t->screen();
    t->key("C-c");
    EXPECT_EQ(t->wait_exit(), 0) << t->screen();
    EXPECT_FALSE(t->alternate_on());
    EXPECT_EQ(requests(order_path).size(), 1u);
}

TEST_F(TuiDxtradeE2e, EscThenOneAndAPastedBangAtSendNothingWhileArmed) {
    auto t = open();
    ASSERT_TRUE(t->wait_for("BUY 1 AAPL LMT")) << t->screen();
    t->type(":arm");
    t->key("Enter");
    ASSERT_TRUE(t->wait_for("ARMED")) << t->screen();
    // Esc, seen to close the command line before `1` comes: a lone Escape then a plain 1, never Alt+1 (a
    // sell).
    t->type(":");
    ASSERT_TRUE(t->wait_for("\n:")) << t->screen();
    t->key("Escape");
    ASSERT_TRUE(t->wait_until([](const std::string& s) { return s.find("\n:") == std::string::npos; }))
        << t->screen();
    t->type("1");
    // Pasted text is data: `!@` would be two buys as keys.
    t->paste("!@");
    ASSERT_TRUE(t->wait_for("paste")) << t->screen();
    // The barrier: a key that does send; every earlier key was decided before it.
    t->type("!");
    sim_->await_records([](const json& r) { return r.value("path", "") == order_path; }, 1, std::chrono::seconds(30));
    const auto sent = requests(order_path);
    ASSERT_EQ(sent.size(), 1u) << t->screen();
    EXPECT_EQ(json::parse(sent[0]["body"].get<std::string>())["orderSide"], "BUY");
    t->key("C-c");
    EXPECT_EQ(t->wait_exit(), 0);
    EXPECT_EQ(requests(order_path).size(), 1u);
}

TEST_F(TuiDxtradeE2e, AWarmSessionForTheSameFileStopsTheStartBeforeASecondLogin) {
    RunResult started = run({"session", "start"}, session_env());
    ASSERT_EQ(started.status, 0) << started.err;
    const std::size_t logins = requests("/api/auth/login").size();
    auto t = open();
    EXPECT_EQ(t->wait_exit(), 1) << t->screen();
    EXPECT_THAT(t->screen(), HasSubstr("A session is running for"));
    EXPECT_FALSE(t->alternate_on());
    EXPECT_EQ(requests("/api/auth/login").size(), logins) << "no second login";
    RunResult stopped = run({"session", "stop"}, session_env());
    EXPECT_EQ(stopped.status, 0) << stopped.err;
}

}  // namespace
}  // namespace kestrix::e2e
