// connect against the simulated TWS: the snapshot in the state, what was sent, the account choice, the
// live-account guard and the failures with their hints.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "core/ibkr/connect.hpp"
#include "core/ibkr/connect_rules.hpp"
#include "core/ibkr/mapping.hpp"
#include "core/ibkr/handle.hpp"
#include "tests/unit/ibkr/fixture.hpp"

using namespace kestrix;
using namespace kestrix::ibkr;
using namespace kestrix::ibkr::testing;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Throws instead of returning an error, so a test that needs a session stops at once with the
// connector's message. Tests of failures call ibkr::connect directly.
BrokerConnection connected(const Config& config) {
    auto s = ibkr::connect(config, short_timings());
    if (!s) throw std::runtime_error("connect failed: " + s.error().to_string());
    return std::move(*s);
}

// Order and length are kept: a position without a symbol shows as "?" and still makes a comparison
// fail, where leaving it out could hide it.
std::vector<std::string> symbols(const std::vector<Position>& positions) {
    std::vector<std::string> out;
    for (const auto& p : positions) out.push_back(p.symbol.value_or("?"));
    return out;
}

}  // namespace

TEST(IbkrConnect, FillsTheStateFromTheSnapshotAndOpensBothSubscriptions) {
    TwsSim sim(base_scenario());
    // Created before the connect, whose first lines are checked at the end of this test.
    StderrCapture err;
    BrokerConnection s = connected(sim.config(7));

    // Accounts in TWS's order; the first is current.
    ASSERT_EQ(s.state.accounts().size(), 2u);
    EXPECT_EQ(s.state.accounts()[0], account_from_ibkr("DU111"));
    EXPECT_EQ(s.state.accounts()[1], account_from_ibkr("DU222"));
    EXPECT_EQ(s.state.current_account(), account_from_ibkr("DU111"));

    // Positions of the current account only, without the zero-size row, in TWS's order.
    EXPECT_EQ(symbols(s.state.positions()), (std::vector<std::string>{"AAPL", "MSFT"}));
    EXPECT_EQ(s.state.positions()[1].quantity, -50.0);
    // The cost of a short position is positive: the size without its sign times the average cost,
    // 50 * 410 = 20500.
    EXPECT_EQ(s.state.positions()[1].cost, 50.0 * 410);
    EXPECT_EQ(s.state.positions()[1].accountId, "DU111");

    // Open orders: each open-order record arrives before its status record, so the order state decides.
    ASSERT_EQ(s.state.orders().size(), 2u);
    EXPECT_EQ(s.state.orders()[0].orderId, "12");
    // The scenario's "Submitted" becomes WORKING, and "PreSubmitted" on the second order becomes
    // PENDING.
    EXPECT_EQ(s.state.orders()[0].status, "WORKING");
    EXPECT_EQ(s.state.orders()[0].type, "LIMIT");
    EXPECT_EQ(s.state.orders()[0].limitPrice, 145.5);
    EXPECT_EQ(s.state.orders()[0].tif, "GTC");
    // Left unset, not 0, although the scenario gives "0" as filled.
    EXPECT_FALSE(s.state.orders()[0].filledQuantity);
    // Order id 0 is a real id here and must not be treated as a missing one.
    EXPECT_EQ(s.state.orders()[1].orderId, "0");
    EXPECT_EQ(s.state.orders()[1].type, "TRAIL");
    EXPECT_EQ(s.state.orders()[1].status, "PENDING");
    EXPECT_EQ(s.state.orders()[1].side, "SELL");

    // Metrics: the current account's numeric rows; the ledger row received last wins.
    ASSERT_TRUE(s.state.metrics());
    // Fields not named here keep their defaults, so the comparison also fails when the connector
    // fills one too many. openPl is 13 because the BASE row follows the USD row with 12, and
    // netLiquidation stays 1000.5 although DU222's 777 comes later.
    AccountMetrics want{.availableFunds = 865, .openPl = 13, .equity = 990, .initialMargin = 125,
                        .maintenanceMargin = 100, .netLiquidation = 1000.5, .cashWithoutLoan = 400.25,
                        .stockBuyingPower = 4000, .dayClosedPl = -3};
    EXPECT_EQ(*s.state.metrics(), want);
    // The cache holds the same values under the account's id.
    EXPECT_EQ(s.state.metrics_cache().at("DU111"), want);

    // What the client sent.
    EXPECT_EQ(sim.records("startApi").at(0)["named"]["clientId"], "7");
    // One request covers all accounts and tags; the connector picks the current account's rows
    // from the answer.
    auto summary = sim.records("reqAccountSummary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["named"]["group"], "All");
    EXPECT_EQ(summary[0]["named"]["tags"],
              "AccountType,NetLiquidation,TotalCashValue,SettledCash,AccruedCash,BuyingPower,EquityWithLoanValue,"
              "PreviousEquityWithLoanValue,GrossPositionValue,RegTEquity,RegTMargin,SMA,InitMarginReq,"
              "MaintMarginReq,AvailableFunds,ExcessLiquidity,Cushion,FullInitMarginReq,FullMaintMarginReq,"
              "FullAvailableFunds,FullExcessLiquidity,LookAheadNextChange,LookAheadInitMarginReq,"
              "LookAheadMaintMarginReq,LookAheadAvailableFunds,LookAheadExcessLiquidity,HighestSeverity,"
              "DayTradesRemaining,Leverage,$LEDGER:ALL");
    // A cancel gets no answer that connect could have waited for, so it may reach the simulator
    // after connect has returned; await_records allows for that. The requests checked with
    // records() have been answered already and must be there.
    EXPECT_EQ(sim.await_records("cancelAccountSummary").size(), 1u);
    EXPECT_EQ(sim.records("reqPositions").size(), 1u);
    EXPECT_EQ(sim.await_records("cancelPositions").size(), 1u);
    EXPECT_EQ(sim.records("reqAllOpenOrders").size(), 1u);
    // Only the current account is subscribed, with an empty model code.
    auto pnl = sim.await_records("reqPnL");
    ASSERT_EQ(pnl.size(), 1u);
    EXPECT_EQ(pnl[0]["named"]["account"], "DU111");
    EXPECT_EQ(pnl[0]["named"]["modelCode"], "");

    EXPECT_THAT(err.text(), HasSubstr(fmt::format("[ibkr] connecting to {} with client_id=7\n"
                                                  "[ibkr] connected successfully (server_version=178)\n",
                                                  sim.address())));
    EXPECT_EQ(s.handle->broker_name(), "ibkr");
    s.handle->disconnect();
}

TEST(IbkrConnect, EveryConnectTakesTheNextClientIdOffsetEvenWhenItFails) {
    TwsSim sim(base_scenario());
    BrokerConnection first = connected(sim.config(std::nullopt));
    // The first id is read back instead of being written down, because the offset is shared by the
    // whole process and earlier connects may have moved it.
    int first_id = std::stoi(sim.records("startApi").at(0)["named"]["clientId"].get<std::string>());
    EXPECT_GE(first_id, 2001);

    Config nowhere = sim.config(std::nullopt);
    // Provides an address where the connection is refused, so this attempt fails before any
    // simulator sees it.
    ts::ReservedPort closed;
    nowhere.broker.gateway_address = closed.address();
    auto failed = ibkr::connect(nowhere, short_timings());
    ASSERT_FALSE(failed);
    // If the first connect used 2001, this failed one used 2002 and the next must use 2003: a
    // failed attempt does not give its id back.
    EXPECT_THAT(failed.error().message(), HasSubstr(fmt::format("(client_id={})", first_id + 1)));

    BrokerConnection third = connected(sim.config(std::nullopt));
    auto starts = sim.records("startApi");
    // Two and not three, since the failed attempt never reached this simulator.
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1]["named"]["clientId"], std::to_string(first_id + 2));
    first.handle->disconnect();
    third.handle->disconnect();
}

TEST(IbkrConnect, TheConfiguredAccountBecomesCurrentWhenTwsManagesIt) {
    TwsSim sim(base_scenario());
    Config c = sim.config();
    // The second account in TWS's list, so taking the first by default would be noticed.
    c.account.id = "DU222";
    BrokerConnection s = connected(c);
    EXPECT_EQ(s.state.current_account_id(), "DU222");
    EXPECT_EQ(symbols(s.state.positions()), (std::vector<std::string>{"NVDA"}));
    ASSERT_TRUE(s.state.metrics());
    EXPECT_EQ(s.state.metrics()->netLiquidation, 777);
    // From DU222's BASE row, its only UnrealizedPnL row.
    EXPECT_EQ(s.state.metrics()->openPl, 99);
    // DU222 has no EquityWithLoanValue row. The field stays unset and does not take over DU111's
    // 990.
    EXPECT_FALSE(s.state.metrics()->equity);
    EXPECT_EQ(sim.await_records("reqPnL").at(0)["named"]["account"], "DU222");
    s.handle->disconnect();

    // An account TWS does not manage is no error: the first managed one becomes current instead.
    c.account.id = "DU999";
    BrokerConnection other = connected(c);
    EXPECT_EQ(other.state.current_account_id(), "DU111");
    other.handle->disconnect();
}

TEST(IbkrConnect, TheLiveAccountGuardStopsBeforeAnythingIsRead) {
    json scenario = base_scenario();
    // The live account comes first, so it is the one chosen when the configuration names none.
    scenario["managed_accounts"] = {"U999", "DU111"};
    TwsSim sim(scenario);

    auto refused = ibkr::connect(sim.config(), short_timings());
    ASSERT_FALSE(refused);
    // The error carries the account's id and its paperMoney value, false.
    EXPECT_EQ(refused.error(), Error::live_account_guard("U999", false));
    EXPECT_THAT(refused.error().to_string(), HasSubstr("paperMoney=Some(false)"));
    // The guard has to act before the snapshot: no request for account data may have been sent.
    for (const char* request : {"reqPositions", "reqAllOpenOrders", "reqAccountSummary", "reqPnL"}) {
        EXPECT_TRUE(sim.records(request).empty()) << request;
    }

    // A paper account chosen by the configuration passes; so does the live one when live trading is allowed.
    Config paper = sim.config();
    // U999 is still in the managed list here, so the guard judges the chosen account and not the
    // whole list.
    paper.account.id = "DU111";
    BrokerConnection p = connected(paper);
    EXPECT_EQ(p.state.current_account_id(), "DU111");
    p.handle->disconnect();

    Config live = sim.config();
    live.account.allow_live = true;
    BrokerConnection l = connected(live);
    EXPECT_EQ(l.state.current_account_id(), "U999");
    // Allowing live trading lets the account through but does not change how it is marked.
    EXPECT_EQ(l.state.current_account()->paperMoney, false);
    l.handle->disconnect();
}

TEST(IbkrConnect, FailuresCarryTheAddressClientIdAndHint) {
    Config nowhere;
    ts::ReservedPort closed;
    nowhere.broker.gateway_address = closed.address();
    nowhere.broker.client_id = 40;
    auto refused = ibkr::connect(nowhere, short_timings());
    ASSERT_FALSE(refused);
    // A refused connection is a failure of the broker's connection, shown under the usual prefix.
    EXPECT_EQ(refused.error().kind(), Error::Kind::Broker);
    // The kind of transport failure is kept beside the text, so code can tell a refused connection
    // without searching the message.
    EXPECT_EQ(refused.error().transport(), TransportKind::Refused);
    EXPECT_THAT(refused.error().to_string(), ::testing::StartsWith("config error: Failed to connect to TWS/Gateway"));
    EXPECT_THAT(refused.error().message(),
                ::testing::StartsWith(fmt::format("Failed to connect to TWS/Gateway at {} (client_id=",
                                                  *nowhere.broker.gateway_address)));
    EXPECT_THAT(refused.error().message(), HasSubstr("Connection refused"));
    EXPECT_THAT(refused.error().message(),
                ::testing::EndsWith(" \u2014 is TWS/Gateway running and accepting API connections?"));

    json in_use = base_scenario();
    in_use["client_ids_in_use"] = {7};
    TwsSim busy(in_use);
    // The offset is added to a configured client id as well, so it is subtracted here to make the
    // id that is sent exactly 7. With an offset of 3, for example, the configuration holds 4 and 4
    // + 3 = 7 is the id in use.
    auto duplicate = ibkr::connect(busy.config(7 - static_cast<int>(CLIENT_ID_OFFSET.load())), short_timings());
    ASSERT_FALSE(duplicate);
    EXPECT_THAT(duplicate.error().message(), HasSubstr("(client_id=7): "));
    EXPECT_EQ(duplicate.error().kind(), Error::Kind::Broker);
    // TWS's own error code stays readable next to the message, and the hint differs from the one
    // for a refused connection.
    EXPECT_EQ(duplicate.error().broker_code(), 326);
    EXPECT_THAT(duplicate.error().message(), ::testing::EndsWith("Check that TWS is running and API connections are enabled."));

    json none = base_scenario();
    // TWS answers, but with an empty list. That is an error at once, unlike the later test where
    // no list arrives and a timeout has to pass.
    none["managed_accounts"] = json::array();
    TwsSim empty(none);
    auto no_accounts = ibkr::connect(empty.config(), short_timings());
    ASSERT_FALSE(no_accounts);
    EXPECT_EQ(no_accounts.error(), Error::broker("No managed accounts returned by TWS"));

    // A gateway address that cannot be one stays a configuration problem.
    Config malformed;
    // The port is missing.
    malformed.broker.gateway_address = "127.0.0.1";
    malformed.broker.client_id = 40;
    auto bad = ibkr::connect(malformed, short_timings());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), Error::Kind::Config);
    // No transport kind, which sets this apart from the refused connection above although both
    // messages begin the same way.
    EXPECT_EQ(bad.error().transport(), std::nullopt);
    // The pattern must match the whole text. The client id is left as any number because the
    // offset depends on earlier connects.
    EXPECT_THAT(bad.error().to_string(),
                ::testing::MatchesRegex("config error: Failed to connect to TWS/Gateway at 127\\.0\\.0\\.1 "
                                        "\\(client_id=[0-9]+\\): Invalid TWS address \\(expected host:port\\): "
                                        "127\\.0\\.0\\.1"));
}

TEST(IbkrConnect, AnUndecodableOrderOrPositionIsSkippedAloneAndNamedOnStandardError) {
    json scenario = base_scenario();
    // Between the good ones: an order with a condition type this version cannot read, and a position whose
    // contract id does not fit 32 bits.
    json bad_order = scenario["open_orders"][0];
    // A copy of order 12 with another id, so the conditions alone make it unreadable.
    bad_order["orderId"] = 13;
    bad_order["conditions"] = json::parse(R"([["9", "a", "1"]])");
    scenario["open_orders"].insert(scenario["open_orders"].begin() + 1, bad_order);
    // 4294967296 is 2 to the power of 32, one more than even an unsigned 32-bit field can hold.
    scenario["positions"].insert(
        scenario["positions"].begin() + 1,
        json::parse(R"({"account": "DU111", "conId": 4294967296, "symbol": "BRK", "position": "3", "avgCost": 1})"));
    TwsSim sim(scenario);
    StderrCapture err;
    BrokerConnection s = connected(sim.config(7));

    EXPECT_EQ(symbols(s.state.positions()), (std::vector<std::string>{"AAPL", "MSFT"}));
    // Both good orders are present, including the one after the bad record, so reading went on
    // past it.
    ASSERT_EQ(s.state.orders().size(), 2u);
    EXPECT_EQ(s.state.orders()[0].orderId, "12");
    EXPECT_EQ(s.state.orders()[1].orderId, "0");

    // One line per skipped message, naming it by its order or contract id and nothing else of it.
    std::string text = err.text();
    const std::string prefix = "[ibkr] skipped one message from TWS/Gateway that could not be decoded: ";
    EXPECT_THAT(text, HasSubstr(prefix + "openOrder message (order id 13): unknown order condition type 9\n"));
    EXPECT_THAT(text, HasSubstr(prefix + "position message (contract id 4294967296): field conId is out of range\n"));
    std::istringstream lines(text);
    int skipped = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("skipped") == std::string::npos) continue;
        ++skipped;
        // These values do occur in the skipped records: the account, both symbols and the order's
        // limit price. None of them may reach standard error.
        for (const char* secret : {"DU111", "AAPL", "BRK", "145.5"}) EXPECT_THAT(line, Not(HasSubstr(secret)));
    }
    // Exactly one line for the order and one for the position.
    EXPECT_EQ(skipped, 2);
    s.handle->disconnect();
}

TEST(IbkrConnect, ATwsThatNeverListsTheAccountsIsAskedAndTheFailureSaysSo) {
    json scenario = base_scenario();
    // The answer to startApi now holds a single message with 17, the scenario's next valid id, and
    // no account list. The connector has to ask for the accounts itself.
    scenario["responses"]["startApi"]["replace"] = json::parse(R"([{"fields": [9, 1, 17]}])");
    // The request is still recorded, but nothing is sent back.
    scenario["responses"]["reqManagedAccts"]["replace"] = json::array();
    TwsSim sim(scenario);
    Timings t = short_timings();
    // Both timeouts are 300 ms, so the test is short and the time in the expected message is
    // certain.
    t.tws_handshake_timeout = 300ms;
    t.tws_answer_timeout = 300ms;
    auto failed = ibkr::connect(sim.config(), t);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), Error::broker("Failed to get managed accounts: no managed accounts from TWS within 300 ms"));
    // Asked once and not repeated before giving up.
    EXPECT_EQ(sim.records("reqManagedAccts").size(), 1u);

    // Listed only when asked: the connect goes on with them.
    scenario["responses"].erase("reqManagedAccts");
    // The startApi replacement is still in the scenario, so the accounts can only have come from
    // the answer to the request.
    TwsSim asked(scenario);
    auto s = ibkr::connect(asked.config(), t);
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(s->state.current_account_id(), "DU111");
    s->handle->disconnect();
}

TEST(IbkrConnect, AnEmptyAccountLeavesTheStateWithoutPositionsOrdersOrMetrics) {
    json scenario = base_scenario();
    scenario["positions"] = json::array();
    scenario["open_orders"] = json::array();
    // The one row left is text and not a number, so it gives no metric. The metrics must then be
    // absent, not a set of zeros, and nothing may enter the cache.
    scenario["account_summary"] = {{{"account", "DU111"}, {"tag", "AccountType"}, {"value", "INDIVIDUAL"}}};
    TwsSim sim(scenario);
    BrokerConnection s = connected(sim.config());
    EXPECT_TRUE(s.state.positions().empty());
    EXPECT_TRUE(s.state.orders().empty());
    EXPECT_FALSE(s.state.metrics());
    EXPECT_TRUE(s.state.metrics_cache().empty());
    s.handle->disconnect();
}

TEST(IbkrConnect, TheSnapshotRequestsGoOutTogetherAndEachIsCancelledOnceRead) {
    TwsSim sim(base_scenario());
    BrokerConnection s = connected(sim.config());
    // reqPnL is the last request expected, so once it is recorded the list below is complete.
    sim.await_records("reqPnL");
    std::vector<std::string> sent;
    for (const auto& r : sim.records()) {
        std::string name = r.value("name", "");
        // The handshake is left out; only the requests for data are compared.
        if (name != "hello" && name != "startApi") sent.push_back(name);
    }
    // All three requests stand before the first cancel, which shows that none waited for another's
    // answer. The cancels follow the order of reading, and the open orders request has none.
    EXPECT_EQ(sent, (std::vector<std::string>{"reqPositions", "reqAllOpenOrders", "reqAccountSummary",
                                              "cancelPositions", "cancelAccountSummary", "reqPnL"}));
    EXPECT_EQ(s.state.positions().size(), 2u);
    EXPECT_EQ(s.state.orders().size(), 2u);
    EXPECT_TRUE(s.state.metrics());
    s.handle->disconnect();
}

TEST(IbkrConnect, EachSnapshotAnswerIsGivenTheWholeTimeoutFromItsTurn) {
    // Positions come after the timeout; TWS answers the open orders and the summary only after them, within
    // a timeout counted from when their turn to be read came.
    json scenario = base_scenario();
    scenario["responses"]["reqPositions"]["delay_ms"] = 1200;
    TwsSim sim(scenario);
    Timings t = short_timings();
    // Positions are given up after 800 ms. The other answers come at about 1200 ms, which is too
    // late counted from when they were sent but only about 400 ms into the open orders' turn.
    t.tws_answer_timeout = 800ms;
    StderrCapture err;
    auto s = ibkr::connect(sim.config(), t);
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_THAT(err.text(), HasSubstr("[ibkr] positions incomplete: no end marker from TWS within 800 ms\n"));
    // Positions that arrive after their timeout are not added to the state, and the connect
    // succeeds without them.
    EXPECT_TRUE(s->state.positions().empty());
    EXPECT_EQ(s->state.orders().size(), 2u);
    EXPECT_TRUE(s->state.metrics());
    EXPECT_THAT(err.text(), Not(HasSubstr("open orders incomplete")));
    EXPECT_THAT(err.text(), Not(HasSubstr("account summary incomplete")));
    s->handle->disconnect();
}

TEST(IbkrConnect, AConnectionLostWhileThePositionsAreReadLeavesTheOpenOrdersUnrequestable) {
    // The open orders were sent with the positions, but their turn comes after the connection ended: they
    // fail as a request made then would, with its line, and the connect fails at the order update stream.
    json scenario = base_scenario();
    // The simulator closes the connection in place of answering the positions request.
    scenario["responses"]["reqPositions"]["replace"] = json::parse(R"([{"close": true}])");
    TwsSim sim(scenario);
    StderrCapture err;
    auto failed = ibkr::connect(sim.config(), short_timings());
    ASSERT_FALSE(failed);
    // The failed open orders alone do not end the connect; the error returned is that of the later
    // step.
    EXPECT_THAT(failed.error().message(), ::testing::StartsWith("Failed to start order update stream: "));
    EXPECT_THAT(err.text(), HasSubstr("[ibkr] failed to fetch open orders: "));
    // The line about a failed fetch belongs to the open orders only; the positions request had
    // gone out before the connection ended.
    EXPECT_THAT(err.text(), Not(HasSubstr("failed to fetch positions")));
}
