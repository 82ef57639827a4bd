// The connect sequence against the simulated platform, with short waits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/dxtrade/connect.hpp"
#include "core/dxtrade/handle.hpp"
#include "tests/unit/dxtrade_session/sim_peer.hpp"

namespace kestrix::dxtrade {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::base_scenario;
using testing::fast_timings;
using testing::header_value;
using testing::json;
using testing::paper_account;
using testing::SimPeer;

// Builds the client side of a scenario: the user name and password are the ones `base_scenario`
// accepts, so a test that changes them there must change them here too. An `account` of nullopt
// leaves the choice to the account the server reports as current.
Config config_for(const SimPeer& sim, std::optional<std::string> account, bool allow_live = false) {
    Config c;
    c.broker.broker_type = BrokerType::Dxtrade;
    // The extra slash is deliberate: the first test expects the handle's base URL to equal
    // `sim.base_url()` without it, so connecting has to strip it.
    c.broker.base_url = sim.base_url() + "/";
    c.broker.runtime_username = "demo";
    c.broker.runtime_password = "demo-password";
    c.account.id = std::move(account);
    c.account.allow_live = allow_live;
    return c;
}

struct Connected {
    Result<BrokerConnection> session;
    std::string err;  // what the sequence wrote to standard error (the peer's lines removed)
};

// Runs one whole connect with standard error redirected. The redirection covers the whole process
// and googletest allows one capture at a time, so calls must not be nested or overlap.
Connected run_connect(const Config& config) {
    ::testing::internal::CaptureStderr();
    auto session = connect(config, fast_timings());
    return {std::move(session), testing::without_peer_lines(::testing::internal::GetCapturedStderr())};
}

// The "[connect]" progress lines, in order, without log timestamps.
std::vector<std::string> connect_lines(const std::string& err) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < err.size()) {
        auto end = err.find('\n', pos);
        // A last line without a newline still counts: `end` becomes the size, and `pos = end + 1`
        // then ends the loop.
        if (end == std::string::npos) end = err.size();
        auto line = err.substr(pos, end - pos);
        // The tag may follow a timestamp, so it is searched for anywhere in the line and the text
        // before it is cut. Lines without the tag are skipped.
        auto tag = line.find("[connect]");
        if (tag != std::string::npos) out.push_back(line.substr(tag));
        pos = end + 1;
    }
    return out;
}

// Asks for a minimum of zero records, so it does not wait for an event to arrive. Tests that need
// a text frame call `wait_records` directly, whose default minimum is one.
std::vector<json> ws_events(const SimPeer& sim, const std::string& event) {
    return sim.wait_records([&](const json& r) { return r["kind"] == "ws" && r["event"] == event; }, 0);
}

json locate(int id) {
    return json{{"orderId", id},          {"symbol", "XYZ"},      {"state", "LOCATE_OFFER_RECEIVED"},
                {"requestedQuantity", 100}, {"offerQuantity", 100}, {"offerPrice", 0.01},
                {"provider", "LOC1"},       {"createdTime", 1700000000000}};
}

// P1 is current and P2 is the target, so the switch needs a second socket. Only P1 has a
// destination and locates; P2 reports none, so the one destination and two requests found at the
// end can only have been carried over from the first socket.
TEST(DxSessionConnect, SwitchReopensTheWebSocketAndCarriesShortLocatesAcross) {
    auto scenario = base_scenario();
    auto p1 = paper_account("P1");
    p1["destinations"] = json::array({"LOC1"});
    p1["locates"] = json::array({locate(71), locate(72)});
    auto p2 = paper_account("P2");
    p2["destinations"] = json::array();
    // A route other than the "SMART" fallback, so the checks below can tell that the account's own
    // default route was used.
    p2["defaultRoutes"] = {{"STOCK", "ARCA"}};
    scenario["accounts"] = json::array({p1, p2});
    SimPeer sim(scenario);

    auto [session, err] = run_connect(config_for(sim, "P2"));
    ASSERT_TRUE(session) << session.error().to_string();

    auto lines = connect_lines(err);
    // The indexing below relies on this count, so it has to be an ASSERT.
    ASSERT_EQ(lines.size(), 7u) << err;
    EXPECT_EQ(lines[0], R"([connect] Account switch: target=P2, current=Some("P1"), needs_new_ws=true)");
    EXPECT_EQ(lines[1], "[connect] Pre-drain short locate: 1 destinations, 2 requests");
    EXPECT_EQ(lines[2], "[connect] Post-drain short locate: 1 destinations, 2 requests");
    EXPECT_EQ(lines[3], "[connect] Saved 1 destinations and 2 locates before new WS");
    EXPECT_EQ(lines[4], "[connect] New WS handshake: 0 destinations, 0 requests");
    EXPECT_EQ(lines[5], "[connect] Final short locate: 1 destinations, 2 requests");
    // The order of the cookies is not fixed, so the pattern accepts any sequence of quoted names.
    // It leaves no room for "=", so a value in the list would fail the match.
    EXPECT_THAT(lines[6], ContainsRegex(R"(^\[connect\] Final cookie keys: \[("[A-Z_-]+"(, )?)+\]$)"));
    EXPECT_THAT(lines[6], HasSubstr("\"DXT-ACCOUNT\""));
    // `connect_lines` cuts the timestamp off, so its format is checked on the raw output.
    EXPECT_THAT(err, ContainsRegex(R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]+\] \[connect\] Final cookie keys)"));

    // The session: the new account's state with the carried lists, and the handle's fields.
    const auto& state = session->state;
    ASSERT_TRUE(state.current_account_id());
    EXPECT_EQ(*state.current_account_id(), "P2");
    EXPECT_EQ(state.destinations(), std::vector<std::string>{"LOC1"});
    EXPECT_EQ(state.short_locates().size(), 2u);
    auto* handle = dynamic_cast<DxTradeHandle*>(session->handle.get());
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->base_url(), sim.base_url());
    EXPECT_EQ(handle->csrf_token(), "tok-123");
    EXPECT_EQ(handle->tracking_id(), "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
    EXPECT_EQ(handle->default_stock_route(), "ARCA");
    EXPECT_EQ(handle->active_account(), "P2");
    EXPECT_FALSE(handle->allow_live());
    auto headers = handle->auth_headers();
    // Sixteen is the full authenticated header set, in which the cookie comes last, at index 15.
    ASSERT_EQ(headers.size(), 16u);
    EXPECT_THAT(headers[15].value, HasSubstr("DXT-AUTH="));

    // Two WebSockets: the first closed by the client, the second with the switch's cookie; the route
    // saved over the second one.
    auto upgrades = sim.http("GET", "/client/connector");
    ASSERT_EQ(upgrades.size(), 2u);
    EXPECT_THAT(header_value(upgrades[1], "Cookie").value_or(""), HasSubstr("DXT-ACCOUNT=P2"));
    auto closes = ws_events(sim, "close");
    ASSERT_GE(closes.size(), 1u);
    EXPECT_EQ(closes[0]["conn"], 1);
    // Waits for at least one frame, because the server records it slightly after the client has
    // sent it.
    auto texts = sim.wait_records([](const json& r) { return r["kind"] == "ws" && r["event"] == "text"; });
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0]["conn"], 2);
    EXPECT_EQ(texts[0]["data"], R"({"body":{"settings":{"DEFAULT_ORDER_ROUTE_P2 STOCK":"ARCA"}},"type":"SAVE_USER_SETTINGS"})");
    // The REST route is only a fallback, so nothing may be sent there once the socket has taken
    // the setting.
    EXPECT_TRUE(sim.http("PUT", "/api/users/settings").empty());
    auto switches = sim.http("POST", "/api/accounts/switch");
    ASSERT_EQ(switches.size(), 1u);
    EXPECT_EQ(switches[0]["query"], "accountId=P2");

    // Secrets stay out of the output.
    EXPECT_THAT(err, Not(HasSubstr("demo-password")));
    // The cookie's name may appear in the key list above, but its value may not.
    EXPECT_THAT(err, Not(HasSubstr("DXT-ACCOUNT=P2")));

    // The streamer owns the second socket and streams from it.
    auto started = start_streamer(std::move(session->streamer));
    ASSERT_TRUE(started);
    auto ev = started->events.recv_for(std::chrono::seconds(5));
    EXPECT_TRUE(ev.has_value());
    // Gives up the test's end of the event channel before joining the streamer's threads; keep
    // this order.
    started->events = EventReceiver{};
    started->threads.join();
}

TEST(DxSessionConnect, SnapshotAccountIsTheTargetAndAnExistingRouteIsKept) {
    auto scenario = base_scenario();
    scenario["user_settings"] = {{"DEFAULT_ORDER_ROUTE_P1 STOCK", "EDGX"}};
    SimPeer sim(scenario);

    auto [session, err] = run_connect(config_for(sim, std::nullopt));
    ASSERT_TRUE(session) << session.error().to_string();
    auto lines = connect_lines(err);
    // Two lines fewer than with a new socket: the "Saved" and "New WS handshake" lines are absent,
    // which moves the final locate line from index 5 to 3.
    ASSERT_EQ(lines.size(), 5u) << err;
    EXPECT_EQ(lines[0], R"([connect] Account switch: target=P1, current=Some("P1"), needs_new_ws=false)");
    EXPECT_EQ(lines[3], "[connect] Final short locate: 0 destinations, 0 requests");

    EXPECT_EQ(sim.http("POST", "/api/accounts/switch").size(), 1u);  // posted although already current
    EXPECT_EQ(sim.http("GET", "/client/connector").size(), 1u);
    EXPECT_TRUE(ws_events(sim, "text").empty());
    EXPECT_TRUE(sim.http("PUT", "/api/users/settings").empty());
    auto* handle = dynamic_cast<DxTradeHandle*>(session->handle.get());
    ASSERT_NE(handle, nullptr);
    // The user's own "EDGX" setting stops the save but is not copied into the handle.
    EXPECT_EQ(handle->default_stock_route(), std::nullopt);  // no broker route for P1
    EXPECT_EQ(handle->active_account(), "P1");
}

// Three connects share one peer: a false `paperMoney` and a missing one are both refused, then the
// first account is accepted with `allow_live`.
TEST(DxSessionConnect, LiveAccountGuard) {
    auto scenario = base_scenario();
    auto live = paper_account("L1");
    live["paperMoney"] = false;
    auto unflagged = paper_account("L2");
    // A missing flag is a separate case from false: the error carries nullopt instead of
    // `Some(false)`.
    unflagged.erase("paperMoney");
    scenario["accounts"] = json::array({live, unflagged});
    scenario["current_account"] = "L1";
    SimPeer sim(scenario);

    auto refused = run_connect(config_for(sim, std::nullopt));
    ASSERT_FALSE(refused.session);
    EXPECT_EQ(refused.session.error().to_string(),
              "live account guard: account L1 is not a paper account (paperMoney=Some(false)). Set allow_live = "
              "true to trade on live accounts.");

    auto no_flag = run_connect(config_for(sim, "L2"));
    ASSERT_FALSE(no_flag.session);
    EXPECT_EQ(no_flag.session.error(), Error::live_account_guard("L2", std::nullopt));
    // No route is saved for a refused session.
    EXPECT_TRUE(ws_events(sim, "text").empty());

    // Allowed: the guard is skipped and the route step still runs (no broker route: the fallback).
    auto allowed = run_connect(config_for(sim, std::nullopt, /*allow_live=*/true));
    ASSERT_TRUE(allowed.session) << allowed.session.error().to_string();
    auto* handle = dynamic_cast<DxTradeHandle*>(allowed.session->handle.get());
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->default_stock_route(), "SMART");
    EXPECT_TRUE(handle->allow_live());
    auto texts = sim.wait_records([](const json& r) { return r["kind"] == "ws" && r["event"] == "text"; });
    // The peer's record spans all three connects, so exactly one frame also shows that the two
    // refused ones saved no route.
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_THAT(texts[0]["data"].get<std::string>(), HasSubstr(R"("DEFAULT_ORDER_ROUTE_L1 STOCK":"SMART")"));
}

// With no account configured and none current, the guard reports the id "unknown". It does so
// before the switch, hence no progress lines and no POST.
TEST(DxSessionConnect, NoCurrentAccountIsRefusedWithoutSelection) {
    auto scenario = base_scenario();
    scenario["current_account"] = nullptr;
    SimPeer sim(scenario);
    auto [session, err] = run_connect(config_for(sim, std::nullopt));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), Error::live_account_guard("unknown", std::nullopt));
    EXPECT_TRUE(connect_lines(err).empty()) << err;
    EXPECT_TRUE(sim.http("POST", "/api/accounts/switch").empty());
}

TEST(DxSessionConnect, ClosedSocketFallsBackToRestForTheRoute) {
    auto scenario = base_scenario();
    scenario["websocket"]["close_after_messages"] = 3;  // the server closes right after its snapshot start
    // Makes the REST fallback fail as well, to show that an unsaved route costs a warning and not
    // the session.
    scenario["faults"] = {{"settings", {{"status", 500}, {"body", "nope"}}}};
    SimPeer sim(scenario);
    auto [session, err] = run_connect(config_for(sim, std::nullopt));
    ASSERT_TRUE(session) << session.error().to_string();
    EXPECT_THAT(err, HasSubstr("[connect] WARNING: Could not set default stock route via REST: HTTP 500 from " +
                               sim.base_url() + "/api/users/settings: nope\n"));
    auto puts = sim.http("PUT", "/api/users/settings");
    ASSERT_EQ(puts.size(), 1u);
    // `sent_header_names` keeps the order sent, so this checks both the order and that no
    // browser-style headers are added.
    EXPECT_EQ(testing::sent_header_names(puts[0]), (std::vector<std::string>{"Content-Type", "X-CSRF-Token", "Cookie"}));
    EXPECT_EQ(header_value(puts[0], "Content-Type"), "application/json; charset=UTF-8");
    EXPECT_EQ(header_value(puts[0], "X-CSRF-Token"), "tok-123");
    // Over REST the body is the bare settings object, without the "body" and "type" wrapper used
    // on the socket.
    EXPECT_EQ(puts[0]["body"], R"({"settings":{"DEFAULT_ORDER_ROUTE_P1 STOCK":"SMART"}})");
    auto* handle = dynamic_cast<DxTradeHandle*>(session->handle.get());
    ASSERT_NE(handle, nullptr);
    // The handle keeps the chosen route even though the server refused to store it.
    EXPECT_EQ(handle->default_stock_route(), "SMART");
}

}  // namespace
}  // namespace kestrix::dxtrade
