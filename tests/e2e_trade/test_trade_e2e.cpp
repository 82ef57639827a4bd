// buy, sell, cancel, close and quote of the real binary against the simulated DXtrade platform,
// credentials in a real (private) keyring. Runs inside tests/with-keyring.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/dxtrade_e2e.hpp"

namespace kestrix::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using nlohmann::json;

// Trades and asks for quotes through the command-line binary against a simulated platform, then
// compares what the user is told with what the platform received. Before each case the fixture
// stores credentials, starts the simulator on the scenario built here and configures P1. Within a
// case the simulator keeps its state from one command to the next, so a fill or a close shows in
// later commands and the request counts add up. The order of the commands in a case therefore
// matters. Expected prices and quantities follow from the scenario's quotes and positions.
json scenario() {
    // The position code is the symbol, a colon and the account, so MSFT gives "MSFT:P1", which the
    // request closing the whole position must carry back. No case checks the cost.
    auto position = [](const char* symbol, double quantity) {
        return json{{"accountId", "P1"},
                    {"positionKey", {{"positionCode", std::string(symbol) + ":P1"}}},
                    {"quantity", quantity},
                    {"cost", 1000.0},
                    {"symbol", symbol}};
    };
    // AAPL and MSFT are held, while NVDA has a quote but no position, so NVDA among the positions
    // proves that a buy went through. Market buys are expected to fill at the ask and market sells
    // at the bid. Orders for GME are rejected with the text given here, and L1 is there for the
    // live account guard.
    return json{
        {"username", "demo"},
        {"password", "demo-password"},
        {"accounts", json::array({
                         {{"id", "P1"},
                          {"accountCode", "PAPER-1"},
                          {"paperMoney", true},
                          {"metrics", {{"stockBuyingPower", 50000.0}, {"equity", 60000.0}}},
                          {"positions", json::array({position("AAPL", 150), position("MSFT", 40)})}},
                         {{"id", "L1"}, {"accountCode", "LIVE-1"}, {"paperMoney", false}},
                     })},
        {"current_account", "P1"},
        {"quotes",
         {{"AAPL", {{"bid", 189.41}, {"ask", 189.45}, {"last", 189.43}}},
          {"MSFT", {{"bid", 423.8}, {"ask", 423.88}, {"last", 423.85}}},
          {"NVDA", {{"bid", 117.02}, {"ask", 117.05}, {"last", 117.04}}}}},
        {"reject_symbols", {{"GME", "Not enough buying power"}}},
    };
}

// Fixture that leaves a running platform and a configuration for P1, so a case can begin with a
// command. A case that needs faults or another account replaces them afterwards.
class TradeE2e : public DxTradeE2e {
protected:
    void SetUp() override {
        // This override replaces the base fixture's setup, which would not run at all without the
        // explicit call.
        DxTradeE2e::SetUp();
        store_demo_credentials();
        start_sim(scenario());
        write_config("[account]\nid = \"P1\"\n");
    }

    // Restarts the platform on the scenario with `extra` merged in (e.g. faults), with a fresh record.
    void restart_with(const json& extra) {
        // update replaces top-level keys whole and does not merge nested objects: an "accounts"
        // key in extra would drop both accounts above. "faults" is not in the scenario, so it is
        // simply added.
        json scen = scenario();
        scen.update(extra);
        start_sim(scen);
        write_config("[account]\nid = \"P1\"\n");
    }

    // Runs the binary on a pseudo-terminal that answers the confirmation question with `answer`.
    RunResult run_on_terminal(const std::string& answer, std::vector<std::string> command) {
        // The script receives the answer first, then the path of the binary, then the arguments
        // that args makes from the command.
        std::vector<std::string> all = {testsupport::source_path("tests/e2e_trade/pty_answer.py"), answer,
                                        cli_binary().string()};
        for (auto& a : args(std::move(command))) all.push_back(std::move(a));
        Env env;
        // Keeps a value set in the developer's shell from reaching the run.
        env.unset.push_back("KESTRIX_DEBUG");
        // The limit turns a question that is never answered into a failed check instead of a test
        // that hangs.
        RunResult r = run_program("/usr/bin/python3", all, env, std::chrono::seconds(90));
        EXPECT_FALSE(r.timed_out);
        return r;
    }
};

// An order and its preview go to different paths, so a case can show that a preview was requested
// and no order was placed.
const std::string order_path = "/api/orders/single";
const std::string precheck_path = "/api/prospectiveMetrics/orders/single";

TEST_F(TradeE2e, BuyThatFillsShowsInPositions) {
    // The symbol is typed in lower case and has to appear as NVDA both in the summary and in the
    // request.
    auto r = run({"buy", "nvda", "10", "--yes"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Order:   BUY 10 NVDA MARKET DAY\nAccount: P1 (Paper)\n"));
    // The platform chooses the order number, hence the pattern. MatchesRegex must match the whole
    // text, so nothing else may be printed around this line. The price is NVDA's ask.
    EXPECT_THAT(r.out, MatchesRegex("Order [0-9]+ FILLED 10 @ 117.05\n"));
    auto sent = requests(order_path);
    ASSERT_EQ(sent.size(), 1u);  // sent once, never retried
    // The record keeps the body as a string, so it has to be parsed a second time.
    json body = json::parse(sent[0]["body"].get<std::string>());
    EXPECT_EQ(body["orderSide"], "BUY");
    // A buy is sent with a positive quantity; the partial close further down sends its sale of 15
    // as -15.
    EXPECT_EQ(body["quantity"], 10);
    EXPECT_EQ(body["accountId"], "P1");
    EXPECT_EQ(body["legs"][0]["symbol"], "NVDA");

    auto positions = run({"positions"});
    ASSERT_EQ(positions.status, 0) << positions.err;
    EXPECT_THAT(positions.out, HasSubstr("NVDA"));

    // The JSON form of a fill, parsed back.
    auto j = run({"sell", "aapl", "5", "--yes", "--json"});
    ASSERT_EQ(j.status, 0) << j.err;
    json doc = json::parse(j.out);
    EXPECT_EQ(doc["side"], "SELL");
    EXPECT_EQ(doc["symbol"], "AAPL");
    // The report gives the amount without a sign and leaves the direction to side, unlike the
    // request.
    EXPECT_EQ(doc["quantity"], 5);
    EXPECT_EQ(doc["type"], "MARKET");
    EXPECT_EQ(doc["timeInForce"], "DAY");
    EXPECT_EQ(doc["account"], "P1");
    EXPECT_EQ(doc["accountType"], "Paper");
    EXPECT_EQ(doc["result"], "FILLED");
    EXPECT_EQ(doc["order"]["status"], "COMPLETED");
    // A market sell fills at the bid, 189.41, not at the ask of 189.45.
    EXPECT_EQ(doc["order"]["averagePrice"], 189.41);
    EXPECT_EQ(doc["order"]["orderChainId"], doc["orderId"]);
    EXPECT_FALSE(doc.contains("limitPrice"));
}

// A limit of 100 is below NVDA's ask of 117.05, so the buy stays WORKING and leaves an order to
// cancel.
TEST_F(TradeE2e, LimitOrderWorksThenIsCancelled) {
    auto r = run({"buy", "NVDA", "5", "--limit", "100", "--tif", "gtc", "--yes", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Order:   BUY 5 NVDA LIMIT limit 100 GTC\n"));
    json doc = json::parse(r.out);
    EXPECT_EQ(doc["result"], "WORKING");
    EXPECT_EQ(doc["limitPrice"], 100);
    // This conversion throws if orderId is a number, so it also checks that the id is reported as
    // text.
    std::string id = doc["orderId"];

    auto orders = run({"orders"});
    EXPECT_THAT(orders.out, HasSubstr("NVDA"));

    auto c = run({"cancel", id, "--yes"});
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.out, "Order " + id + " CANCELED\n");
    auto cancels = requests("/api/orders/cancel");
    ASSERT_EQ(cancels.size(), 1u);
    // The id reported by buy is sent as orderChainId, so the two must agree for a cancel to find
    // its order.
    EXPECT_EQ(cancels[0]["query"], "accountId=P1&orderChainId=" + id);

    // Cancelling it again: the platform no longer has it.
    auto again = run({"cancel", id, "--yes", "--json"});
    EXPECT_EQ(again.status, 1);
    EXPECT_THAT(again.err, HasSubstr("Cancel failed: "));
}

// The platform did answer, so a rejection is printed on standard output like a fill, with the
// reason added and exit status 1. A limit sell covers the text form and a market buy the JSON
// form.
TEST_F(TradeE2e, RejectedOrderExitsOne) {
    auto r = run({"sell", "gme", "3", "--limit", "20", "--yes"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.out, MatchesRegex("Order [0-9]+ REJECTED: Not enough buying power\n"));
    auto j = run({"buy", "GME", "1", "--yes", "--json"});
    EXPECT_EQ(j.status, 1);
    json doc = json::parse(j.out);
    EXPECT_EQ(doc["result"], "REJECTED");
    EXPECT_EQ(doc["reason"], "Not enough buying power");
}

// MSFT starts at 40 shares: closing 15 leaves 25 for the second command, and the third finds
// nothing. A partial close is sent as an ordinary order in the opposite direction, while closing
// everything uses its own path.
TEST_F(TradeE2e, ClosePartOfAPositionThenAllOfIt) {
    auto part = run({"close", "msft", "--quantity", "15", "--yes"});
    ASSERT_EQ(part.status, 0) << part.err;
    EXPECT_THAT(part.err, HasSubstr("Close:   SELL 15 MSFT MARKET (part of a position of 40)\nAccount: P1 (Paper)\n"));
    EXPECT_THAT(part.out, MatchesRegex("Order [0-9]+ FILLED 15 @ 423.8\n"));
    auto sent = requests(order_path);
    ASSERT_EQ(sent.size(), 1u);
    json body = json::parse(sent[0]["body"].get<std::string>());
    // The sign carries the direction, and the CLOSING effect on the leg marks the order as
    // reducing the position.
    EXPECT_EQ(body["quantity"], -15);
    EXPECT_EQ(body["legs"][0]["positionEffect"], "CLOSING");

    auto whole = run({"close", "MSFT", "--yes", "--json"});
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_THAT(whole.err, HasSubstr("Close:   SELL 25 MSFT MARKET (all of a position of 25)\n"));
    json doc = json::parse(whole.out);
    EXPECT_EQ(doc["result"], "CLOSED");
    EXPECT_EQ(doc["whole"], true);
    auto closes = requests("/api/positions/close");
    ASSERT_EQ(closes.size(), 1u);
    // The position is identified by its key from the scenario, not by its symbol alone.
    EXPECT_EQ(json::parse(closes[0]["body"].get<std::string>())["positionKey"]["positionCode"], "MSFT:P1");

    auto none = run({"close", "msft", "--yes"});
    EXPECT_EQ(none.status, 1);
    EXPECT_THAT(none.err, HasSubstr("No open position in MSFT\n"));
    // One share more than the 150 held: it has to be refused, not cut down to 150.
    auto too_many = run({"close", "aapl", "--quantity", "151", "--yes"});
    EXPECT_EQ(too_many.status, 1);
    // Both counts are the same as after the second command, so neither of the two refused closes
    // sent anything.
    EXPECT_EQ(requests("/api/positions/close").size(), 1u);
    EXPECT_EQ(requests(order_path).size(), 1u);
}

TEST_F(TradeE2e, NothingIsSentWithoutConfirmation) {
    // No terminal and no --yes: refused before anything is sent.
    for (auto command : std::vector<std::vector<std::string>>{
             {"buy", "AAPL", "1"}, {"cancel", "5"}, {"close", "AAPL"}}) {
        // Exit status 2 sets a missing confirmation apart from the 1 given for a rejected order.
        // Order 5 is not in the scenario, which does not matter because the refusal comes first.
        auto r = run(command);
        EXPECT_EQ(r.status, 2) << command[0];
        EXPECT_THAT(r.err, HasSubstr("Refusing to send an order without confirmation: add --yes\n"));
    }
    // A terminal answered "n", then "y".
    auto no = run_on_terminal("n", {"buy", "AAPL", "2"});
    EXPECT_EQ(no.status, 2) << no.out;
    // The terminal carries both output streams, so the account line, found on standard error in
    // other cases, is looked for in out.
    EXPECT_THAT(no.out, HasSubstr("Account: P1 (Paper)"));
    EXPECT_THAT(no.out, HasSubstr("Nothing sent."));
    // These three checks cover the refused commands above as well as the "n", so they have to come
    // before the "y" places an order.
    EXPECT_TRUE(requests(order_path).empty());
    EXPECT_TRUE(requests("/api/orders/cancel").empty());
    EXPECT_TRUE(requests("/api/positions/close").empty());

    auto yes = run_on_terminal("y", {"buy", "AAPL", "2"});
    EXPECT_EQ(yes.status, 0) << yes.out;
    EXPECT_THAT(yes.out, HasSubstr(" FILLED 2 @ 189.45"));
    EXPECT_EQ(requests(order_path).size(), 1u);
}

TEST_F(TradeE2e, DryRunSendsNoOrder) {
    auto r = run({"buy", "aapl", "10", "--limit", "150", "--dry-run"});
    ASSERT_EQ(r.status, 0) << r.err;
    // 10 shares at the limit of 150 cost 1500, which takes the buying power from 50000 to 48500.
    EXPECT_EQ(r.out, "Dry run: resulting buying power 48500.00, estimated effect -1500.00\nNo order sent.\n");
    auto j = run({"sell", "aapl", "10", "--dry-run", "--json"});
    ASSERT_EQ(j.status, 0) << j.err;
    json doc = json::parse(j.out);
    EXPECT_EQ(doc["dryRun"], true);
    EXPECT_THAT(doc["preview"].get<std::string>(), HasSubstr("resulting buying power"));
    // Both dry runs asked the platform for a preview, so the figures come from it while the order
    // path stays unused.
    EXPECT_EQ(requests(precheck_path).size(), 2u);
    EXPECT_TRUE(requests(order_path).empty());
}

TEST_F(TradeE2e, LiveAccountIsRefused) {
    write_config("[account]\nid = \"L1\"\n");
    // A dry run is refused as well, although it would place no order. L1 holds no SPY, so getting
    // the guard's message for the close shows that the account is checked before the position is
    // looked up.
    for (auto command : std::vector<std::vector<std::string>>{
             {"buy", "AAPL", "1", "--yes"}, {"buy", "AAPL", "1", "--dry-run"}, {"close", "SPY", "--yes"}}) {
        auto r = run(command);
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, HasSubstr("live account guard: account L1 is not a paper account"));
    }
    EXPECT_TRUE(requests(order_path).empty());
    EXPECT_TRUE(requests(precheck_path).empty());
}

TEST_F(TradeE2e, Quotes) {
    auto r = run({"quote", "aapl", "msft"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The scenario's quotes have no sizes or volume, which are printed as dashes. The time differs
    // from run to run and is matched only by its shape.
    EXPECT_THAT(r.out, MatchesRegex("AAPL     bid 189.41 x -  ask 189.45 x -  last 189.43 x -  volume -  time "
                                    "20[0-9-]+T[0-9:]+Z\nMSFT     bid 423.8 x - .*\n"));
    // NOPE has no quote, so the command gives up after one second and exits with 1, yet it still
    // prints the quote it has for NVDA.
    auto j = run({"quote", "NVDA", "NOPE", "--wait", "1", "--json"});
    EXPECT_EQ(j.status, 1);
    EXPECT_THAT(j.err, HasSubstr("No quote for NOPE within 1 s\n"));
    json doc = json::parse(j.out);
    ASSERT_EQ(doc.size(), 2u);
    EXPECT_EQ(doc[0]["symbol"], "NVDA");
    EXPECT_EQ(doc[0]["bid"], 117.02);
    EXPECT_EQ(doc[0]["last"], 117.04);
    EXPECT_EQ(doc[0]["delayed"], false);
    EXPECT_FALSE(doc[0].contains("bidSize"));
    // A symbol without a quote keeps its place in the requested order, with the missing numbers
    // left out instead of set to null or zero.
    EXPECT_EQ(doc[1], json({{"symbol", "NOPE"}, {"delayed", false}}));
}

TEST_F(TradeE2e, ARequestTakenWithoutAnAnswerIsNoAnswerNotAFailure) {
    // The platform carries each request out, then the connection ends without its answer: the order may
    // have been placed, so the command must not call it failed (the user would send it again).
    const json lost = {{"taken", true}, {"close", true}};
    // The order faults are used up one per request: the buy and the sell lose their answers, and
    // the third order, sent at the end of the case, gets the HTTP 500. Adding an order to the
    // cases below would shift that list.
    restart_with({{"faults",
                   {{"order", json::array({lost, lost, {{"status", 500}, {"body", "internal error"}}})},
                    {"cancel", lost},
                    {"close_position", lost}}}});
    struct Case {
        std::vector<std::string> args;
        std::string line;  // on standard error
    };
    const Case cases[] = {
        {{"buy", "nvda", "10", "--yes"}, "No answer for order BUY 10 NVDA: "},
        {{"sell", "AAPL", "5", "--yes", "--json"}, "No answer for order SELL 5 AAPL: "},
        {{"cancel", "4711", "--yes"}, "No answer for the cancel of order 4711: "},
        {{"close", "MSFT", "--yes"}, "No answer for the close of MSFT: "},
    };
    for (const Case& c : cases) {
        auto r = run(c.args);
        // The status is 1, as for a failure, so only the message and the NO_ANSWER result tell a
        // script or a user that the outcome is unknown.
        EXPECT_EQ(r.status, 1) << c.line << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.line));
        EXPECT_THAT(r.err, HasSubstr("before sending it again\n"));
        // Known failures read "Order failed: " or "Cancel failed: ", and this catches either
        // wording.
        EXPECT_THAT(r.err, Not(HasSubstr(" failed: ")));
        if (c.args.back() == "--json") {
            EXPECT_EQ(json::parse(r.out)["result"], "NO_ANSWER") << r.out;
        }
    }
    // The platform did take them, once each: the bought shares are in the account.
    EXPECT_EQ(requests(order_path).size(), 2u);
    EXPECT_EQ(requests("/api/orders/cancel").size(), 1u);
    EXPECT_EQ(requests("/api/positions/close").size(), 1u);
    // NVDA is not held in the scenario, so finding it here proves that the unanswered buy was
    // carried out.
    auto positions = run({"positions"});
    EXPECT_THAT(positions.out, HasSubstr("NVDA"));

    // An answer, even an error page, is a known outcome.
    auto refused = run({"buy", "NVDA", "1", "--yes"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("Order failed: HTTP error: HTTP 500"));
    EXPECT_THAT(refused.err, Not(HasSubstr("No answer")));
}

TEST_F(TradeE2e, NumbersOutOfRangeAreUsageErrorsBeforeConnecting) {
    // 1e19 does not fit a signed 64-bit integer, whose maximum is about 9.22e18. 2e9 would still
    // fit a signed 32-bit one, but it is above the quantity bound of 1000000000 used in the last
    // run.
    for (auto args : std::vector<std::vector<std::string>>{{"buy", "AAPL", "1e19", "--yes"},
                                                           {"sell", "AAPL", "1", "--limit", "1e19", "--yes"},
                                                           {"buy", "AAPL", "1", "--wait", "1e16", "--yes"},
                                                           {"close", "AAPL", "--quantity", "2e9", "--yes"}}) {
        auto r = run(args);
        EXPECT_EQ(r.status, 2) << args[2] << r.err;
        EXPECT_THAT(r.err, HasSubstr("more than the largest allowed"));
        EXPECT_THAT(r.err, Not(HasSubstr("Connecting to")));
    }
    // No login was recorded, so the numbers were refused before any contact with the platform and
    // not just before the order.
    EXPECT_TRUE(requests("/api/auth/login").empty());
    EXPECT_TRUE(requests(order_path).empty());
    // At the bound the order is shown as it is sent.
    auto big = run({"buy", "NVDA", "1000000000", "--limit", "1000000", "--yes"});
    // The quantity has to be written out in full, not as 1e+09, so that the user sees the same
    // number that the request carries.
    EXPECT_THAT(big.err, HasSubstr("Order:   BUY 1000000000 NVDA LIMIT limit 1000000 DAY\n"));
    auto sent = requests(order_path);
    ASSERT_EQ(sent.size(), 1u);
    json body = json::parse(sent[0]["body"].get<std::string>());
    EXPECT_EQ(body["quantity"], 1000000000);
    EXPECT_EQ(body["limitPrice"], 1000000.0);
}

}  // namespace
}  // namespace kestrix::e2e
