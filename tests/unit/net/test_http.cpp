/*
 * Runs the HTTP client against peer processes on the loopback interface, started per test, and
 * checks what comes back and what the peer says it received. The peer reports requests as JSON, so
 * header order, method and body are compared after a trip over a socket. A call yields a response
 * or a failure; a failure is either a transport one with a text or a status one that holds the
 * answer, and to_error() turns it into the general Error. The fixture supplies a plain client,
 * while tests that need a deadline or a CA file build their own.
 */
#include "core/net/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include <fmt/format.h>

#include "tests/unit/net/peer.hpp"

namespace kestrix::net {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::Peer;
using test::TlsPeer;

// Shared by the clients built here and by the expected header list below, so the value sent and
// the value compared cannot drift apart.
const std::string ua = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/133.0.0.0 Safari/537.36";
// Has to equal, byte for byte, what the peer compresses for /gzip and /deflate: 50 times 16
// characters, 800 bytes, with the trailing space included.
const std::string compressed_text = [] {
    std::string s;
    for (int i = 0; i < 50; ++i) s += "compressed text ";
    return s;
}();

// GoogleTest builds a new fixture object for each test, so `client` starts without connections
// left over from another test. The library setup runs once for the suite, before the first of
// those objects exists.
class NetHttp : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(global_init()); }
    HttpClient client{ClientOptions{UserAgent{ua}}};
};

// Reads the header list out of an /echo or /final answer. The peer sends it as an array of name
// and value pairs, not as an object, which keeps order and repeated names. A body that is not
// JSON, or lacks the key, throws and so fails the test.
Headers raw_headers_of(const HttpResponse& r) {
    Headers out;
    const auto doc = nlohmann::json::parse(r.body);
    for (const auto& pair : doc.at("raw_headers")) {
        out.push_back(Header{pair.at(0).get<std::string>(), pair.at(1).get<std::string>()});
    }
    return out;
}

TEST_F(NetHttp, SendsHeadersInTheGivenOrderWithEmptyValuesForEveryMethod) {
    Peer peer;
    // The two empty values, X-CSRF-Token and Cookie, have to arrive as headers with an empty
    // value; a client that drops them fails the comparison below.
    const Headers given{
        {"Content-Type", "application/json; charset=UTF-8"},
        {"Accept", "*/*"},
        {"Accept-Encoding", "gzip, deflate, br, zstd"},
        {"X-CSRF-Token", ""},
        {"Sec-CH-UA", R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")"},
        {"Origin", "http://" + peer.authority()},
        {"Cookie", ""},
    };
    struct Case {
        Method method;
        std::string name;
        std::string body;
    };
    // POST appears with and without a body because an empty POST must still announce a length of
    // 0, while a GET or a DELETE without a body announces none.
    for (const Case& c : {Case{Method::Get, "GET", ""}, Case{Method::Post, "POST", R"({"a":1})"},
                          Case{Method::Post, "POST", ""}, Case{Method::Put, "PUT", "{}"},
                          Case{Method::Delete, "DELETE", ""}}) {
        SCOPED_TRACE(c.name + " body=" + c.body);
        auto r = client.request(c.method, "http://" + peer.authority() + "/echo?x=1", given, c.body);
        ASSERT_TRUE(r) << r.error().to_error().to_string();
        // Host and User-Agent come from the client and lead the list; the caller's headers follow
        // in their given order.
        Headers expected{{"Host", peer.authority()}, {"User-Agent", ua}};
        expected.insert(expected.end(), given.begin(), given.end());
        // Content-Length is expected last. The body {"a":1} gives 7, the empty POST gives 0 and
        // the PUT of {} gives 2.
        if (c.method != Method::Get && !(c.method == Method::Delete && c.body.empty())) {
            expected.push_back({"Content-Length", std::to_string(c.body.size())});
        }
        // Compares the whole list, so an additional header, a changed order or different letter
        // case in a name fails as well as a missing header does.
        EXPECT_EQ(raw_headers_of(*r), expected);
        auto echoed = nlohmann::json::parse(r->body);
        EXPECT_EQ(echoed.at("method"), c.name);
        EXPECT_EQ(echoed.at("body"), c.body);
        EXPECT_EQ(echoed.at("path_qs"), "/echo?x=1");
    }
}

TEST_F(NetHttp, DecodesCompressedBodiesWhenTheCallerAcceptsThem) {
    Peer peer;
    for (std::string path : {"/gzip", "/deflate"}) {
        SCOPED_TRACE(path);
        // The caller's own Accept-Encoding header is what switches decoding on; there is no
        // separate option for it.
        auto r = client.get("http://" + peer.authority() + path, {{"Accept-Encoding", "gzip, deflate, br, zstd"}});
        ASSERT_TRUE(r) << r.error().to_error().to_string();
        EXPECT_EQ(r->body, compressed_text);
        // Without the header the bytes arrive as sent.
        auto raw = client.get("http://" + peer.authority() + path, {});
        ASSERT_TRUE(raw);
        // Without that header the client must leave the body alone, even though the peer still
        // compresses it. The check is merely that the bytes differ from the plain text.
        EXPECT_NE(raw->body, compressed_text);
    }
}

TEST_F(NetHttp, FollowsRedirectsAndReportsEverySetCookieOfTheChain) {
    Peer peer;
    auto r = client.get("http://" + peer.authority() + "/redirect", {{"Cookie", "k=v"}});
    ASSERT_TRUE(r) << r.error().to_error().to_string();
    EXPECT_EQ(r->status, 200);
    // The reported URL is the one that finally answered, not the one asked for.
    EXPECT_EQ(r->url, "http://" + peer.authority() + "/final");
    // The redirect answer's cookie first, then the final answer's; names matched without regard to case;
    // duplicates kept in order.
    EXPECT_THAT(r->header_values("SET-COOKIE"),
                ElementsAre("hop=1; Path=/", "session=abc; Path=/; HttpOnly", "blank=; Max-Age=0"));
    EXPECT_EQ(r->header("content-type"), "application/json; charset=utf-8");
    // The caller's Cookie header goes to the redirect target on the same origin too.
    EXPECT_THAT(raw_headers_of(*r), ::testing::Contains(Header{"Cookie", "k=v"}));
}

// "/hop/{code}?to=..." on `from`, redirecting to `to`.
std::string hop_url(const std::string& from, int code, const std::string& to) {
    // Escapes the characters that would otherwise end or split the `to` parameter. The percent
    // sign has to be among them because `to` may itself be a hop URL: a colon becomes %3A, and one
    // level further out %253A, so each hop decodes exactly one layer and passes the rest on
    // intact.
    std::string encoded;
    for (char c : to)
        encoded += std::string_view(":/?=&%").find(c) != std::string_view::npos ? fmt::format("%{:02X}", c) : std::string(1, c);
    return from + "/hop/" + std::to_string(code) + "?to=" + encoded;
}

// What a peer's /echo and /final answered so far.
nlohmann::json received_by(HttpClient& client, const Peer& peer) {
    auto r = client.get("http://" + peer.authority() + "/received", {});
    // Throws because the ASSERT macros need a function returning void; the exception still fails
    // the calling test.
    if (!r) throw std::runtime_error(r.error().to_error().to_string());
    return nlohmann::json::parse(r->body);
}

// Redirects are followed as a browser follows them and no further: the login body (the password) and the
// session's cookie and CSRF token never reach another origin, a POST turns into a GET where a browser's
// would, and cookies set along the chain are kept.
TEST_F(NetHttp, RedirectsAreFollowedAsABrowserDoesAndNeverCarrySecretsToAnotherOrigin) {
    Peer home;
    Peer other;  // another port: another origin
    const std::string here = "http://" + home.authority();
    const std::string there = "http://" + other.authority();
    const std::string login = R"({"password":"hunter2-secret","username":"demo"})";
    // Two header sets separate the reasons for a refusal: `session` holds the cookie and the
    // token, while `anonymous` leaves the method and the body as the sole things that can matter.
    const Headers session{{"Content-Type", "application/json"}, {"X-CSRF-Token", "tok-1"}, {"Cookie", "sid=s1"}};
    const Headers anonymous{{"Content-Type", "application/json"}};
    struct Case {
        std::string what;
        Method method;
        int code;
        std::string target;
        Headers headers;
        std::optional<std::string> refusal;  // part of the refusal text; nullopt when followed
        std::string method_seen;             // how the target saw the request when followed
        bool body_seen;
    };
    // The first four cases are refused and the last four followed. A 302 turns the POST into a GET
    // and drops the body, so without session headers it may go to the other origin. A 307 or 308
    // would repeat the body there, so it is refused. A 303 turns even a PUT into a GET, whereas a
    // 301 changes nothing about a PUT.
    const Case cases[] = {
        {"302 after the login POST, with the session, to another origin", Method::Post, 302, there + "/echo", session,
         "Cookie to another origin", "", false},
        {"307 keeps the POST and its body: refused at another origin", Method::Post, 307, there + "/echo", anonymous,
         "with its body at another origin", "", false},
        {"308 likewise", Method::Post, 308, there + "/echo", anonymous, "with its body at another origin", "", false},
        {"CSRF token alone", Method::Get, 302, there + "/echo", {{"X-CSRF-Token", "tok-1"}}, "X-CSRF-Token", "", false},
        {"302 after a POST becomes a GET without body", Method::Post, 302, there + "/echo", anonymous, std::nullopt,
         "GET", false},
        {"303 after a PUT becomes a GET without body", Method::Put, 303, here + "/echo", session, std::nullopt, "GET",
         false},
        {"307 within the origin keeps method, body and session", Method::Post, 307, here + "/echo", session,
         std::nullopt, "POST", true},
        {"301 after a PUT keeps it within the origin", Method::Put, 301, here + "/echo", session, std::nullopt, "PUT",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both peers live through the whole table and their lists carry over from case to case, so
        // a refused redirect is recognised by the combined count staying where it was before the
        // request.
        const auto before = received_by(client, other).size() + received_by(client, home).size();
        auto r = client.request(c.method, hop_url(here, c.code, c.target), c.headers, login);
        auto seen = received_by(client, other);
        // `seen` is the other peer's list since the start of the test, so requests of earlier
        // cases are checked again. The followed cross-origin 302 puts a GET in it, which must show
        // an empty body and no cookie.
        for (const auto& request : seen) EXPECT_EQ(request.at("body"), "") << request.dump();
        for (const auto& request : seen) EXPECT_TRUE(request.at("cookie").is_null()) << request.dump();
        if (c.refusal) {
            ASSERT_FALSE(r);
            ASSERT_TRUE(r.error().is_transport());
            EXPECT_THAT(r.error().transport_text(), HasSubstr("refused to follow the redirect"));
            // The text must also name the particular reason, so a redirect refused on other
            // grounds than the case intends does not pass.
            EXPECT_THAT(r.error().transport_text(), HasSubstr(*c.refusal));
            EXPECT_EQ(seen.size() + received_by(client, home).size(), before);  // nothing reached /echo
            continue;
        }
        ASSERT_TRUE(r) << r.error().to_error().to_string();
        EXPECT_EQ(r->url, c.target);
        auto echoed = nlohmann::json::parse(r->body);
        EXPECT_EQ(echoed.at("method"), c.method_seen);
        // When a body is expected it must be the complete login text; after a change to GET it
        // must be empty.
        EXPECT_EQ(echoed.at("body"), c.body_seen ? login : "");
        // The redirect answer came from the request's own origin: its cookie is kept.
        EXPECT_THAT(r->header_values("Set-Cookie"), ::testing::Contains("hop" + std::to_string(c.code) + "=1; Path=/"));
    }

    // Cookies of every answer of a same-origin chain, in the order received.
    auto chain = client.post(hop_url(here, 302, hop_url(here, 307, here + "/final")), session, login);
    ASSERT_TRUE(chain) << chain.error().to_error().to_string();
    EXPECT_THAT(chain->header_values("set-cookie"),
                ElementsAre("hop302=1; Path=/", "hop307=1; Path=/", "session=abc; Path=/; HttpOnly", "blank=; Max-Age=0"));
    // The outer 302 turns the POST into a GET, and the 307 after it keeps the method it is given,
    // which by then is GET.
    EXPECT_EQ(nlohmann::json::parse(chain->body).at("method"), "GET");

    // Never from https to http, even without a body or session.
    TlsPeer secure;
    // This client trusts the secure peer's certificate, so the first request gets its answer and
    // the step down to http is what fails.
    HttpClient tls(ClientOptions{UserAgent{ua}, RequestTimeout{}, CaFile{secure.cert.cert}});
    auto down = tls.get(hop_url("https://" + secure.peer.authority(), 302, there + "/echo"), {});
    ASSERT_FALSE(down);
    EXPECT_THAT(down.error().transport_text(), HasSubstr("it leaves https for http"));

    // A redirect loop ends after ten hops.
    auto loop = client.get(hop_url(here, 302, hop_url(here, 302, hop_url(here, 302, hop_url(here, 302, hop_url(here, 302,
                           hop_url(here, 302, hop_url(here, 302, hop_url(here, 302, hop_url(here, 302, hop_url(here, 302,
                           hop_url(here, 302, here + "/echo"))))))))))), {});
    // The address nests eleven hops, one more than the limit, and would reach /echo if all were
    // followed. The client follows ten and gives up on the eleventh redirect.
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().transport_text(), "Maximum (10) redirects followed");
}

TEST_F(NetHttp, StatusFailureCarriesTheAnswer) {
    Peer peer;
    const std::string url = "http://" + peer.authority() + "/status/503";
    auto r = client.post(url, {{"Content-Type", "text/plain"}}, "x");
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is_status());
    // The pointer comes from the failure held in `r`, so it is used up before `r` is moved further
    // down.
    const HttpResponse* answer = r.error().response();
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->status, 503);
    EXPECT_EQ(answer->body, "oops 503");
    EXPECT_EQ(answer->url, url);
    EXPECT_THAT(answer->header_values("set-cookie"), ElementsAre("failed=yes"));
    EXPECT_EQ(r.error().to_error().to_string(), "HTTP error: HTTP 503 from " + url + ": oops 503");
    // into_result changes the HTTP failure into the program's general error. The status survives
    // as a field of its own, and the transport kind stays empty because the server did answer.
    auto as_result = into_result(std::move(r));
    ASSERT_FALSE(as_result);
    EXPECT_EQ(as_result.error().kind(), Error::Kind::Http);
    EXPECT_EQ(as_result.error().http_status(), 503);
    EXPECT_EQ(as_result.error().transport(), std::nullopt);
    // 399 is still a success.
    EXPECT_TRUE(client.get("http://" + peer.authority() + "/status/399", {}));
}

// An error answer's body in the error line: a short one whole (it often carries the broker's reason), a
// long HTML page summed up by its title (or the status's reason phrase) and size, a long text cut; one short
// line with no control character in it.
TEST_F(NetHttp, StatusFailureShowsAShortBodyWholeAndSumsUpAPage) {
    Peer peer;
    const std::string filler(2900, 'x');
    // Pads with spaces to an exact size, so the byte counts in the expected texts are known.
    // `page` must not be longer than `size`: the subtraction is unsigned and would wrap round to a
    // huge count.
    auto sized = [](std::string page, std::size_t size) { return page + std::string(size - page.size(), ' '); };
    // `status`, `type` and `body` describe the answer the peer is asked to give; `shown` is the
    // part of the error line expected after the URL.
    struct Case {
        long status;
        std::string type;
        std::string body;
        std::string shown;
    };
    // A page is recognised by its type in either letter case, or by its content, as with the
    // doctype sent as text/plain. Without a title the reason phrase stands in, and 599 has none.
    // In the TEXT/HTML case white space in the title shrinks to single spaces and the cut falls at
    // 80 characters, counted before control characters are written out: the text up to the y's has
    // 26, which leaves 54 of them. The 40-byte page is shown whole.
    const Case cases[] = {
        {502, "text/html",
         sized("<html><head><title>502 Bad Gateway</title></head><body><center><h1>502 Bad Gateway</h1></center>" +
                   filler.substr(0, 2000),
               3000),
         "\"502 Bad Gateway\" (HTML page, 3000 bytes)"},
        {503, "text/plain", sized("<!DOCTYPE html>\n<html><body>down</body></html>", 1000),
         "Service Unavailable (HTML page, 1000 bytes)"},
        {599, "application/xhtml+xml; charset=utf-8", sized("<p>no title</p>", 300), "(HTML page, 300 bytes)"},
        {500, "text/html", "<html><body>pre-check down</body></html>", "<html><body>pre-check down</body></html>"},
        {502, "TEXT/HTML",
         "<HTML><TITLE lang=en>\n  Gateway\x1b]0;owned\x07\t  trouble " + std::string(300, 'y') + "</TITLE>",
         "\"Gateway\\x1b]0;owned\\x07 trouble " + std::string(80 - 26, 'y') + "\u2026\" (HTML page, 360 bytes)"},
        {400, "application/json", R"({"message":"Insufficient buying power"})",
         R"({"message":"Insufficient buying power"})"},
        {409, "text/plain", "line one\nline \x1b[31mtwo", "line one\\x0aline \\x1b[31mtwo"},
        {500, "text/plain", filler, filler.substr(0, 200) + "\u2026 (2900 bytes)"},
    };
    for (const Case& c : cases) {
        const std::string url = "http://" + peer.authority() + "/reply/" + std::to_string(c.status);
        // /reply sends the posted body back with the posted Content-Type and the status from the
        // path, so each case scripts its own answer.
        auto r = client.post(url, {{"Content-Type", c.type}}, c.body);
        ASSERT_FALSE(r) << c.body;
        ASSERT_TRUE(r.error().is_status());
        EXPECT_EQ(r.error().response()->body, c.body) << "the answer itself is kept whole";
        const std::string line = fmt::format("HTTP {} from {}: {}", c.status, url, c.shown);
        // The comparison covers the complete Error, so the status has to be set as a field and not
        // merely mentioned in the text.
        EXPECT_EQ(r.error().to_error(), Error::http(line).with_http_status(static_cast<int>(c.status)));
        EXPECT_EQ(r.error().description(), line);
        // The limit covers the whole line, URL included. The 2900-character answer comes closest
        // to it, with 200 characters kept.
        EXPECT_LT(line.size(), 300u) << line;
        EXPECT_EQ(line.find_first_of("\x1b\x07\n"), std::string::npos) << line;
    }
}

TEST_F(NetHttp, TransportFailuresCarryTheLibraryText) {
    Peer peer;
    // Supplies a port on which connections are refused; it has to stay in scope until the request
    // to it has been made.
    testsupport::ReservedPort reserved;
    const int port = reserved.port();
    auto refused = client.get("http://127.0.0.1:" + std::to_string(port) + "/", {});
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().is_transport());
    EXPECT_THAT(refused.error().transport_text(),
                StartsWith("Failed to connect to 127.0.0.1 port " + std::to_string(port)));
    // Converting the failure keeps the library's text unchanged and adds the transport kind, so
    // callers need not parse the text to learn that the connection was refused.
    EXPECT_EQ(refused.error().to_error(),
              Error::http(refused.error().transport_text()).with_transport(TransportKind::Refused));

    // 300 ms is shorter than /slow takes to answer, so the deadline always strikes first. The
    // shared client keeps its default timeout.
    HttpClient impatient(ClientOptions{UserAgent{ua}, RequestTimeout{Millis(300)}});
    auto late = impatient.get("http://" + peer.authority() + "/slow", {});
    ASSERT_FALSE(late);
    ASSERT_TRUE(late.error().is_transport());
    EXPECT_THAT(late.error().transport_text(), StartsWith("Operation timed out after"));

    // A header that would split the request is refused before anything is sent.
    auto injected = client.get("http://" + peer.authority() + "/echo", {{"X-CSRF-Token", "a\r\nEvil: 1"}});
    ASSERT_FALSE(injected);
    EXPECT_THAT(injected.error().transport_text(), HasSubstr("X-CSRF-Token"));
}

TEST_F(NetHttp, TransportFailuresSayHowTheyFailedAndWhetherTheRequestMayHaveArrived) {
    // An order whose answer is lost may have been carried out; one that never left was not. The caller tells
    // them apart by this field alone.
    Peer peer;
    TlsPeer tls;
    testsupport::ReservedPort reserved;
    HttpClient impatient(ClientOptions{UserAgent{ua}, RequestTimeout{Millis(300)}});
    const std::string base = "http://" + peer.authority();
    struct Case {
        const char* what;
        // A reference, so that a case can pick either the shared client or the impatient one; both
        // outlive the table.
        const HttpClient& client;
        std::string url;
        Headers headers;
        // True as soon as the request may have been written to the connection, whatever went wrong
        // afterwards.
        bool may_have_arrived;
        // Empty when the client itself turned the request down, since no connection was involved.
        std::optional<TransportKind> transport;
    };
    // The first four cases fail before the request leaves: at connecting, at name lookup, in the
    // TLS handshake, and at the check of the headers. The last two fail after it was written, so
    // the server may have acted on it.
    const Case cases[] = {
        {"refused connection", client, "http://127.0.0.1:" + std::to_string(reserved.port()) + "/drop", {}, false,
         TransportKind::Refused},
        {"unresolvable name", client, "http://no-such-host.invalid/drop", {}, false, TransportKind::Unresolved},
        {"TLS handshake refused (untrusted certificate)", client, "https://" + tls.peer.authority() + "/drop", {}, false,
         TransportKind::Tls},
        {"header refused before sending", client, base + "/drop", {{"X-CSRF-Token", "a\r\nEvil: 1"}}, false,
         std::nullopt},
        {"connection dropped after the request", client, base + "/drop", {}, true, TransportKind::Closed},
        {"deadline after the request was written", impatient, base + "/slow", {}, true, TransportKind::TimedOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto posted = c.client.post(c.url, c.headers, "{}");
        ASSERT_FALSE(posted);
        ASSERT_TRUE(posted.error().is_transport());
        EXPECT_EQ(posted.error().may_have_arrived(), c.may_have_arrived) << posted.error().transport_text();
        // The flag has to survive the conversion to Error, because that is the form in which the
        // outcome is passed on.
        EXPECT_EQ(posted.error().to_error().outcome_unknown(), c.may_have_arrived);
        EXPECT_EQ(posted.error().to_error().transport(), c.transport) << posted.error().transport_text();
        EXPECT_EQ(posted.error().to_error().http_status(), std::nullopt);
    }
    // An answer, even an error page, is no unknown outcome.
    auto answered = client.post(base + "/status/502", {}, "{}");
    ASSERT_FALSE(answered);
    EXPECT_FALSE(answered.error().may_have_arrived());
    EXPECT_FALSE(answered.error().to_error().outcome_unknown());
}

TEST_F(NetHttp, APostIsNeverSentTwiceWhenTheConnectionDropsWithoutAnAnswer) {
    // A reused keep-alive connection that dies before any answer makes the transfer library retry the
    // request on a new connection. For a POST (an order, a locate) or a DELETE (a cancel) the server may
    // already have acted on it.
    Peer peer;
    const std::string base = "http://" + peer.authority();
    // Number of /drop requests the peer should have counted so far: 1 after the POST and 2 after
    // the DELETE. A silent retry would put the peer one ahead.
    int hits = 0;
    for (Method method : {Method::Post, Method::Delete}) {
        // Without this request /drop would run on a fresh connection, and the case of a reused one
        // going dead would not be tested.
        ASSERT_TRUE(client.get(base + "/echo", {}));  // leaves a connection to reuse
        auto sent = client.request(method, base + "/drop", {{"Content-Type", "application/json"}}, "{}");
        ASSERT_FALSE(sent);
        EXPECT_TRUE(sent.error().is_transport());
        // Asked after the failure, so a second attempt made inside the call above is already part
        // of the count.
        auto count = client.get(base + "/hits", {});
        ASSERT_TRUE(count);
        EXPECT_EQ(count->body, std::to_string(++hits)) << static_cast<int>(method);
    }
}

TEST_F(NetHttp, VerifiesCertificatesAndHostNames) {
    TlsPeer good;
    TlsPeer other_name("DNS:other.test");
    struct Case {
        std::string what;
        std::string url;
        std::optional<CaFile> ca;
        bool ok;
    };
    const std::string path = "/echo";
    const std::string port = std::to_string(good.peer.port());
    // The certificates are self-signed, so each one serves as its own CA file. "Another CA"
    // connects to the good peer while trusting the other peer's certificate, which has to fail
    // although the address matches.
    for (const Case& c : {
             Case{"trusted, IP name", "https://127.0.0.1:" + port + path, CaFile{good.cert.cert}, true},
             Case{"trusted, DNS name", "https://localhost:" + port + path, CaFile{good.cert.cert}, true},
             Case{"not in the system store", "https://127.0.0.1:" + port + path, std::nullopt, false},
             Case{"trusted CA, wrong host", "https://" + other_name.peer.authority() + path,
                  CaFile{other_name.cert.cert}, false},
             Case{"another CA", "https://127.0.0.1:" + port + path, CaFile{other_name.cert.cert}, false},
         }) {
        SCOPED_TRACE(c.what);
        // A new client per case, as the CA file is fixed when the client is built. An empty `ca`
        // falls back to the default trust store.
        HttpClient tls(ClientOptions{UserAgent{ua}, RequestTimeout{}, c.ca});
        auto r = tls.get(c.url, {});
        EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().transport_text());
        if (!c.ok) {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().is_transport());
        }
    }
}

// The program trusts what OpenSSL's own variables name: a bundle file, or a hashed certificate directory
// (the form the system store is read in).
TEST_F(NetHttp, HonoursOpenSslTrustVariables) {
    TlsPeer peer;
    for (const auto& [variable, value] : test::trust_variables(peer)) {
        SCOPED_TRACE(variable);
        // Set before the client is built and limited to one pass of the loop, so each variable has
        // to make the certificate trusted by itself. No CA file is given that could do it instead.
        testsupport::ScopedEnv trust(variable, value);
        HttpClient tls(ClientOptions{UserAgent{ua}});
        auto r = tls.get("https://" + peer.peer.authority() + "/echo", {});
        EXPECT_TRUE(r) << r.error().transport_text();
    }
}

TEST_F(NetHttp, OneClientServesSeveralThreads) {
    Peer peer;
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < 4; ++t) {
        // `t` is copied because the loop changes it while the threads run. The rest is captured by
        // reference, which holds because the threads are joined before those objects go out of
        // scope.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                // Each request has a body of its own: thread 2 in round 3 sends 203. An answer
                // delivered to the wrong thread therefore shows up as a mismatch, not as a
                // success.
                auto r = client.post("http://" + peer.authority() + "/echo", {{"Content-Type", "text/plain"}},
                                     std::to_string(t * 100 + i));
                if (r && nlohmann::json::parse(r->body).at("body") == std::to_string(t * 100 + i)) ++ok;
            }
        });
    }
    for (auto& t : threads) t.join();
    // Four threads with five requests each; one failed or mixed-up answer leaves the count short
    // of 20.
    EXPECT_EQ(ok.load(), 20);
}

}  // namespace
}  // namespace kestrix::net
