// The byte-level rules of the web session: header sets, cookie jar, CSRF token, login body and answer check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "core/dxtrade/browser.hpp"
#include "core/dxtrade/connect_steps.hpp"
#include "core/dxtrade/cookie_jar.hpp"
#include "core/dxtrade/handle.hpp"
#include "core/dxtrade/login_rules.hpp"
#include "core/dxtrade/snapshot_phase.hpp"

namespace kestrix::dxtrade {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Keeps the order and any duplicates, so comparing the result checks the sequence of the headers
// and not just their presence.
std::vector<std::string> names_of(const HeaderList& headers) {
    std::vector<std::string> out;
    for (const auto& h : headers) out.push_back(h.name);
    return out;
}

// The authenticated set is spelled out in full; the login and account switch sets are then checked
// as that list with names left out.
TEST(DxSessionHeaders, ThreeColumnsOfTheRequestSetInOrder) {
    auto all = request_headers(RequestKind::Authenticated, "https://b.example", "tok", "trk", "a=1");
    EXPECT_THAT(names_of(all),
                ElementsAre("Content-Type", "Accept", "Accept-Language", "Accept-Encoding", "X-Requested-With",
                            "X-CSRF-Token", "X-Atmosphere-tracking-id", "Sec-CH-UA", "Sec-CH-UA-Mobile",
                            "Sec-CH-UA-Platform", "Sec-Fetch-Dest", "Sec-Fetch-Mode", "Sec-Fetch-Site", "Origin",
                            "Referer", "Cookie"));
    EXPECT_EQ(all[0].value, "application/json; charset=UTF-8");
    EXPECT_EQ(all[5].value, "tok");
    EXPECT_EQ(all[6].value, "trk");
    EXPECT_EQ(all[7].value, R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")");
    EXPECT_EQ(all[7].value.size(), 65u);
    EXPECT_EQ(all[9].value, "\"Linux\"");
    EXPECT_EQ(all[13].value, "https://b.example");
    // Referer is the base URL plus a slash, while Origin is the base URL as given.
    EXPECT_EQ(all[14].value, "https://b.example/");
    EXPECT_EQ(all[15].value, "a=1");

    auto login = request_headers(RequestKind::Login, "u", "tok", "trk", "");
    auto sw = request_headers(RequestKind::AccountSwitch, "u", "tok", "trk", "");
    auto without = [&](std::initializer_list<std::string_view> drop) {
        auto names = names_of(all);
        // Erasing keeps the remaining names in their order, so the smaller sets must also follow
        // the order of the full one.
        std::erase_if(names, [&](const std::string& n) { return std::ranges::find(drop, n) != drop.end(); });
        return names;
    };
    // The token and tracking id are passed in for a login too, yet their headers are left out: the
    // request kind decides, not whether a value is there.
    EXPECT_EQ(names_of(login), without({"X-CSRF-Token", "X-Atmosphere-tracking-id"}));
    EXPECT_EQ(names_of(sw), without({"X-Atmosphere-tracking-id"}));
    // Empty values still produce their headers.
    EXPECT_EQ(login.back().name, "Cookie");
    EXPECT_EQ(login.back().value, "");
    EXPECT_EQ(kUserAgent.size(), 101u);
}

TEST(DxSessionHeaders, NavigationSetAndBaseUrl) {
    EXPECT_THAT(names_of(navigation_headers()),
                ElementsAre("Accept", "Accept-Language", "Accept-Encoding", "Sec-CH-UA", "Sec-CH-UA-Mobile",
                            "Sec-CH-UA-Platform", "Sec-Fetch-Dest", "Sec-Fetch-Mode", "Sec-Fetch-Site",
                            "Sec-Fetch-User", "Upgrade-Insecure-Requests"));
    EXPECT_EQ(navigation_headers()[2].value, "gzip, deflate, br, zstd");
    // All trailing slashes go, while the port and the path stay.
    EXPECT_EQ(normalize_base_url("https://h:8443/x///"), "https://h:8443/x");
    EXPECT_EQ(normalize_base_url("https://h"), "https://h");
    EXPECT_EQ(encode_query_component("Ab9-._"), "Ab9-._");
    // Encoding works on UTF-8 bytes with uppercase hex, so "é" becomes %C3%A9. A space becomes
    // %20, not "+".
    EXPECT_EQ(encode_query_component("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
}

// Header names match in any letter case, everything from the first ";" is dropped, and spaces
// around the name and value are trimmed while inner ones stay.
TEST(DxSessionCookieJar, SetCookieRules) {
    CookieJar jar;
    net::Headers headers = {
        {"Set-Cookie", "JSESSIONID=abc; Path=/; HttpOnly"},
        {"set-cookie", "  spaced  =  v 1  ; Secure"},
        {"SET-COOKIE", "noequals; Path=/"},
        {"Set-Cookie", "blank=; Max-Age=0"},
        {"Set-Cookie", "=anon"},
        {"Set-Cookie", "whole=x=y"},
        {"X-Other", "ignored=1"},
    };
    jar.merge_headers(headers);
    jar.merge_set_cookie("JSESSIONID=later");
    // The five are JSESSIONID, spaced, blank, the empty name and whole. The entry without "=" and
    // the unrelated header add nothing, and the second JSESSIONID replaces the first.
    EXPECT_EQ(jar.size(), 5u);
    EXPECT_EQ(*jar.find("JSESSIONID"), "later");
    EXPECT_EQ(*jar.find("spaced"), "v 1");
    EXPECT_EQ(*jar.find("blank"), "");
    EXPECT_EQ(*jar.find(""), "anon");
    // The split is at the first "=", so later ones belong to the value.
    EXPECT_EQ(*jar.find("whole"), "x=y");
    // An absent cookie gives a null pointer, unlike a blank one, which is found with an empty
    // value.
    EXPECT_EQ(jar.find("noequals"), nullptr);

    // Blanking never removes; the header shows the name with nothing after "=".
    CookieJar one;
    one.merge_set_cookie("sid=1");
    one.merge_set_cookie("sid=; Max-Age=0");
    EXPECT_EQ(one.to_header_string(), "sid=");
}

TEST(DxSessionCookieJar, HeaderAndKeyLineCarryNamesNotValues) {
    CookieJar jar;
    EXPECT_EQ(jar.to_header_string(), "");
    // An empty jar still prints one empty name; the length is that of the cookie header string.
    EXPECT_EQ(cookie_keys_line(jar), R"([sls] Cookie keys: [""] (len=0))");
    jar.merge_set_cookie("a=secret1");
    jar.merge_set_cookie("b=secret22");
    auto header = jar.to_header_string();
    // The jar promises no order, so both are accepted here and in the key line below.
    EXPECT_TRUE(header == "a=secret1; b=secret22" || header == "b=secret22; a=secret1") << header;
    EXPECT_THAT(jar.names(), UnorderedElementsAre("a", "b"));
    auto line = cookie_keys_line(jar);
    // The length counts the whole header: 9 for "a=secret1", 2 for "; " and 10 for "b=secret22"
    // make 21.
    EXPECT_THAT(line, ::testing::AnyOf(R"([sls] Cookie keys: ["a", "b"] (len=21))",
                                       R"([sls] Cookie keys: ["b", "a"] (len=21))"));
    EXPECT_EQ(line.find("secret"), std::string::npos);
    EXPECT_EQ(names_list_text({"q\"x"}), R"(["q\"x"])");
    // An entry without "=" counts as a name in full, although the jar itself would not store such
    // a cookie.
    EXPECT_THAT(cookie_header_names("a=1; noval; c=x=y"), ElementsAre("a", "noval", "c"));
}

TEST(DxSessionLogin, CsrfTokenExtraction) {
    struct Case { std::string_view page; std::string_view token; };
    // Each page pairs with the exact text expected. Entities are not decoded, and a missing name,
    // content or closing quote gives an empty token. In the last case the first element's empty
    // content is final; the second element is not tried.
    const Case cases[] = {
        {R"(<meta name="csrf" content="T0k&amp;en">)", "T0k&amp;en"},
        {R"(<html><body>no token</body></html>)", ""},
        // content= before name= in the same element: the next content= anywhere after the name is taken.
        {R"(<meta content="early" name="csrf"><meta name="x" content="later">)", "later"},
        {R"(<meta content="early" name="csrf">)", ""},
        {R"(<meta name="csrf" content="unterminated)", ""},
        {R"(<meta name="csrf" content=""><meta name="csrf" content="second">)", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_csrf_token(c.page), c.token) << c.page;
}

TEST(DxSessionLogin, BodyIsCompactSortedAndEscaped) {
    EXPECT_EQ(login_body("user", "pw").value(), R"({"password":"pw","username":"user"})");
    EXPECT_EQ(login_body("u\"1", "p\\w\n").value(), R"({"password":"p\\w\n","username":"u\"1"})");
    // The bytes FF and FE never occur in valid UTF-8, so the body cannot be written as JSON. This
    // must come back as a login error, not as an exception.
    auto bad = login_body("u", "\xff\xfe");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), Error::Kind::Login);
}

TEST(DxSessionLogin, OnlyTheJsonTrueIsASuccessfulLogin) {
    EXPECT_TRUE(check_login_response(R"({"loginInfoTO":{"successful":true}})"));
    // Covers wrong value types, a missing key, and a root or `loginInfoTO` that is not an object;
    // each must give an error without throwing.
    for (std::string_view body : {R"({"loginInfoTO":{"successful":"true"}})", R"({"loginInfoTO":{"successful":1}})",
                                  R"({"loginInfoTO":{"successful":null}})", R"({"loginInfoTO":{}})", R"([1,2])",
                                  R"({"loginInfoTO":[true]})", R"("x")"}) {
        auto r = check_login_response(body);
        ASSERT_FALSE(r) << body;
        EXPECT_EQ(r.error().kind(), Error::Kind::Login) << body;
    }
    auto refused = check_login_response(R"({"z":1,"loginInfoTO":{"successful":false,"reason":"bad"}})");
    // The refusal is printed with two-space indents and sorted keys, so "z" comes last although it
    // was sent first.
    EXPECT_EQ(refused.error().message(),
              "Login failed: {\n  \"loginInfoTO\": {\n    \"reason\": \"bad\",\n    \"successful\": false\n  },\n"
              "  \"z\": 1\n}");
    // Control characters in the refusal stay escaped, C1 ones included: the text goes to a terminal.
    auto hostile = check_login_response("{\"loginInfoTO\":{\"reason\":\"\\u001b[2J\xc2\x9b" "31m\"}}");
    // The bytes C2 9B are the UTF-8 form of U+009B. The input literal is split before "31m"
    // because a hex escape would otherwise swallow the digits.
    EXPECT_EQ(hostile.error().message(),
              "Login failed: {\n  \"loginInfoTO\": {\n    \"reason\": \"\\u001b[2J\\u009b31m\"\n  }\n}");
    // The account id in the switch line is server text too.
    EXPECT_EQ(account_switch_line("P2", std::string("P\x1b]0;x\x07"), true),
              "[connect] Account switch: target=P2, current=Some(\"P\\u{1b}]0;x\\u{7}\"), needs_new_ws=true\n");
    auto not_json = check_login_response("<html>");
    ASSERT_FALSE(not_json);
    // An answer that is not JSON at all is an Io error, which keeps it apart from a refused login.
    EXPECT_EQ(not_json.error().kind(), Error::Kind::Io);
    EXPECT_THAT(not_json.error().message(), ::testing::StartsWith("Failed to read JSON: "));
}

// The phase is handed every point in time, so the deadlines are tested without sleeping.
TEST(DxSessionSnapshotPhase, DeadlinesAndTrackingIdRules) {
    using namespace std::chrono_literals;
    Timings t;
    t.snapshot_deadline = 12s;
    t.settle_window = 3s;
    SnapshotPhase::Clock::time_point t0{};
    SnapshotPhase phase(t0, t);
    EXPECT_FALSE(phase.expired(t0 + 11s));
    // The limit is inclusive: at exactly 12s the phase has expired.
    EXPECT_TRUE(phase.expired(t0 + 12s));

    phase.on_tracking_id(std::string("first"));
    phase.on_tracking_id(std::nullopt);
    phase.on_tracking_id(std::string("second"));  // the later one wins while collecting
    EXPECT_EQ(phase.tracking_id(), "second");
    // A frame that did not bring the accounts leaves the snapshot deadline in force.
    phase.on_frame_applied(false, t0 + 5s);
    EXPECT_FALSE(phase.settling());
    // Settling starts at 10s and lasts 3s, so the phase now ends at 13s instead of 12s.
    phase.on_frame_applied(true, t0 + 10s);
    EXPECT_TRUE(phase.settling());
    EXPECT_FALSE(phase.expired(t0 + 12s));  // the settle window replaces the snapshot deadline
    EXPECT_TRUE(phase.expired(t0 + 13s));
    // Restarting the window here would move the end to 15s.
    phase.on_frame_applied(true, t0 + 12s);  // a second ACCOUNTS frame does not extend the window
    EXPECT_TRUE(phase.expired(t0 + 13s));
    phase.on_tracking_id(std::string("third"));  // held one is kept while settling
    EXPECT_EQ(phase.tracking_id(), "second");

    SnapshotPhase empty(t0, t);
    empty.on_frame_applied(true, t0 + 1s);
    empty.on_tracking_id(std::string("late"));  // taken while settling because none is held
    EXPECT_EQ(empty.tracking_id(), "late");
}

// The web session is gone when the platform answers 401 or 403, as the answer's status says: a text that
// only reads like such an answer (a locate refusal, a transport failure) is no such answer.
TEST(DxSessionGone, ByTheAnswersStatus) {
    const DxTradeHandle handle(DxTradeHandleFields{});
    struct Case {
        Error failure;
        bool gone;
    };
    const Case cases[] = {
        {Error::http("HTTP 401 from https://p/api/x: Unauthorized").with_http_status(401), true},
        {Error::http("HTTP 403 from https://p/api/x: Forbidden").with_http_status(403), true},
        {Error::http("HTTP 500 from https://p/api/x: oops").with_http_status(500), false},
        {Error::http("HTTP 401 from the locate desk: not enough shares"), false},
        {Error::http("Failed to connect to p port 443").with_transport(TransportKind::Refused), false},
        {Error::websocket("connection closed without a Close frame").with_transport(TransportKind::Closed), false},
    };
    for (const Case& c : cases) EXPECT_EQ(handle.connection_gone(c.failure), c.gone) << c.failure.to_string();
}

TEST(DxSessionStockRoute, UserRouteIsTheSettingOfTheCurrentAccount) {
    AppState s;
    // The setting arrives before any account is current. It is kept, and starts to count once
    // account 12345 becomes current, because the key contains that id.
    s.apply(event::UserSettings{{{"DEFAULT_ORDER_ROUTE_12345 STOCK", "R"}}});
    EXPECT_FALSE(has_user_stock_route(s));  // no current account
    s.apply(event::Accounts{.accounts = {Account{.id = "12345"}}, .current = Account{.id = "12345"}});
    EXPECT_TRUE(has_user_stock_route(s));
    // New settings replace the old set instead of merging with it, so the route key is gone.
    s.apply(event::UserSettings{{{"x", "1"}, {"y", "2"}}});
    EXPECT_FALSE(has_user_stock_route(s));
}

}  // namespace
}  // namespace kestrix::dxtrade
