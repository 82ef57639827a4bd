// The background session of the real binary against the simulated DXtrade platform, credentials in a real
// (private) keyring: one login serves every command with the one-shot path's bytes. Runs inside
// tests/with-keyring; every one-shot run takes the connect's real waits, so the cases are few.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/e2e_warm/warm_support.hpp"
#include "tests/support/dxtrade_e2e.hpp"

namespace kestrix::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class WarmDxtrade : public DxTradeE2e {
protected:
    void SetUp() override {
        DxTradeE2e::SetUp();
        start_sim_on_file("sim/dxtrade/scenarios/test_requests.json");
        write_config("[account]\nid = \"D1001\"\n", kDemoCredentialLines);
        session_ = std::make_unique<WarmSession>(home_, runner());
    }
    void TearDown() override { session_.reset(); }

    std::unique_ptr<WarmSession> session_;
};

std::size_t logins(const testsupport::DxTradeSimulator& sim) { return sim.http_requests("/api/auth/login").size(); }

TEST_F(WarmDxtrade, OneLoginServesEveryCommandWithTheOneShotBytes) {
    RunResult start = session_->start();
    ASSERT_EQ(start.status, 0) << start.err;
    EXPECT_THAT(start.err, HasSubstr("Connecting to http://127.0.0.1:" + std::to_string(sim_->port()) + "/ (Dxtrade)...\n"));
    EXPECT_THAT(start.err, Not(HasSubstr("demo-password")));
    std::size_t logins_after_start = logins(*sim_);
    // With no login recorded, the later equality would hold as 0 == 0 and prove nothing.
    ASSERT_GE(logins_after_start, 1u);

    std::vector<std::vector<std::string>> commands = {
        {"status"}, {"positions", "--json"}, {"orders", "--ids"}, {"accounts"},
        {"lookup", "aapl", "gme", "nothing"}, {"locate", "destinations"}, {"locate", "list", "--json"},
    };
    std::vector<RunResult> warm;
    // All warm runs come before the first cold one, because a cold run connects by itself and
    // would raise the login count.
    for (const auto& args : commands) warm.push_back(session_->run(args));
    // Every command above went through the one login.
    EXPECT_EQ(logins(*sim_), logins_after_start);
    for (std::size_t i = 0; i < commands.size(); ++i) {
        std::vector<std::string> args = commands[i];
        std::string name = ::testing::PrintToString(args);
        // {"positions", "--json"} becomes {"--no-session", "positions", "--json"}; `name` keeps
        // the warm form for failure messages.
        args.insert(args.begin(), "--no-session");
        RunResult cold = session_->run(args);
        EXPECT_EQ(warm[i].out, cold.out) << name;
        EXPECT_EQ(warm[i].status, cold.status) << name << "\n" << warm[i].err;
        EXPECT_THAT(warm[i].err, Not(HasSubstr("Connecting to"))) << name;
    }

    auto status = session_->run({"session", "status", "--json"});
    ASSERT_EQ(status.status, 0) << status.err;
    auto doc = nlohmann::json::parse(status.out);
    EXPECT_EQ(doc["broker"], "dxtrade");
    EXPECT_EQ(doc["account"], "D1001");
    EXPECT_EQ(doc["live"], true);
    // Only the seven warm runs count: neither the `--no-session` runs nor this status query adds
    // to it.
    EXPECT_EQ(doc["clientsServed"], commands.size());

    auto stop = session_->run({"session", "stop"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_FALSE(session_->alive());
}

// order-history runs by itself, never through the session: the session's account stays the one it
// shows, an order goes to that account, and the history's finished orders stay out of its picture.
TEST_F(WarmDxtrade, HistoryOfAnotherAccountLeavesTheSessionsAccountAndPicture) {
    ASSERT_EQ(session_->start().status, 0);
    RunResult orders_before = session_->run({"orders", "--json"});
    ASSERT_EQ(orders_before.status, 0) << orders_before.err;
    for (const std::vector<std::string>& history :
         {std::vector<std::string>{"order-history", "-f", "2024-03-01", "-t", "2024-03-31", "-o", "csv"},
          std::vector<std::string>{"order-history", "-a", "D2002", "-f", "2024-03-01", "-t", "2024-03-31"}}) {
        RunResult warm = session_->run(history);
        std::vector<std::string> alone = history;
        alone.insert(alone.begin(), "--no-session");
        RunResult cold = session_->run(alone);
        EXPECT_EQ(warm.status, 0) << warm.err;
        EXPECT_EQ(warm.out, cold.out);
        EXPECT_THAT(warm.err, HasSubstr("Connecting to"));
        EXPECT_EQ(session_->run({"orders", "--json"}).out, orders_before.out);
    }
    auto doc = nlohmann::json::parse(session_->run({"session", "status", "--json"}).out);
    EXPECT_EQ(doc["account"], "D1001");

    RunResult bought = session_->run({"buy", "AAPL", "1", "--yes", "--wait", "1"});
    EXPECT_THAT(bought.err, Not(HasSubstr("Connecting to")));
    std::vector<nlohmann::json> placed;
    for (const auto& rec : sim_->records())
        if (rec["kind"] == "http" && rec.value("path", "") == "/api/orders/single") placed.push_back(rec);
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(placed[0]["body"].get<std::string>())["accountId"], "D1001");
}

}  // namespace
}  // namespace kestrix::e2e
