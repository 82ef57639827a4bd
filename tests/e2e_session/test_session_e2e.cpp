// The real binary connecting to the simulated DXtrade platform, credentials in a real (private) keyring.
// Runs inside tests/with-keyring.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/dxtrade_e2e.hpp"

namespace kestrix::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;

// Runs the command-line binary against a simulated platform and checks its exit status, its two
// output streams and the traffic the platform recorded. A case takes the JSON scenario built here,
// in some cases with another current account, starts the simulator on it, writes a configuration
// and runs one or more commands. Credentials, simulator and configuration must be in place before
// a run that is meant to connect. The expected texts and numbers repeat the scenario's values, so
// a value changed here has to be changed in the assertions that show it.
json scenario() {
    // The text status report prints five of these six; stockBuyingPower shows up only in the JSON
    // report, which is compared with this whole object.
    json metrics = {{"equity", 104512.88},       {"cashWithoutLoan", 43278.32}, {"availableFunds", 61234.56},
                    {"openPl", 1873.42},         {"initialMargin", 21639.16},   {"stockBuyingPower", 244938.24}};
    // cost is quantity times costBasis: 150 * 182.1 = 27315. instrumentId is a number here, but
    // the JSON report has to give it back as the text "5001".
    json position = {{"accountId", "P2"},
                     {"positionKey", {{"instrumentId", 5001}, {"positionCode", "AAPL:P2"}}},
                     {"quantity", 150.0},
                     {"cost", 27315.0},
                     {"costBasis", 182.1},
                     {"symbol", "AAPL"}};
    // The order itself has no price or quantity, so the 30.0 and 115.50 expected in the orders
    // table can only come from its leg.
    json order = {{"account", "P2"},      {"orderId", 72001},   {"type", "LIMIT"},   {"instrument", "NVDA"},
                  {"status", "WORKING"}, {"side", "BUY"},      {"orderChainId", 72001},
                  {"legs", json::array({{{"instrument", "NVDA"}, {"price", 115.5}, {"quantity", 30.0}}})}};
    // P1 is the current account, so a configuration naming P2 forces a switch. P2 alone has
    // metrics, a position, an order and a default route, and L1 has paperMoney false for the live
    // account guard. The JSON case picks accounts by index, P2 as 1 and L1 as 2, so keep this
    // order.
    return json{
        {"username", "demo"},
        {"password", "demo-password"},
        {"accounts",
         json::array({
             {{"id", "P1"}, {"accountCode", "PAPER-1"}, {"paperMoney", true}, {"currency", "USD"}},
             {{"id", "P2"},
              {"accountCode", "PAPER-2"},
              {"paperMoney", true},
              {"currency", "USD"},
              {"tradeAssetTypes", json::array({"STOCK", "ETF"})},
              {"metrics", metrics},
              {"positions", json::array({position})},
              {"orders", json::array({order})},
              {"defaultRoutes", {{"STOCK", "ARCA"}}}},
             {{"id", "L1"}, {"accountCode", "LIVE-1"}, {"paperMoney", false}, {"currency", "USD"}},
         })},
        {"current_account", "P1"},
    };
}

// Each case stores its own credentials and starts its own platform.
using DxSessionE2e = DxTradeE2e;

// Position of `needle` in `text`, or npos; for checking line order.
std::size_t at(const std::string& text, const std::string& needle) { return text.find(needle); }

// The platform reports P1 as current while the configuration asks for P2, so the binary has to
// switch accounts and open a second WebSocket before it can report.
TEST_F(DxSessionE2e, StatusAfterSwitchingToTheConfiguredAccount) {
    store("username", "demo");
    store("password", "demo-password");
    start_sim(scenario());
    write_config("[account]\nid = \"P2\"\n");

    auto r = run({"status"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Compared whole, so a progress line that strayed to standard output would fail the case. The
    // two counts are the lengths of P2's positions and orders arrays.
    EXPECT_EQ(r.out,
              "=== Account Status ===\nAccount:  P2 (PAPER-2)\nType:     Paper\nCurrency: USD\n\n--- Metrics ---\n"
              "Equity:             104512.88\nCash Balance:        43278.32\nAvailable Funds:     61234.56\n"
              "Open P&L:             1873.42\nInitial Margin:      21639.16\n\nPositions: 1\nOrders:    1\n");
    // The progress lines, in their order.
    std::vector<std::string> lines = {
        "[connect] Account switch: target=P2, current=Some(\"P1\"), needs_new_ws=true\n",
        "[connect] Pre-drain short locate: 0 destinations, 0 requests\n",
        "[connect] Post-drain short locate: 0 destinations, 0 requests\n",
        "[connect] Saved 0 destinations and 0 locates before new WS\n",
        "[connect] New WS handshake: 0 destinations, 0 requests\n",
        "[connect] Final short locate: 0 destinations, 0 requests\n",
        "] [connect] Final cookie keys: [",
    };
    // Each line is searched from the start of the text, and its offset must be greater than that
    // of the line before. Since this starts at 0 and the comparison is strict, some text must also
    // come before the first line.
    std::size_t last = 0;
    for (const auto& line : lines) {
        auto pos = at(r.err, line);
        // npos is the largest std::size_t, so a missing line would pass the comparison below and
        // make the next lines fail instead. Ending the case here reports the line that is really
        // absent.
        ASSERT_NE(pos, std::string::npos) << line << "\n" << r.err;
        EXPECT_GT(pos, last) << line;
        last = pos;
    }
    EXPECT_THAT(r.err, Not(HasSubstr("demo-password")));

    // Two WebSockets; the second carries the switch's cookie and saves the broker's stock route.
    int upgrades = 0;
    // Each text frame overwrites this, so it ends up holding the last one in the records. The
    // comparison below therefore also fails if another text frame follows the saved settings.
    std::string settings;
    for (const auto& rec : records()) {
        // Each WebSocket begins as an HTTP request to this path, so counting these requests counts
        // the connections: one for P1 and one for the switch to P2.
        if (rec["kind"] == "http" && rec["path"] == "/client/connector") ++upgrades;
        if (rec["kind"] == "ws" && rec["event"] == "text") settings = rec["data"];
    }
    EXPECT_EQ(upgrades, 2);
    // The key is made from the account and the asset type, and the value is the ARCA entry of P2's
    // defaultRoutes. This is a comparison of text, so key order and spacing count as well.
    EXPECT_EQ(settings, R"({"body":{"settings":{"DEFAULT_ORDER_ROUTE_P2 STOCK":"ARCA"}},"type":"SAVE_USER_SETTINGS"})");
}

// The platform's current account is already the configured one, so these commands cover the path
// without a switch. All three run against the same simulator.
TEST_F(DxSessionE2e, PositionsOrdersAndAccounts) {
    store("username", "demo");
    store("password", "demo-password");
    auto scen = scenario();
    scen["current_account"] = "P2";
    start_sim(scen);
    write_config("[account]\nid = \"P2\"\n");

    auto positions = run({"positions"});
    ASSERT_EQ(positions.status, 0) << positions.err;
    EXPECT_EQ(positions.out,
              "Symbol          Qty         Cost   Cost Basis\n----------------------------------------------\n"
              "AAPL          150.0     27315.00       182.10\n");
    // When no second WebSocket is needed, the log must say so, and the line about saving state
    // ahead of one must not appear.
    EXPECT_THAT(positions.err, HasSubstr("needs_new_ws=false"));
    EXPECT_THAT(positions.err, Not(HasSubstr("before new WS")));

    auto orders = run({"orders"});
    ASSERT_EQ(orders.status, 0) << orders.err;
    EXPECT_EQ(orders.out,
              "Symbol       Side     Type      Qty      Price     Status\n"
              "---------------------------------------------------------\n"
              "NVDA          BUY    LIMIT     30.0     115.50    WORKING\n");

    auto accounts = run({"accounts"});
    ASSERT_EQ(accounts.status, 0) << accounts.err;
    // The asterisk marks the current account, and the asset types come from P2's tradeAssetTypes.
    // L1 has no such list, so its line is matched only as far as its type.
    EXPECT_THAT(accounts.out, HasSubstr("  P2 (PAPER-2) - Paper STOCK, ETF *\n"));
    EXPECT_THAT(accounts.out, HasSubstr("  L1 (LIVE-1) - Live"));
}

TEST_F(DxSessionE2e, JsonReportsAndOrderIds) {
    store("username", "demo");
    store("password", "demo-password");
    auto scen = scenario();
    scen["current_account"] = "P2";
    start_sim(scen);
    write_config("[account]\nid = \"P2\"\n");
    // Runs a command and returns its standard output as JSON. The checks inside are EXPECT because
    // a fatal ASSERT returns without a value, which a lambda returning json cannot do.
    auto parsed = [&](std::vector<std::string> args) {
        RunResult r = run(std::move(args));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_THAT(r.err, HasSubstr("Connecting to "));  // progress stays on standard error
        EXPECT_TRUE(json::accept(r.out)) << r.out;
        // With exceptions turned off, invalid text gives a discarded value here, after accept has
        // already recorded the failure along with the raw output.
        return json::parse(r.out, nullptr, false);
    };

    json status = parsed({"status", "--json"});
    // The inner braces around STOCK and ETF make an array: nlohmann builds an object only when
    // every element is itself a pair that starts with a string.
    EXPECT_EQ(status["account"], (json{{"id", "P2"},
                                       {"accountCode", "PAPER-2"},
                                       {"tradeAssetTypes", {"STOCK", "ETF"}},
                                       {"currency", "USD"},
                                       {"paperMoney", true}}));
    // Every metric the platform reported, by name, as numbers; the ones it did not report are left out.
    EXPECT_EQ(status["metrics"], scenario()["accounts"][1]["metrics"]);
    EXPECT_EQ(status["positionCount"], 1);
    EXPECT_EQ(status["orderCount"], 1);

    json positions = parsed({"positions", "--json"});
    // The array is compared whole, so a field the scenario did not give would fail it. Only the
    // instrument id changes type on the way; the amounts stay numbers.
    EXPECT_EQ(positions, json::parse(R"([{"accountId": "P2", "positionKey": {"instrumentId": "5001",
        "positionCode": "AAPL:P2"}, "quantity": 150.0, "cost": 27315.0, "costBasis": 182.1, "symbol": "AAPL"}])"));

    json orders = parsed({"orders", "--json"});
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0]["orderId"], "72001");  // a number on the wire, text in the record
    EXPECT_EQ(orders[0]["orderChainId"], "72001");
    EXPECT_EQ(orders[0]["legs"], json::parse(R"([{"instrument": "NVDA", "price": 115.5, "quantity": 30.0}])"));
    // The scenario gives no reject reason, so the key has to be absent, not null or empty.
    EXPECT_FALSE(orders[0].contains("rejectReason"));

    json accounts = parsed({"accounts", "--json"});
    EXPECT_EQ(accounts["currentAccount"], "P2");
    ASSERT_EQ(accounts["accounts"].size(), 3u);
    // L1 has no tradeAssetTypes in the scenario, and its record has to leave that key out too.
    EXPECT_EQ(accounts["accounts"][2], (json{{"id", "L1"}, {"accountCode", "LIVE-1"}, {"currency", "USD"},
                                             {"paperMoney", false}}));

    auto ids = run({"orders", "--ids"});
    ASSERT_EQ(ids.status, 0) << ids.err;
    // The ID column takes 13 characters, which widens the header from 57 to 70, hence the rule of
    // 70 dashes.
    EXPECT_EQ(ids.out,
              "ID           Symbol       Side     Type      Qty      Price     Status\n" + std::string(70, '-') +
                  "\n72001        NVDA          BUY    LIMIT     30.0     115.50    WORKING\n");
}

// The guard has to end the run before any report is printed, so standard output stays empty and
// the reason goes to standard error.
TEST_F(DxSessionE2e, LiveAccountIsRefused) {
    store("username", "demo");
    store("password", "demo-password");
    auto scen = scenario();
    scen["current_account"] = "L1";
    start_sim(scen);
    write_config("");  // no account configured: the snapshot's current account is the one checked

    auto r = run({"status"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("Connection failed: live account guard: account L1 is not a paper account "
                                 "(paperMoney=Some(false)). Set allow_live = true to trade on live accounts.\n"));
}

// The first run must come before the credentials are stored, or the missing case would not be
// reached. The second finds credentials in the keyring, and the platform turns them down.
TEST_F(DxSessionE2e, LoginAndCredentialFailures) {
    start_sim(scenario());
    write_config("[account]\nid = \"P1\"\n");

    auto missing = run({"status"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_THAT(missing.err, HasSubstr("Connection failed: config error: Failed to load credentials: "));
    EXPECT_THAT(missing.err, HasSubstr(" — No credentials saved. Open Settings and enter your broker "
                                       "username/password.\n"));

    store("username", "demo");
    store("password", "not-the-password");
    auto refused = run({"status"});
    EXPECT_EQ(refused.status, 1);
    // The platform's answer is quoted as indented JSON. Only its opening and the successful flag
    // are matched, so its other fields are free to change.
    EXPECT_THAT(refused.err, HasSubstr("Connection failed: login failed: Login failed: {\n  \"loginInfoTO\": {\n"));
    EXPECT_THAT(refused.err, HasSubstr("\"successful\": false"));
    EXPECT_THAT(refused.err, Not(HasSubstr("not-the-password")));
}

TEST_F(DxSessionE2e, SecureTransportsWithTheTestAuthority) {
    store("username", "demo");
    store("password", "demo-password");
    auto scen = scenario();
    scen["current_account"] = "P2";
    start_sim(scen, /*tls=*/true);
    write_config("[account]\nid = \"P2\"\n");

    // Without the test authority the certificate is refused.
    auto untrusted = run({"status"});
    EXPECT_EQ(untrusted.status, 1);
    EXPECT_THAT(untrusted.err, HasSubstr("Connection failed: HTTP error: "));

    Env env;
    // The variable is passed to this run alone, so the only difference from the refused run above
    // is the certificate it is told to accept.
    env.set["SSL_CERT_FILE"] = cert_.cert;
    auto r = run({"status"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Account:  P2 (PAPER-2)\n"));
    int upgrades = 0;
    for (const auto& rec : records()) {
        if (rec["kind"] == "http" && rec["path"] == "/client/connector") ++upgrades;
    }
    // One upgrade over both runs: the refused one did not get as far as a WebSocket, and the other
    // needed no switch because P2 was already current.
    EXPECT_EQ(upgrades, 1);
}

}  // namespace
}  // namespace kestrix::e2e
