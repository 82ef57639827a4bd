// watch of the real binary with `--broker ibkr` against the simulated TWS with a moving market (seeded, so
// what the program prints is compared with the market computed on its own): quotes from tick messages,
// the book from row operations, the tape from tick-by-tick prints, the cancels at the end, refusals,
// delayed data, and the warm session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "tests/e2e_warm/warm_support.hpp"
#include "tests/e2e_watch/watch_support.hpp"

namespace kestrix::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// AAPL of sim/tws/demo.json.
const MarketStart kAapl{"AAPL", 189.41, 189.45, 189.43};

class WatchIbkr : public ::testing::Test {
protected:
    RunResult run(const std::vector<std::string>& args) {
        RunResult r = home_.run(args, {}, std::chrono::seconds(120));
        EXPECT_FALSE(r.timed_out);
        return r;
    }
    // Waits until `count` messages of that name were recorded.
    std::size_t await(const std::string& name, std::size_t count) const {
        for (int i = 0; i < 300 && tws_.received(name).size() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return tws_.received(name).size();
    }
    TempHome home_;
    DemoTws tws_{home_, {"--market", "7:40"}};
};

// A book side's rows as a line shows them, cut to the market's levels (the row an insert pushes out is
// deleted by the next operation), with the market makers named as the model names them (TWS names
// NSDQ's rows by the exchange, NASDAQ).
json rows_of(const json& levels, std::size_t keep) {
    json rows = side_rows(levels);
    while (rows.size() > keep) rows.erase(rows.size() - 1);
    for (json& row : rows)
        if (row[2] == "NASDAQ") row[2] = "NSDQ";
    return rows;
}

TEST_F(WatchIbkr, QuotesBookAndPrintsAreTheMarketsInOrderAndCancelledAtTheEnd) {
    auto r = run({"watch", "aapl", "--depth", "--trades", "--json", "--count", "80"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = json_lines(r.out);
    ASSERT_EQ(lines.size(), 80u);
    const auto states = expected_market(kAapl, 4000);

    // Each tick changes one field: the bids and the asks printed follow the market's, each in order.
    auto quotes = of_type(lines, "quote");
    ASSERT_FALSE(quotes.empty());
    for (const char* field : {"bid", "ask"}) {
        std::vector<json> seen;
        for (const json& q : quotes)
            if (q.contains(field)) seen.push_back(q[field]);
        EXPECT_EQ(ordered_subsequence(seen, states, [&](const json& v, const json& s) { return v == s[field]; }),
                  std::nullopt)
            << field;
    }
    // Row operations apply one by one: a side shows the market's rows, or the rows of a move half done
    // (the best row gone and its replacement at the far end still to come).
    auto books = of_type(lines, "depth");
    ASSERT_FALSE(books.empty());
    for (const char* side : {"bids", "asks"}) {
        std::vector<json> seen;
        for (const json& b : books) seen.push_back(rows_of(b[side], kAapl.levels));
        EXPECT_EQ(ordered_subsequence(seen, states,
                                      [&](const json& rows, const json& s) {
                                          const json& all = s[side];
                                          if (rows == all) return true;
                                          return rows.size() + 1 == all.size() &&
                                                 std::equal(rows.begin(), rows.end(), all.begin());
                                      }),
                  std::nullopt)
            << side;
    }
    auto prints = of_type(lines, "trade");
    ASSERT_FALSE(prints.empty());
    std::vector<json> made;
    for (const json& s : states)
        if (!s["trade"].is_null()) made.push_back(json::array({s["trade"][0], s["trade"][1]}));
    std::vector<json> printed;
    for (const json& p : prints) printed.push_back(json::array({p["price"], p["size"]}));
    auto first = std::search(made.begin(), made.end(), printed.begin(), printed.end());
    EXPECT_NE(first, made.end()) << "the prints are not the market's, one after another";

    // Everything subscribed is cancelled at the end.
    EXPECT_GE(await("cancelMktData", 1), 1u);
    EXPECT_GE(await("cancelMktDepth", 1), 1u);
    EXPECT_GE(await("cancelTickByTickData", 1), 1u);
}

TEST_F(WatchIbkr, RefusedSubscriptionsAreAClearLineAndExitOne) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    for (const Case& c : std::vector<Case>{
             {{"watch", "ZZZZ", "--count", "1"}, "Watch failed: Unknown symbol ZZZZ\n"},
             {{"watch", "TSLA", "--depth", "--count", "100000"},
              "Watch failed: No market depth subscription for TSLA on Interactive Brokers"}}) {
        auto r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.args[1];
        EXPECT_THAT(r.err, HasSubstr(c.line));
    }
}

TEST_F(WatchIbkr, DelayedDataIsMarked) {
    auto r = run({"watch", "tsla", "--json", "--count", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("showing delayed data"));
    auto quotes = of_type(json_lines(r.out), "quote");
    ASSERT_EQ(quotes.size(), 3u) << r.out;
    for (const json& q : quotes) EXPECT_EQ(q.value("delayed", false), true) << q.dump();

    auto text = run({"watch", "TSLA", "--count", "1"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_THAT(text.out, HasSubstr(" delayed\n"));
}

// The main thread of the process is in a write(2) that does not return (its reader takes nothing).
bool blocked_in_write(pid_t pid) {
    std::string call = testsupport::read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                                              "/syscall");
    return call.rfind("1 0x1 ", 0) == 0;  // write(2) on standard output
}

TEST_F(WatchIbkr, ASignalEndsItEvenWhileTheReaderTakesNothing) {
    StreamingRun watch({"watch", "AAPL", "--depth", "--trades", "--json"}, home_.env());
    ASSERT_TRUE(watch.line().has_value());
    // Nothing more is read: the pipe fills and the program waits on its write.
    bool blocked = false;
    for (int i = 0; i < 1200 && !(blocked = blocked_in_write(watch.pid())); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(blocked);
    EXPECT_EQ(watch.end_with(SIGTERM), 0);
    EXPECT_GE(await("cancelMktData", 1), 1u);
    EXPECT_GE(await("cancelMktDepth", 1), 1u);
    EXPECT_GE(await("cancelTickByTickData", 1), 1u);
}

TEST_F(WatchIbkr, ThroughAWarmSessionEndingItCancels) {
    WarmSession session(home_);
    ASSERT_EQ(session.start().status, 0);
    auto r = session.run({"watch", "AAPL", "--json", "--count", "5"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("Connecting to")));
    EXPECT_EQ(of_type(json_lines(r.out), "quote").size(), 5u);
    EXPECT_GE(await("cancelMktData", 1), 1u);

    Env env = home_.env();
    env.set["XDG_RUNTIME_DIR"] = session.runtime_dir().string();
    StreamingRun watch({"watch", "AAPL", "--depth", "--trades", "--json"}, env);
    ASSERT_TRUE(watch.line().has_value());
    EXPECT_EQ(watch.end_with(SIGINT), 0);
    EXPECT_GE(await("cancelMktDepth", 1), 1u);
    EXPECT_GE(await("cancelTickByTickData", 1), 1u);
    EXPECT_GE(await("cancelMktData", 2), 2u);
}

}  // namespace
}  // namespace kestrix::e2e
