// The real binary with `--broker ibkr` against the simulated TWS: the four reports and lookup from the demo
// scenario, the live-account refusal, no managed accounts, and TWS not running.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_support.hpp"

namespace kestrix::e2e {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
namespace ts = kestrix::testsupport;

// The file names dxtrade on purpose of the tests here: only the "-b ibkr" on each command line
// leads to the simulator. The extra keys are placed before [account] because a TOML key belongs to
// the table above it; each needs its own line end. No account id is written, so the program
// settles on one from the accounts TWS reports.
std::string config_for(const std::string& address, const std::string& extra_broker_keys = "") {
    return "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"http://127.0.0.1:9\"\ngateway_address = \"" + address +
           "\"\n" + extra_broker_keys + "\n[account]\nallow_live = false\n";
}

// Each test gets a new home. Within a test, a further write_config replaces the file, which is how
// one test moves from one simulator to the next.
class IbkrE2e : public ::testing::Test {
protected:
    TempHome home;
};

TEST_F(IbkrE2e, ReportsAndLookupFromTheDemoScenario) {
    // One simulator serves all the commands below. Each home.run is a separate process that
    // connects anew.
    TwsSim sim(ts::source_path("sim/tws/demo.json"));
    home.write_config(config_for(sim.address()));

    RunResult r = home.run({"-b", "ibkr", "accounts"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The whole output is compared, including the space that ends the line of the account without
    // the asterisk.
    EXPECT_EQ(r.out,
              "=== Accounts ===\n"
              "  DU1234567 (DU1234567) - Paper  *\n"
              "  DU7654321 (DU7654321) - Paper \n");
    // The first line shows base_url although the connection goes to the gateway address on the
    // second. The configuration has no client_id, and the run uses 2001. As one substring, the
    // three lines must follow each other directly.
    EXPECT_THAT(r.err, HasSubstr("Connecting to http://127.0.0.1:9 (Ibkr)...\n"
                                 "[ibkr] connecting to " + sim.address() + " with client_id=2001\n"
                                 "[ibkr] connected successfully (server_version=178)\n"));

    r = home.run({"-b", "ibkr", "status"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The count of three positions agrees with the positions report below, which leaves out the
    // one of size 0 and the one of the other account.
    EXPECT_EQ(r.out,
              "=== Account Status ===\n"
              "Account:  DU1234567 (DU1234567)\n"
              "Type:     Paper\n"
              "Currency: USD\n"
              "\n"
              "--- Metrics ---\n"
              "Equity:            1010000.00\n"
              "Cash Balance:       512345.10\n"
              "Available Funds:    885000.86\n"
              "Open P&L:             1247.70\n"
              "Initial Margin:     125000.14\n"
              "\n"
              "Positions: 3\n"
              "Orders:    3\n");

    r = home.run({"-b", "ibkr", "positions"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The columns after the symbol are size, cost and price: 100 x 150.25 = 15025.00.
    EXPECT_THAT(r.out, HasSubstr("AAPL          100.0     15025.00       150.25\n"));
    // The cost of a short position is shown without a sign: 50 x 410.10 = 20505.00, while the size
    // stays negative.
    EXPECT_THAT(r.out, HasSubstr("MSFT          -50.0     20505.00       410.10\n"));
    EXPECT_THAT(r.out, HasSubstr("SPY            12.5      7250.50       580.04\n"));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("TSLA")));  // size 0
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("NVDA")));  // the other account

    r = home.run({"-b", "ibkr", "orders"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Orders without legs show their own quantity and limit price; stop and trailing orders have no limit.
    EXPECT_THAT(r.out, HasSubstr("AAPL          BUY    LIMIT     10.0     145.50    WORKING\n"));
    EXPECT_THAT(r.out, HasSubstr("MSFT         SELL     STOP     25.0       0.00    PENDING\n"));
    EXPECT_THAT(r.out, HasSubstr("TSLA          BUY    TRAIL      5.0       0.00    WORKING\n"));

    // The symbol is typed in lower case and reported in upper case.
    r = home.run({"-b", "ibkr", "lookup", "aapl"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "=== AAPL ===\n"
              "Description: APPLE INC\n"
              "Type:        Stock\n"
              "Borrow:      --\n"
              "Price Incr:  0.01\n");

    // Several symbols: each search waits its turn (the simulator ignores one within a second of the last).
    r = home.run({"-b", "ibkr", "lookup", "aapl", "msft", "spy"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("=== AAPL ===\nDescription: APPLE INC\n"));
    // For these two symbols only the heading and the start of the description line are fixed, not
    // the description.
    EXPECT_THAT(r.out, HasSubstr("=== MSFT ===\nDescription: "));
    EXPECT_THAT(r.out, HasSubstr("=== SPY ===\nDescription: "));
}

TEST_F(IbkrE2e, JsonReportsAndOrderIdsFromTheDemoScenario) {
    using nlohmann::json;
    TwsSim sim(ts::source_path("sim/tws/demo.json"));
    home.write_config(config_for(sim.address()));
    // Runs a command and returns its standard output as JSON. The broker option is put in front
    // because program options are accepted only before the subcommand.
    auto parsed = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"-b", "ibkr"});
        RunResult r = home.run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_THAT(r.err, HasSubstr("[ibkr] connected successfully"));  // progress stays on standard error
        EXPECT_TRUE(json::accept(r.out)) << r.out;
        // With exceptions turned off, unreadable output gives a discarded value instead of a
        // throw. The check above has already recorded the failure by then.
        return json::parse(r.out, nullptr, false);
    };

    json status = parsed({"status", "--json"});
    // Compares the whole object, so an additional field fails the test as much as a missing one.
    EXPECT_EQ(status["account"], (json{{"id", "DU1234567"}, {"accountCode", "DU1234567"}, {"currency", "USD"},
                                       {"paperMoney", true}}));
    EXPECT_EQ(status["metrics"]["equity"], 1010000.0);
    // A JSON number, where the table of the other test prints the text 1247.70.
    EXPECT_EQ(status["metrics"]["openPl"], 1247.7);
    EXPECT_EQ(status["positionCount"], 3);
    EXPECT_EQ(status["orderCount"], 3);

    json positions = parsed({"positions", "--json"});
    ASSERT_TRUE(positions.is_array());
    // A wrong count ends the test here, before the checks below index into the array.
    ASSERT_EQ(positions.size(), 3u);
    EXPECT_EQ(positions[0]["symbol"], "AAPL");
    EXPECT_EQ(positions[0]["quantity"], 100.0);
    EXPECT_EQ(positions[0]["cost"], 15025.0);

    json orders = parsed({"orders", "--json"});
    ASSERT_EQ(orders.size(), 3u);
    // Order ids are strings in the JSON, while quantities and prices are numbers.
    EXPECT_EQ(orders[0]["orderId"], "12");
    EXPECT_EQ(orders[0]["instrument"], "AAPL");
    EXPECT_EQ(orders[0]["limitPrice"], 145.5);
    EXPECT_EQ(orders[1]["orderId"], "13");
    EXPECT_EQ(orders[1]["type"], "STOP");
    EXPECT_EQ(orders[2]["orderId"], "0");  // placed in TWS itself
    EXPECT_EQ(orders[2]["quantity"], 5.0);
    EXPECT_FALSE(orders[0].contains("averagePrice"));  // not known: left out, not null

    json accounts = parsed({"accounts", "--json"});
    EXPECT_EQ(accounts["currentAccount"], "DU1234567");
    ASSERT_EQ(accounts["accounts"].size(), 2u);
    EXPECT_EQ(accounts["accounts"][1]["id"], "DU7654321");

    json lookup = parsed({"lookup", "aapl", "--json"});
    ASSERT_EQ(lookup.size(), 1u);
    EXPECT_EQ(lookup[0]["symbol"], "AAPL");
    EXPECT_EQ(lookup[0]["description"], "APPLE INC");
    EXPECT_EQ(lookup[0]["instrument"]["priceIncrement"], 0.01);
    // The field is left out where the table prints "--" for the borrow status.
    EXPECT_FALSE(lookup[0].contains("borrow"));

    // The table with the id `cancel` takes: the TWS order id.
    RunResult ids = home.run({"-b", "ibkr", "orders", "--ids"});
    EXPECT_EQ(ids.status, 0) << ids.err;
    EXPECT_THAT(ids.out, HasSubstr("ID           Symbol       Side     Type      Qty      Price     Status\n" +
                                   std::string(70, '-') + "\n"));
    // The leading line break ties the id to the start of a row. Without it, the pattern for id 0
    // could also match the end of a longer id such as 10.
    EXPECT_THAT(ids.out, HasSubstr("\n12           AAPL          BUY    LIMIT "));
    EXPECT_THAT(ids.out, HasSubstr("\n13           MSFT         SELL     STOP "));
    EXPECT_THAT(ids.out, HasSubstr("\n0            TSLA          BUY    TRAIL "));
}

// The stream's threads end with the command that started them, without a word after its last line; a TWS
// that drops the connection under a running command still has them say that they ended.
TEST_F(IbkrE2e, StreamThreadsSpeakOnlyWhenTheyEndOnTheirOwn) {
    using nlohmann::json;
    ts::TempDir dir;
    json dropping = json::parse(std::ifstream(ts::source_path("sim/tws/demo.json")));
    // Only the answer to a cancel differs from the demo scenario: the simulator closes the
    // connection instead. Everything up to the cancel therefore runs the same in both cases.
    dropping["responses"]["cancelOrder"]["replace"] = {{{"close", true}}};
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a simulator reads it.
    std::ofstream(dir.file("dropping.json")) << dropping.dump();
    struct Case {
        std::string scenario;
        bool dropped;
    };
    const Case cases[] = {{ts::source_path("sim/tws/demo.json"), false}, {dir.file("dropping.json"), true}};
    for (const Case& c : cases) {
        TwsSim sim(c.scenario);
        home.write_config(config_for(sim.address()));
        // Order 12 is the AAPL limit order of the demo scenario. Standard input is /dev/null in
        // these runs, so nobody could answer a question; --yes is given up front.
        RunResult r = home.run({"-b", "ibkr", "cancel", "12", "--yes", "--wait", "2"});
        // Holds for both cases: losing the connection after the cancel was sent does not make the
        // command fail.
        EXPECT_EQ(r.status, 0) << r.err;
        // The cancel must arrive exactly once, also when the connection drops, so it is not sent a
        // second time.
        EXPECT_EQ(sim.await_records("cancelOrder").size(), 1u);
        if (!c.dropped) {
            // EndsWith shows that nothing follows the command's last line; the next check covers
            // the text before it.
            EXPECT_THAT(r.err, EndsWith("Cancel:  order 12\nAccount: DU1234567 (Paper)\n"));
            EXPECT_THAT(r.err, ::testing::Not(HasSubstr("exited")));
            continue;
        }
        // Each line is looked for on its own, because the order in which the threads end is not
        // part of the test.
        for (const char* line : {"[ibkr] position polling thread exited\n", "[ibkr] order stream thread exited\n",
                                 "[ibkr] P&L stream thread exited\n"}) {
            EXPECT_THAT(r.err, HasSubstr(line)) << r.err;
        }
    }
}

TEST_F(IbkrE2e, RefusedAccountsAndAMissingTws) {
    ts::TempDir dir;
    {
        // The live account comes first and is the one refused. The paper account behind it is not
        // taken as a substitute.
        std::ofstream(dir.file("live.json")) << R"({"managed_accounts": ["U1234567", "DU1234567"]})";
        // The block limits the simulator's life, so it is gone before the next case starts its
        // own.
        TwsSim live(dir.file("live.json"));
        home.write_config(config_for(live.address(), "client_id = 7\n"));
        RunResult r = home.run({"-b", "ibkr", "status"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // The guard acts because config_for writes allow_live = false. It ends the run during the
        // connect, before any report is printed.
        EXPECT_THAT(r.err, EndsWith("Connection failed: live account guard: account U1234567 is not a paper account "
                                    "(paperMoney=Some(false)). Set allow_live = true to trade on live accounts.\n"));
    }
    {
        std::ofstream(dir.file("none.json")) << R"({"managed_accounts": []})";
        TwsSim none(dir.file("none.json"));
        home.write_config(config_for(none.address()));
        RunResult r = home.run({"-b", "ibkr", "accounts"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // An empty account list is a failure with status 1, not an empty report with status 0.
        EXPECT_THAT(r.err, EndsWith("Connection failed: config error: No managed accounts returned by TWS\n"));
    }
    // The expected text needs a refused connection, so nothing may listen on this port. The object
    // stays in scope until the test ends.
    ts::ReservedPort closed;
    std::string nowhere = closed.address();
    // The configured id comes back in the message as client_id=7, so the expected text also shows
    // that the key was read.
    home.write_config(config_for(nowhere, "client_id = 7\n"));
    RunResult r = home.run({"-b", "ibkr", "positions"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The whole line: the client's own text for the refusal and the hint its kind picks.
    EXPECT_THAT(r.err, EndsWith("\nConnection failed: config error: Failed to connect to TWS/Gateway at " + nowhere +
                                " (client_id=7): connect to " + nowhere + " failed: Connection refused \u2014 is "
                                "TWS/Gateway running and accepting API connections?\n"));
}

}  // namespace
}  // namespace kestrix::e2e
