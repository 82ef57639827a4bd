// The web session against the simulated platform: login, account switch, WebSocket handshake and stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <system_error>

#include "core/dxtrade/auth.hpp"
#include "core/dxtrade/browser.hpp"
#include "core/dxtrade/stream.hpp"
#include "tests/support/stream_join.hpp"
#include "tests/unit/dxtrade_session/sim_peer.hpp"
#include "tests/unit/net/peer.hpp"
#include "tests/support/diagnostics.hpp"

namespace kestrix::dxtrade {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::base_scenario;
using testing::fast_timings;
using testing::header_value;
using testing::json;
using testing::sent_header_names;
using testing::SimPeer;

// Cookies are not kept by this helper: login() and switch_account() take a CookieJar beside the
// client, so a test decides which calls share a session by passing the same jar.
net::HttpClient browser_client() { return net::HttpClient(browser_client_options(5000ms)); }

TEST(DxSessionLogin, LogsInLikeABrowser) {
    SimPeer sim(base_scenario());
    auto http = browser_client();
    CookieJar jar;
    // Trailing slashes are not part of the base URL.
    auto base = normalize_base_url(sim.base_url() + "//");
    // One call makes two requests, both checked below: a GET of / and then a POST to
    // /api/auth/login. The page has to come first, because the POST already carries its cookies
    // and the returned token depends on the page (the next test removes it and gets an empty one).
    auto token = login(http, base, "demo", "demo-password", jar);
    ASSERT_TRUE(token) << token.error().to_string();
    EXPECT_EQ(*token, "tok-123");
    EXPECT_NE(jar.find("DXT-AUTH"), nullptr);
    // find() gives a null pointer for an unknown cookie, so this has to be an ASSERT: the next
    // line dereferences the result.
    ASSERT_NE(jar.find("LOGIN_ATTEMPT"), nullptr);
    EXPECT_EQ(*jar.find("LOGIN_ATTEMPT"), "");  // expired by the server, kept blank

    auto page = sim.http("GET", "/");
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0]["query"], "");
    // Recorded headers are [name, value] pairs in the order they were sent, so [1][0] is the name
    // of the second header and [1][1] its value.
    EXPECT_EQ(page[0]["headers"][1][0], "User-Agent");
    EXPECT_EQ(page[0]["headers"][1][1], std::string(kUserAgent));
    // The expected names are taken from navigation_headers() itself. This proves that the list is
    // sent whole and in order, but a change to the list's content will not fail here.
    std::vector<std::string> nav;
    for (const auto& h : navigation_headers()) nav.push_back(h.name);
    EXPECT_EQ(sent_header_names(page[0]), nav);

    auto call = sim.http("POST", "/api/auth/login");
    ASSERT_EQ(call.size(), 1u);
    // The body is compared as text, so key order and spacing count: password comes before
    // username, with no blanks.
    EXPECT_EQ(call[0]["body"], R"({"password":"demo-password","username":"demo"})");
    // ElementsAre fixes the order as well as the set. A header added, dropped or moved fails the
    // test. Login sends no X-CSRF-Token, unlike the account switch further down.
    EXPECT_THAT(sent_header_names(call[0]),
                ElementsAre("Content-Type", "Accept", "Accept-Language", "Accept-Encoding", "X-Requested-With",
                            "Sec-CH-UA", "Sec-CH-UA-Mobile", "Sec-CH-UA-Platform", "Sec-Fetch-Dest",
                            "Sec-Fetch-Mode", "Sec-Fetch-Site", "Origin", "Referer", "Cookie"));
    // Origin has no trailing slash while Referer has exactly one. The base went in with two extra
    // slashes, so these two checks also show that normalize_base_url() removed them.
    EXPECT_EQ(header_value(call[0], "Origin"), sim.base_url());
    EXPECT_EQ(header_value(call[0], "Referer"), sim.base_url() + "/");
    // value_or("") turns a missing Cookie header into a failed substring match instead of a read
    // from an empty optional.
    auto cookie = header_value(call[0], "Cookie").value_or("");
    EXPECT_THAT(cookie, HasSubstr("JSESSIONID="));
    EXPECT_THAT(cookie, HasSubstr("DXT-LOCALE=en_US"));
}

// A null csrf_token stands for a page without a token. Login then succeeds with an empty string,
// so callers must test the result itself for failure and not whether the token is empty.
TEST(DxSessionLogin, PageWithoutTokenStillLogsIn) {
    auto scenario = base_scenario();
    scenario["csrf_token"] = nullptr;
    SimPeer sim(scenario);
    auto http = browser_client();
    CookieJar jar;
    auto token = login(http, sim.base_url(), "demo", "demo-password", jar);
    ASSERT_TRUE(token) << token.error().to_string();
    EXPECT_EQ(*token, "");
    // The missing token must not stop login() after the page request: the POST still goes out,
    // once.
    EXPECT_EQ(sim.http("POST", "/api/auth/login").size(), 1u);
}

// The fault list is used up one entry per login attempt, and a null entry means no fault. The
// order of the three calls below therefore decides which failure each one meets: a refusal, then
// status 500, then a dropped connection.
TEST(DxSessionLogin, FailuresKeepTheirKindAndNeverShowThePassword) {
    auto scenario = base_scenario();
    // Second login attempt: a status failure; third: the connection dropped without an answer (a POST is
    // never sent a second time).
    scenario["faults"] = {{"login", json::array({nullptr, {{"status", 500}, {"body", "oops"}}, {{"close", true}}})}};
    SimPeer sim(scenario);
    auto http = browser_client();
    CookieJar jar;

    // No fault is set for this attempt, so the peer itself turns down the wrong password. The
    // message repeats the server's JSON answer, indented by two spaces.
    auto refused = login(http, sim.base_url(), "demo", "wrong-secret", jar);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Error::Kind::Login);
    EXPECT_THAT(refused.error().message(), StartsWith("Login failed: {\n  \"loginInfoTO\": {\n    \"errorCode\""));

    // A bad status is reported with the URL and the response body, so the text shows both where
    // the call went and what came back.
    auto status = login(http, sim.base_url(), "demo", "wrong-secret", jar);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().to_string(), "HTTP error: HTTP 500 from " + sim.base_url() + "/api/auth/login: oops");

    auto transport = login(http, sim.base_url(), "demo", "wrong-secret", jar);
    ASSERT_FALSE(transport);
    EXPECT_EQ(transport.error().kind(), Error::Kind::Http);

    // Two of these messages quote what the server sent, so the whole to_string() text is searched
    // for the password, not just a fixed prefix. The braced list copies the errors, leaving the
    // results above untouched.
    for (const auto& e : {refused.error(), status.error(), transport.error()}) {
        EXPECT_EQ(e.to_string().find("wrong-secret"), std::string::npos) << e.to_string();
    }
}

// A login answer nested far beyond the reader's cap is a clear error, read without recursion.
TEST(DxSessionLogin, AnAnswerNestedWithoutEndIsAClearError) {
    // This peer is the plain network one, not the simulated platform. The /deep path is part of
    // the base URL, so what login() requests lies below it.
    net::test::Peer peer;
    auto http = browser_client();
    CookieJar jar;
    auto token = login(http, "http://" + peer.authority() + "/deep", "demo", "demo-password", jar);
    ASSERT_FALSE(token);
    // Exceeding the 128 levels is reported as a failure to read the answer, with the IO prefix,
    // and not as a refused login.
    EXPECT_EQ(token.error().to_string(), "IO error: Failed to read JSON: JSON nested deeper than 128 levels");
}

// The answer holds the text "true" where a boolean belongs. Accepting it by loose conversion would
// report a session that the server did not clearly grant.
TEST(DxSessionLogin, StringTrueIsNotASuccessfulLogin) {
    auto scenario = base_scenario();
    scenario["login_response"] = {{"loginInfoTO", {{"successful", "true"}}}};
    SimPeer sim(scenario);
    auto http = browser_client();
    CookieJar jar;
    auto r = login(http, sim.base_url(), "demo", "demo-password", jar);
    ASSERT_FALSE(r);
    // The two prefixes have different sources: to_string() puts "login failed: " in front, and
    // message() itself begins with "Login failed: ", as the refusal test above shows.
    EXPECT_EQ(r.error().to_string(), "login failed: Login failed: {\n  \"loginInfoTO\": {\n    \"successful\": \"true\"\n  }\n}");
}

// Three switches are made against four fault entries. The first two entries are null, so P2
// succeeds and P3 meets its 403 from switch_refuse; the third drops the connection. The fourth is
// a drop too, so sending the last request again would not rescue it.
TEST(DxSessionSwitch, RefusalIsReportedAndNotAFailure) {
    auto scenario = base_scenario();
    scenario["accounts"].push_back(testing::paper_account("P2"));
    scenario["accounts"].push_back(testing::paper_account("P3"));
    scenario["switch_refuse"] = {{"P3", {{"status", 403}, {"html", "<p>no</p>"}}}};
    scenario["faults"] = {{"switch", json::array({nullptr, nullptr, {{"close", true}}, {{"close", true}}})}};
    SimPeer sim(scenario);
    auto http = browser_client();
    CookieJar jar;
    auto token = login(http, sim.base_url(), "demo", "demo-password", jar).value();

    // A successful switch stores the chosen account as the DXT-ACCOUNT cookie in the jar, which is
    // how later requests on that jar carry it.
    ASSERT_TRUE(switch_account(http, sim.base_url(), token, "P2", jar));
    ASSERT_NE(jar.find("DXT-ACCOUNT"), nullptr);
    EXPECT_EQ(*jar.find("DXT-ACCOUNT"), "P2");

    // Capturing starts after the successful switch and is taken right after the refused one, so
    // the exact comparison below sees the text of that single call.
    testsupport::CapturedDiagnostics diagnostics;
    auto refused = switch_account(http, sim.base_url(), token, "P3", jar);
    auto err = diagnostics.take();
    // A refusal by HTTP status still returns success, so the return value alone cannot tell a
    // caller that the account changed. Only a transport failure, as in the next call, becomes an
    // error.
    EXPECT_TRUE(refused);
    EXPECT_EQ(err, "[auth] switch_account got 403 for account P3: <p>no</p>\n");

    auto transport = switch_account(http, sim.base_url(), token, "P2", jar);
    ASSERT_FALSE(transport);
    EXPECT_EQ(transport.error().kind(), Error::Kind::Http);

    auto posts = sim.http("POST", "/api/accounts/switch");
    // Only the first two posts are looked at, so a lower bound is enough to make the indexes
    // valid.
    ASSERT_GE(posts.size(), 2u);
    EXPECT_EQ(posts[0]["query"], "accountId=P2");
    // The account travels in the query string. The body is empty even though a Content-Type header
    // is sent.
    EXPECT_EQ(posts[0]["body"], "");
    EXPECT_THAT(sent_header_names(posts[0]),
                ElementsAre("Content-Type", "Accept", "Accept-Language", "Accept-Encoding", "X-Requested-With",
                            "X-CSRF-Token", "Sec-CH-UA", "Sec-CH-UA-Mobile", "Sec-CH-UA-Platform", "Sec-Fetch-Dest",
                            "Sec-Fetch-Mode", "Sec-Fetch-Site", "Origin", "Referer", "Cookie"));
    // The token returned by login() comes back as X-CSRF-Token, so the two calls must belong to
    // the same session.
    EXPECT_EQ(header_value(posts[0], "X-CSRF-Token"), "tok-123");
    // The second switch carries the cookie the first one set.
    EXPECT_THAT(header_value(posts[1], "Cookie").value_or(""), HasSubstr("DXT-ACCOUNT=P2"));
}

// The id "a b&c=d" holds a space, an ampersand and an equals sign, which become %20, %26 and %3D.
// Left as they are, the ampersand would end accountId and start a second parameter named c.
TEST(DxSessionSwitch, AccountIdIsPercentEncoded) {
    SimPeer sim(base_scenario());
    auto http = browser_client();
    CookieJar jar;
    auto token = login(http, sim.base_url(), "demo", "demo-password", jar).value();
    testsupport::CapturedDiagnostics diagnostics;
    EXPECT_TRUE(switch_account(http, sim.base_url(), token, "a b&c=d", jar));  // unknown: 400, reported
    auto err = diagnostics.take();
    // The diagnostic shows the id as the caller gave it, not the encoded form used in the URL.
    EXPECT_THAT(err, StartsWith("[auth] switch_account got 400 for account a b&c=d: "));
    auto posts = sim.http("POST", "/api/accounts/switch");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["query"], "accountId=a%20b%26c%3Dd");
}

// Logs in against the peer and returns the jar's Cookie header for the WebSocket.
std::string logged_in_cookies(const SimPeer& sim) {
    auto http = browser_client();
    CookieJar jar;
    // ASSERT macros need a function returning void, so this one uses EXPECT. After a failed login
    // the caller still goes on, with whatever cookies the jar holds.
    EXPECT_TRUE(login(http, sim.base_url(), "demo", "demo-password", jar));
    // Client and jar end with this function; the returned string is all the handshake needs from
    // the login.
    return jar.to_header_string();
}

TEST(DxSessionHandshake, ReadsTheSnapshotAndTrackingId) {
    auto scenario = base_scenario();
    scenario["destinations"] = json::array({"LOC1", "LOC2"});
    // With garbage_frames switched on, the handshake still has to produce the complete snapshot
    // checked below.
    scenario["websocket"]["garbage_frames"] = true;
    SimPeer sim(scenario);
    auto cookies = logged_in_cookies(sim);

    auto hs = handshake(sim.base_url(), cookies, fast_timings());
    ASSERT_TRUE(hs) << hs.error().to_string();
    // The id comes from the server: the upgrade request below sends X-Atmosphere-tracking-id=0.
    EXPECT_EQ(hs->tracking_id, "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
    EXPECT_TRUE(hs->state.connected());
    EXPECT_EQ(hs->state.status(), "Connected");
    ASSERT_TRUE(hs->state.current_account_id());
    EXPECT_EQ(*hs->state.current_account_id(), "P1");
    EXPECT_EQ(hs->state.destinations(), (std::vector<std::string>{"LOC1", "LOC2"}));
    EXPECT_FALSE(hs->peer_closed);

    auto upgrade = sim.http("GET", "/client/connector");
    ASSERT_EQ(upgrade.size(), 1u);
    // The query is compared as exact text, parameter order included. In Content-Type the slash is
    // %2F, the semicolon %3B and the space a plus sign, while switch_account() writes a space as
    // %20, so the two encodings must not be merged.
    EXPECT_EQ(upgrade[0]["query"],
              "X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript&X-Atmosphere-Transport=websocket"
              "&X-Atmosphere-TrackMessageSize=true&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8"
              "&X-atmo-protocol=true&sessionState=dx-new&guest-mode=false");
    // Names are read from the raw record here so that Host is covered too. The full list also
    // shows that no WebSocket extension is offered.
    std::vector<std::string> names;
    for (const auto& h : upgrade[0]["headers"]) names.push_back(h[0]);
    EXPECT_THAT(names, ElementsAre("Host", "Cookie", "Origin", "Connection", "Upgrade", "Sec-WebSocket-Version",
                                   "Sec-WebSocket-Key"));
    EXPECT_EQ(header_value(upgrade[0], "Cookie"), cookies);
    EXPECT_EQ(header_value(upgrade[0], "Origin"), sim.base_url());
    // Nothing is sent on the socket during the handshake.
    EXPECT_TRUE(sim.wait_records([](const json& r) { return r["kind"] == "ws" && r["event"] == "text"; }, 1, 0ms)
                    .empty());
}

TEST(DxSessionHandshake, SilentOrClosingServerStillGivesAConnectedState) {
    {
        auto scenario = base_scenario();
        // A server that sends no messages is not an error: the handshake gives up waiting and
        // returns a connected state with no accounts and an empty tracking id.
        scenario["websocket"]["silent"] = true;
        SimPeer sim(scenario);
        auto hs = handshake(sim.base_url(), logged_in_cookies(sim), fast_timings());
        ASSERT_TRUE(hs) << hs.error().to_string();
        EXPECT_TRUE(hs->state.connected());
        EXPECT_EQ(hs->state.status(), "Connected");
        EXPECT_TRUE(hs->state.accounts().empty());
        EXPECT_EQ(hs->tracking_id, "");
    }
    {
        auto scenario = base_scenario();
        scenario["websocket"]["close_after_messages"] = 1;  // ACCOUNTS, then Close
        SimPeer sim(scenario);
        auto hs = handshake(sim.base_url(), logged_in_cookies(sim), fast_timings());
        ASSERT_TRUE(hs) << hs.error().to_string();
        // An early Close is reported through peer_closed while the call still succeeds, and the
        // one account received before it is kept.
        EXPECT_TRUE(hs->peer_closed);
        EXPECT_EQ(hs->state.accounts().size(), 1u);
    }
}

TEST(DxSessionHandshake, UpgradeFailureIsAWebSocketError) {
    SimPeer sim(base_scenario());
    auto hs = handshake(sim.base_url(), "", fast_timings());  // no session cookies: refused
    ASSERT_FALSE(hs);
    // The refusal happens at the HTTP upgrade, yet it is reported as a WebSocket error and not as
    // an Http one.
    EXPECT_EQ(hs.error().kind(), Error::Kind::WebSocket);
}

// Ends a started stream however the test leaves: drop the receiver, then join the thread.
struct StopStream {
    // Only a reference is held, so a StopStream must be declared after the stream it ends; it is
    // then destroyed first.
    StreamStart& s;
    ~StopStream() {
        // The receiver has to go before the join. The stream thread ends because its receiver is
        // gone, so joining first could wait on a thread with no reason to stop. Tests that have
        // already joined reach this join a second time.
        s.events = EventReceiver{};
        s.threads.join();
    }
};

TEST(DxSessionStream, EventsPongHeartbeatsAndSilentEndWhenReceiverIsGone) {
    auto scenario = base_scenario();
    scenario["accounts"].push_back(testing::paper_account("P2"));
    // Keepalives are turned off so that the line stays quiet and the first event received is a
    // heartbeat.
    scenario["websocket"]["keepalive_ms"] = 0;
    scenario["websocket"]["ping_payload"] = "pp-1";
    scenario["websocket"]["ping_after_ms"] = 1600;  // after the handshake's last read has timed out
    SimPeer sim(scenario);
    auto http = browser_client();
    CookieJar jar;
    auto token = login(http, sim.base_url(), "demo", "demo-password", jar).value();
    auto timings = fast_timings();
    auto hs = handshake(sim.base_url(), jar.to_header_string(), timings);
    ASSERT_TRUE(hs);

    // The socket is moved out of the handshake result, so from here on the streamer owns it and
    // hs->socket must not be used.
    DxTradeStreamer streamer(std::move(hs->socket), timings.stream_read_timeout);
    // start() is called on an rvalue: the streamer is used up by it, and what remains to work with
    // is the returned StreamStart.
    auto started = std::move(streamer).start();
    ASSERT_TRUE(started);
    auto& events = started->events;
    StopStream stop{*started};

    // The Ping is answered with the same payload.
    auto pongs = sim.wait_records([](const json& r) { return r["kind"] == "ws" && r["event"] == "pong"; });
    ASSERT_EQ(pongs.size(), 1u);
    // The payload "pp-1" in hex: p is 70, p is 70, the hyphen is 2d and the digit 1 is 31.
    EXPECT_EQ(pongs[0]["data_hex"], "70702d31");

    // A quiet stream sends heartbeats; a pushed message arrives as its events.
    auto first = events.recv_for(2s);
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::holds_alternative<event::Heartbeat>(*first));
    // The request goes over HTTP but its result is expected on the WebSocket, which ties the two
    // channels to one session through the shared jar.
    ASSERT_TRUE(switch_account(http, sim.base_url(), token, "P2", jar));
    bool switched = false;
    // Heartbeats and other events may come before the switch, so they are skipped. The limit of 40
    // events keeps a switch that does not arrive from looping forever on heartbeats.
    for (int i = 0; i < 40 && !switched; ++i) {
        auto ev = events.recv_for(2s);
        ASSERT_TRUE(ev);
        if (auto* s = std::get_if<event::AccountSwitched>(&*ev)) {
            switched = true;
            EXPECT_EQ(s->account_id, "P2");
        }
    }
    EXPECT_TRUE(switched);

    // Dropping the receiver ends the thread after its next read, closing the socket, without a line.
    ::testing::internal::CaptureStderr();
    // events is a reference to started->events, so this assignment destroys the receiver the
    // stream thread is sending to.
    events = EventReceiver{};
    // Joining before the captured text is read makes sure the thread has written all it is going
    // to write.
    started->threads.join();
    EXPECT_EQ(testing::without_peer_lines(::testing::internal::GetCapturedStderr()), "");
    auto closes = sim.wait_records([](const json& r) { return r["kind"] == "ws" && r["event"] == "close"; });
    EXPECT_EQ(closes.size(), 1u);
}

TEST(DxSessionStream, EndingLines) {
    struct Case {
        int close_after;          // snapshot messages before the server's Close
        std::string line;         // the ending line the stream thread writes
    };
    // 1: the Close arrives during the handshake, so the stream thread's first read fails.
    // 3: the handshake ends (settle window) before the Close, which the stream thread then reads.
    const Case cases[] = {{1, "[ws] Stream error (closing): "}, {3, "[ws] Server sent Close frame — stream ending\n"}};
    for (const auto& c : cases) {
        auto scenario = base_scenario();
        scenario["websocket"]["close_after_messages"] = c.close_after;
        // One message per frame with a 300 ms gap spreads the snapshot out in time. That is what
        // places the Close inside the handshake for 1 and after it for 3.
        scenario["websocket"]["messages_per_frame"] = 1;
        scenario["websocket"]["frame_gap_ms"] = 300;
        SimPeer sim(scenario);
        auto timings = fast_timings();
        auto hs = handshake(sim.base_url(), logged_in_cookies(sim), timings);
        ASSERT_TRUE(hs);
        ::testing::internal::CaptureStderr();
        auto started = DxTradeStreamer(std::move(hs->socket), timings.stream_read_timeout).start();
        ASSERT_TRUE(started);
        StopStream stop{*started};
        // The channel disconnects once the thread has ended.
        while (true) {
            auto ev = started->events.recv_for(5s);
            // Either an event or a disconnect is fine here. A timeout after 5 s is neither, so a
            // thread that hangs fails the test instead of keeping the loop going.
            ASSERT_TRUE(ev || ev.error() == RecvError::Disconnected) << c.close_after;
            if (!ev) break;
        }
        started->threads.join();
        EXPECT_THAT(testing::without_peer_lines(::testing::internal::GetCapturedStderr()), StartsWith(c.line)) << c.close_after;
        // Only the broken read is a failure the consumer is told of; the server's Close is a normal end.
        EXPECT_EQ(started->end->failure().has_value(), c.close_after == 1) << c.close_after;
    }
}

// A quiet stream (no keepalives, no heartbeat due for a minute): a gone receiver is still noticed, and
// dropping the stream itself stops the thread; either way the socket is closed towards the server.
TEST(DxSessionStream, AQuietStreamEndsPromptlyWhenDropped) {
    // The first pass drops only the receiver; the second keeps the receiver and drops the rest of
    // the stream. This separates the two ways a thread is told to stop.
    for (bool whole_stream : {false, true}) {
        auto scenario = base_scenario();
        scenario["websocket"]["keepalive_ms"] = 0;
        SimPeer sim(scenario);
        auto hs = handshake(sim.base_url(), logged_in_cookies(sim), fast_timings());
        ASSERT_TRUE(hs);
        // The 60 s read timeout is far above the 10 s limits used below, so the thread cannot pass
        // by simply waiting for its read to time out.
        auto started = DxTradeStreamer(std::move(hs->socket), 60s).start();
        ASSERT_TRUE(started);
        // Taken before started is moved from, because the outcome is examined after the stream
        // itself is gone.
        auto end = started->end;
        EventReceiver kept;
        if (whole_stream) {
            // Moving the receiver out first keeps it alive past the block, so the thread's end
            // cannot be put down to a missing receiver.
            kept = std::move(started->events);
            StreamStart dropped = std::move(*started);  // stopped and joined when this block ends
        } else {
            started->events = EventReceiver{};
            EXPECT_TRUE(testsupport::joins_on_their_own(started->threads, 10s));
        }
        auto closes = sim.wait_records([](const json& r) { return r["kind"] == "ws" && r["event"] == "close"; });
        EXPECT_EQ(closes.size(), 1u) << whole_stream;
        // Being dropped by the consumer is a normal end in both passes and leaves no failure
        // behind.
        EXPECT_FALSE(end->failure()) << whole_stream;
        if (whole_stream) {
            EXPECT_EQ(kept.recv_for(10s).error(), RecvError::Disconnected);
        }
    }
}

// A stream thread the system refuses to start is an Error; the socket is released.
TEST(DxSessionStream, AThreadThatCannotStartIsAnError) {
    SimPeer sim(base_scenario());
    auto hs = handshake(sim.base_url(), logged_in_cookies(sim), fast_timings());
    ASSERT_TRUE(hs);
    // The replacement starter throws the std::system_error that std::jthread itself throws when no
    // thread can be created. The return type must be spelled out, since a body that only throws
    // would be deduced as void.
    ThreadStarter refuse = [](std::move_only_function<void()>) -> std::jthread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    auto started = DxTradeStreamer(std::move(hs->socket), 5s, refuse).start();
    ASSERT_FALSE(started);
    // The exception does not leave start(): it comes back as an Io error whose message begins with
    // fixed text.
    EXPECT_EQ(started.error().kind(), Error::Kind::Io);
    EXPECT_THAT(started.error().message(), StartsWith("Failed to start the WebSocket stream thread: "));
    // No thread ever ran, so this close record shows that the failed start itself let go of the
    // socket it had been given.
    auto closes = sim.wait_records([](const json& r) { return r["kind"] == "ws" && r["event"] == "close"; });
    EXPECT_EQ(closes.size(), 1u);
}

// A message over the size limit ends the stream: the consumer sees the channel close and learns why.
TEST(DxSessionStream, MessageOverTheLimitEndsTheStreamWithItsFailure) {
    net::test::Peer peer;
    net::WsConnectOptions options;
    options.url = "ws://" + peer.authority() + "/ws?mode=big";
    // The limit belongs to the socket, so it is set before connecting and moves into the streamer
    // with it.
    options.max_message_size = 1000;
    auto socket = net::WebSocket::connect(options);
    ASSERT_TRUE(socket) << socket.error().text();
    ::testing::internal::CaptureStderr();
    auto started = DxTradeStreamer(std::move(*socket), 5000ms).start();
    ASSERT_TRUE(started);
    StopStream stop{*started};
    auto ev = started->events.recv_for(10s);
    ASSERT_FALSE(ev);
    // The channel says only that it is closed. The reason has to be read from started->end, as is
    // done after the join.
    EXPECT_EQ(ev.error(), RecvError::Disconnected);
    started->threads.join();
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), StartsWith("[ws] Stream error (closing): "));
    auto failure = started->end->failure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), Error::Kind::WebSocket);
    EXPECT_THAT(failure->message(), HasSubstr("message too big"));
}

TEST(DxSessionStream, WebSocketUrl) {
    // https becomes wss and http becomes ws. Host, port and any path of the base are kept, and the
    // connector path is added behind them: /app gives /app/client/connector.
    EXPECT_THAT(websocket_url("https://h.example:8443/app"),
                StartsWith("wss://h.example:8443/app/client/connector?X-Atmosphere-tracking-id=0&"));
    EXPECT_THAT(websocket_url("http://127.0.0.1:1"), StartsWith("ws://127.0.0.1:1/client/connector?"));
}

}  // namespace
}  // namespace kestrix::dxtrade
