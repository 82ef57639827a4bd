// watch and events of the real binary against the simulated DXtrade platform with a moving market
// (seeded, so the values the program prints are compared with the market computed on its own), one-shot
// and through a warm session. Runs inside tests/with-keyring.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "tests/e2e_warm/warm_support.hpp"
#include "tests/e2e_watch/watch_support.hpp"
#include "tests/support/dxtrade_e2e.hpp"

namespace kestrix::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const MarketStart kAapl{"AAPL", 189.41, 189.45, 189.43};

json scenario() {
    return json{
        {"username", "demo"},
        {"password", "demo-password"},
        {"accounts", json::array({{{"id", "P1"},
                                   {"accountCode", "PAPER-1"},
                                   {"paperMoney", true},
                                   {"metrics", {{"stockBuyingPower", 50000.0}, {"equity", 60000.0}}},
                                   {"positions", json::array()}}})},
        {"current_account", "P1"},
        {"quotes",
         {{"AAPL", {{"bid", kAapl.bid}, {"ask", kAapl.ask}, {"last", kAapl.last}}},
          {"MSFT", {{"bid", 423.8}, {"ask", 423.88}, {"last", 423.85}}}}},
        // Only AAPL moves, so its n-th step is the market's n-th.
        {"market", {{"seed", kAapl.seed}, {"rate", 40}, {"levels", kAapl.levels}, {"symbols", {"AAPL"}}}},
    };
}

class WatchDxTrade : public DxTradeE2e {
protected:
    void SetUp() override {
        DxTradeE2e::SetUp();
        store_demo_credentials();
        start_sim(scenario());
        write_config("[account]\nid = \"P1\"\n");
    }

    // Waits until each of the three subscriptions of `symbol` was removed once more than `before` times.
    void expect_released(const std::string& symbol, std::size_t before = 0) {
        for (const char* path : {"/api/marketdata", "/api/marketdepth", "/api/timeandsale"}) {
            auto removed = sim_->await_records(
                [&](const json& r) {
                    if (r.value("kind", "") != "http" || r.value("path", "") != path) return false;
                    json body = json::parse(r.value("body", ""), nullptr, false);
                    if (!body.is_object() || !body.contains("symbolsToRemove")) return false;
                    for (const json& item : body["symbolsToRemove"])
                        if (item == symbol || (item.is_object() && item.value("symbol", "") == symbol)) return true;
                    return false;
                },
                before + 1, std::chrono::seconds(30));
            EXPECT_GT(removed.size(), before) << path << ": " << [&] {
                std::string bodies;
                for (const json& r : requests(path)) bodies += r.value("body", "") + "\n";
                return bodies;
            }();
        }
    }

};

// Every printed quote, book and print is a state of the seeded market, in the market's order.
void expect_lines_follow_the_market(const std::vector<json>& lines, const std::vector<json>& states) {
    auto quotes = of_type(lines, "quote");
    auto books = of_type(lines, "depth");
    auto prints = of_type(lines, "trade");
    ASSERT_FALSE(quotes.empty());
    ASSERT_FALSE(books.empty());
    ASSERT_FALSE(prints.empty());
    for (const json& q : quotes) {
        EXPECT_EQ(q.value("symbol", ""), "AAPL");
        EXPECT_FALSE(q.contains("delayed")) << q.dump();
        EXPECT_TRUE(q["bid"].is_number() && q["ask"].is_number() && q["last"].is_number()) << q.dump();
    }
    EXPECT_EQ(ordered_subsequence(quotes, states,
                                  [](const json& q, const json& s) {
                                      return q["bid"] == s["bid"] && q["ask"] == s["ask"] && q["last"] == s["last"];
                                  }),
              std::nullopt);
    EXPECT_EQ(ordered_subsequence(books, states,
                                  [](const json& b, const json& s) {
                                      return side_rows(b["bids"]) == s["bids"] && side_rows(b["asks"]) == s["asks"];
                                  }),
              std::nullopt);
    // The tape keeps every print at this rate: they follow one another as the market made them.
    std::vector<json> made;
    for (const json& s : states)
        if (!s["trade"].is_null()) made.push_back(s["trade"]);
    std::vector<json> printed;
    for (const json& p : prints) printed.push_back(json::array({p["price"], p["size"], p.value("exchange", "")}));
    auto first = std::find(made.begin(), made.end(), printed.front());
    ASSERT_NE(first, made.end()) << printed.front().dump();
    ASSERT_LE(printed.size(), static_cast<std::size_t>(made.end() - first));
    EXPECT_TRUE(std::equal(printed.begin(), printed.end(), first));
}

TEST_F(WatchDxTrade, QuotesBookAndPrintsAreTheMarketsInOrderAndReleasedAtTheEnd) {
    auto r = run({"watch", "aapl", "--depth", "--trades", "--json", "--count", "60"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = json_lines(r.out);
    ASSERT_EQ(lines.size(), 60u) << r.out;
    expect_lines_follow_the_market(lines, expected_market(kAapl, 3000));
    expect_released("AAPL");

    // The text form: one line per update, time, symbol, kind, values.
    auto text = run({"watch", "AAPL", "--count", "2"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_TRUE(std::regex_match(
        text.out, std::regex(R"(([0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} AAPL     quote bid [0-9.]+ ask [0-9.]+ last [0-9.]+( time [0-9:.]+)?\n){2})")))
        << text.out;
}

TEST_F(WatchDxTrade, EndsByDurationOrSignalWithTheSubscriptionsReleased) {
    auto timed = run({"watch", "AAPL", "--depth", "--trades", "--duration", "1.5", "--json"});
    EXPECT_EQ(timed.status, 0) << timed.err;
    EXPECT_FALSE(json_lines(timed.out).empty());

    std::size_t released = 1;
    for (int sig : {SIGINT, SIGTERM}) {
        StreamingRun watch(args({"watch", "AAPL", "--depth", "--trades", "--json"}), {});
        ASSERT_TRUE(watch.line().has_value());
        EXPECT_EQ(watch.end_with(sig), 0) << sig;
        expect_released("AAPL", released++);
    }
}

TEST_F(WatchDxTrade, AClosedPipeEndsItQuietly) {
    auto r = run_program("/bin/sh", {"-c", "\"$0\" \"$@\" | head -1", cli_binary().string(), "--config",
                                     config_.string(), "watch", "AAPL", "--json"},
                         {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(json_lines(r.out).size(), 1u) << r.out;
    EXPECT_THAT(r.err, Not(HasSubstr("Failed")));
    EXPECT_THAT(r.err, Not(HasSubstr("rror")));
}

TEST_F(WatchDxTrade, UsageErrorsConnectNothing) {
    for (auto line : std::vector<std::vector<std::string>>{{"watch"},
                                                           {"watch", "AAPL", "--count", "0"},
                                                           {"watch", "AAPL", "--count", "-3"},
                                                           {"watch", "AAPL", "--duration", "-1"},
                                                           {"watch", "AAPL", "--duration", "0"},
                                                           {"events", "--duration", "-2"},
                                                           {"events", "AAPL"}}) {
        auto r = run(line);
        EXPECT_EQ(r.status, 2) << line.back();
        EXPECT_THAT(r.err, Not(HasSubstr("Connecting to"))) << line.back();
        EXPECT_THAT(r.out, IsEmpty());
    }
}

TEST_F(WatchDxTrade, EventsShowAFillOfAnOrderPlacedBeside) {
    StreamingRun events(args({"events", "--json"}), {});
    // The stream of the events command is open once its WebSocket was upgraded.
    sim_->await_records([](const json& r) { return r.value("path", "") == "/client/connector"; }, 1,
                        std::chrono::seconds(60));
    // A limit under the ask rests until the moving market reaches it; its fill goes to every stream of
    // the account, the other command's included.
    auto buy = run({"buy", "aapl", "10", "--limit", "189.43", "--yes"});
    ASSERT_EQ(buy.status, 0) << buy.err;
    bool filled = false, positioned = false;
    while (!(filled && positioned)) {
        auto line = events.line();
        ASSERT_TRUE(line.has_value());
        json j = json::parse(*line, nullptr, false);
        ASSERT_TRUE(j.is_object()) << *line;
        if (j.value("type", "") == "fill") {
            EXPECT_EQ(j.value("instrument", ""), "AAPL") << *line;
            EXPECT_EQ(j.value("quantity", 0.0), 10.0) << *line;
            filled = true;
        }
        if (j.value("type", "") == "position" && j.value("symbol", "") == "AAPL") {
            EXPECT_EQ(j.value("quantity", 0.0), 10.0) << *line;
            positioned = true;
        }
    }
    EXPECT_EQ(events.end_with(SIGINT), 0);
}

TEST_F(WatchDxTrade, ThroughAWarmSession) {
    WarmSession session(home_, runner());
    ASSERT_EQ(session.start().status, 0);
    auto r = session.run({"watch", "aapl", "--depth", "--trades", "--json", "--count", "40"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("Connecting to")));
    expect_lines_follow_the_market(json_lines(r.out), expected_market(kAapl, 3000));
    expect_released("AAPL");

    // events follows the session's own connection; its lines are whole JSON objects.
    auto events = session.run({"events", "--json", "--duration", "2"});
    EXPECT_EQ(events.status, 0) << events.err;
    EXPECT_THAT(events.err, Not(HasSubstr("Connecting to")));
    json_lines(events.out);

    // Ended by Ctrl+C or by a closed pipe, the session releases what the command subscribed.
    Env env;
    env.set["XDG_RUNTIME_DIR"] = session.runtime_dir().string();
    {
        StreamingRun watch(args({"watch", "AAPL", "--depth", "--trades", "--json"}), env);
        ASSERT_TRUE(watch.line().has_value());
        EXPECT_EQ(watch.end_with(SIGINT), 0);
        expect_released("AAPL", 1);
    }
    auto piped = run_program("/bin/sh", {"-c", "\"$0\" \"$@\" | head -1", cli_binary().string(), "--config",
                                          config_.string(), "watch", "AAPL", "--depth", "--trades", "--json"},
                             env);
    EXPECT_EQ(json_lines(piped.out).size(), 1u) << piped.out;
    EXPECT_THAT(piped.err, IsEmpty());  // served by the session: nothing connected, nothing to say
    expect_released("AAPL", 2);
}

}  // namespace
}  // namespace kestrix::e2e
