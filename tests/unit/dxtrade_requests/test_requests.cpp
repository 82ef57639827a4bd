// The DXtrade request operations against the simulated platform: what reaches the server (recorded by the
// simulator) and how its answers and failures come back.
#include <algorithm>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/dxtrade/requests.hpp"
#include "tests/unit/dxtrade_requests/sim_fixture.hpp"
#include "tests/support/diagnostics.hpp"

namespace kestrix::dxtrade {
namespace {

using testing::HasSubstr;
using testing::Not;
using namespace kestrix::dxtrade::simtest;

// Header value of a recorded request ("" when absent).
std::string header(const nlohmann::json& rec, const std::string& name) {
    // Headers are recorded as name and value pairs. The name must match exactly, case included,
    // and the first match is returned.
    for (const auto& h : rec["headers"])
        if (h[0] == name) return h[1];
    return "";
}

// All tests of this suite talk to one simulator, so its state and its recorded requests carry over
// from test to test. Each test logs in with a handle of its own, and checks on a request look up
// the latest one for a path, so they must come before the next call to that path.
class Requests : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the simulator is started a single time.
    static void SetUpTestSuite() { sim_ = new Simulator("test_requests.json"); }
    static void TearDownTestSuite() {
        delete sim_;
        // Cleared so that no dangling pointer remains after the suite.
        sim_ = nullptr;
    }
    // Static because the suite-level setup and teardown are static functions and run without a
    // test object.
    static Simulator* sim_;
};
Simulator* Requests::sim_ = nullptr;

// Follows one sell order through both of its requests, then compares the recorded bodies with the
// lines logged on the way.
TEST_F(Requests, PlaceOrderSendsOnePayloadToPreCheckAndOrder) {
    auto h = logged_in_handle(*sim_);
    // Capture has to begin before the call and end with take() right after it, so that err holds
    // just this order's lines.
    testsupport::CapturedDiagnostics diagnostics;
    auto reply = h->place_order({"AAPL", Side::Sell, 5, OrderType::Limit, 190.25, std::nullopt, TimeInForce::Day, std::nullopt, "5001"});
    std::string err = diagnostics.take();
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_THAT(reply->reply, HasSubstr("\"orderChainId\""));
    // The ids are read from the platform's own reply.
    ASSERT_TRUE(reply->chain_id && reply->order_id);
    // The chain id has to appear literally in the reply, which shows that it was not made up on
    // the client side.
    EXPECT_THAT(reply->reply, HasSubstr(*reply->chain_id));

    auto pre = sim_->last("/api/prospectiveMetrics/orders/single");
    auto order = sim_->last("/api/orders/single");
    ASSERT_FALSE(pre.is_null());
    ASSERT_FALSE(order.is_null());
    // Equal bodies mean the request id is generated once and used for both requests, so the
    // pre-check describes exactly the order that follows.
    EXPECT_EQ(pre["body"], order["body"]);
    std::string body = order["body"];
    // A pattern is needed because the four digits of the request id are random. The rest is fixed:
    // selling 5 gives -5, the route and account come from the handle, and "track-1" is its
    // tracking id.
    EXPECT_TRUE(std::regex_match(
        body, std::regex(R"(\{"accountId":"D1001","additionalParameters":\{"DXBRO_ROUTING":"SMART"\},"legs":\[\{"instrumentId":5001,)"
                         R"("positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"\}\],"limitPrice":190.25,"orderSide":"SELL",)"
                         R"("orderType":"LIMIT","quantity":-5,"requestId":"gwt-uid-[0-9]{4}-track-1","timeInForce":"DAY"\})")))
        << body;
    EXPECT_EQ(header(order, "Content-Type"), "application/json; charset=UTF-8");
    EXPECT_EQ(header(order, "X-Atmosphere-tracking-id"), "track-1");

    // The logged payload is the very text that was sent, not a second rendering of the ticket.
    EXPECT_THAT(err, HasSubstr("[order] payload: " + body + "\n"));
    EXPECT_THAT(err, HasSubstr("[order] POST " + sim_->base_url() + "/api/prospectiveMetrics/orders/single (pre-check)\n"));
    // Amounts depend on the simulator, so only their form is checked: two decimals for
    // resultingBP, four for estimatedBPEffect.
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(\[order\] pre-check: resultingBP=-?[0-9]+\.[0-9]{2}, estimatedBPEffect=-?[0-9]+\.[0-9]{4}, PDT=false\n)")))
        << err;
    EXPECT_THAT(err, HasSubstr("[order] POST " + sim_->base_url() + "/api/orders/single (order)\n"));
}

TEST_F(Requests, RefusedOrderIsAnHttpErrorWithTheServersAnswer) {
    auto h = logged_in_handle(*sim_);
    testsupport::CapturedDiagnostics diagnostics;
    // A limit order without its price: the platform, not the client, refuses it.
    auto reply = h->place_order({"AAPL", Side::Buy, 5, OrderType::Limit, std::nullopt, std::nullopt, TimeInForce::Day, std::nullopt, std::nullopt});
    // The log lines are discarded; this test looks only at the returned error.
    diagnostics.take();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), Error::Kind::Http);
    EXPECT_THAT(reply.error().message(), HasSubstr("HTTP 400 from"));
}

TEST_F(Requests, CancelAndClosePercentEncodeAndKeepTheFixedCloseBody) {
    auto h = logged_in_handle(*sim_);
    // The id contains a space, an ampersand and an equals sign. Unencoded, the last two would
    // split the query into further parameters. A space becomes %20, not a plus sign.
    auto cancel = h->cancel_order("D1001", "A B&C=1");
    ASSERT_FALSE(cancel);  // no such order
    EXPECT_THAT(cancel.error().to_string(), HasSubstr("HTTP 404"));
    // The request is recorded although the answer was 404, so the query can be checked after a
    // failed cancel.
    EXPECT_EQ(sim_->last("/api/orders/cancel")["query"], "accountId=D1001&orderChainId=A%20B%26C%3D1");
    EXPECT_EQ(sim_->last("/api/orders/cancel")["method"], "DELETE");

    auto closed = h->close_position("POS-AAPL-1", "AAPL");
    ASSERT_TRUE(closed) << closed.error().to_string();
    std::string body = sim_->last("/api/positions/close")["body"];
    // Unlike an order, whose request id ends with the tracking id, a close request ends with a
    // freshly made version 4 UUID.
    EXPECT_TRUE(std::regex_match(body, std::regex(R"(\{"positionKey":\{"accountId":"D1001","positionCode":"POS-AAPL-1","symbol":"AAPL"\},)"
                                                  R"("requestId":"gwt-uid-[0-9]{4}-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\})")))
        << body;

    // The second handle shares the simulator, so the position closed above is already gone. The
    // close must fail, yet the request still goes out, and its body shows that accountId is left
    // out when no account is active.
    auto no_account = logged_in_handle(*sim_, without_account());
    auto again = no_account->close_position("POS-AAPL-1", "AAPL");
    ASSERT_FALSE(again);  // already closed
    body = sim_->last("/api/positions/close")["body"];
    EXPECT_THAT(body, HasSubstr(R"({"positionKey":{"positionCode":"POS-AAPL-1","symbol":"AAPL"},"requestId":)"));
}

TEST_F(Requests, SymbolSearchReadsSuggestionsAndItsIdsAsText) {
    auto h = logged_in_handle(*sim_);
    auto num = h->search_symbol("NUM");
    ASSERT_TRUE(num) << num.error().to_string();
    ASSERT_EQ(num->size(), 1u);
    // The id is held as text, "1234", even where its content is a number.
    EXPECT_EQ((*num)[0], (SymbolSuggest{"1234", "NUM", "Numeric id", "STOCK", "X", 0.01}));

    auto nul = h->search_symbol("NUL");
    ASSERT_TRUE(nul);
    ASSERT_EQ(nul->size(), 2u);
    // The list keeps a suggestion whose id came out empty; callers have to expect such entries.
    EXPECT_EQ((*nul)[0].id, "");
    // An id that is itself an object is kept as its compact JSON text instead of failing the whole
    // search.
    EXPECT_EQ((*nul)[1].id, R"({"a":1})");
    EXPECT_EQ((*nul)[1].description, std::nullopt);

    auto spaced = h->search_symbol("a b&c");
    ASSERT_TRUE(spaced);
    ASSERT_EQ(spaced->size(), 1u);
    EXPECT_EQ((*spaced)[0].name, "ABC");
    // Repeated instrumentTypes keys carry the two types; they are not joined into one value. The
    // ampersand of the search text is encoded, so it cannot be taken for a separator.
    EXPECT_EQ(sim_->last("/api/suggest/multiasset")["query"],
              "text=a%20b%26c&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE");

    // No match is a success with an empty list, not an error.
    auto empty = h->search_symbol("EMPTY");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // An answer of the wrong shape is reported as an Io error with its own prefix, while read_json
    // on a record gives a Json error. Code that branches on the kind has to know the difference.
    auto bad = h->search_symbol("BADSHAPE");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), Error::Kind::Io);
    EXPECT_THAT(bad.error().message(), HasSubstr("Failed to read JSON: "));
}

TEST_F(Requests, InstrumentDetailsAreReadAsTheInstrumentRecord) {
    auto h = logged_in_handle(*sim_);
    auto aapl = h->get_instrument_info("AAPL");
    ASSERT_TRUE(aapl) << aapl.error().to_string();
    EXPECT_EQ(aapl->id, "5001");
    EXPECT_EQ(aapl->quantityIncrement, 1.0);
    ASSERT_TRUE(aapl->additionalFields);
    // Additional fields stay text, so this flag is the string "true" and not a boolean.
    EXPECT_EQ(aapl->additionalFields->at("EASY_TO_BORROW"), "true");
    // The caller passes only the symbol; the offset and the dividend flag are added by the request
    // itself.
    EXPECT_EQ(sim_->last("/api/instruments/info")["query"], "symbol=AAPL&timezoneOffset=-300&withExDividends=true");

    auto unknown = h->get_instrument_info("NOSUCH");
    ASSERT_FALSE(unknown);
    // An unknown symbol comes back as an HTTP error and not as an empty instrument.
    EXPECT_EQ(unknown.error().kind(), Error::Kind::Http);
    EXPECT_THAT(unknown.error().message(), HasSubstr("404"));
}

TEST_F(Requests, AccountSwitchChangesTheActiveAccountOnlyWhenTheSwitchWentThrough) {
    auto h = logged_in_handle(*sim_);
    testsupport::CapturedDiagnostics diagnostics;
    ASSERT_TRUE(h->switch_account("D2002"));
    EXPECT_EQ(h->active_account(), "D2002");
    // The jar is read through with_locked, which hands the callback a const reference. The pointer
    // from find is compared inside the callback, so it does not outlive that access.
    EXPECT_EQ(h->cookie_jar().with_locked([](const CookieJar& j) { return j.find("DXT-ACCOUNT") != nullptr; }), true);
    EXPECT_EQ(sim_->last("/api/accounts/switch")["query"], "accountId=D2002");

    // Login still goes to the running simulator; only the base URL used for later requests is
    // replaced. The handle is therefore complete, and the failure comes from the switch itself.
    auto dead = logged_in_handle(*sim_, refused_connections());
    EXPECT_FALSE(dead->switch_account("D2002"));
    diagnostics.take();
    // The account the handle started with is still active, so the new one is stored only after the
    // request succeeded.
    EXPECT_EQ(dead->active_account(), "D1001");
}

TEST_F(Requests, SubscriptionsAndHistorySendTheirBodiesAndNeverFail) {
    auto h = logged_in_handle(*sim_);
    // One call sends two requests with different bodies: the symbol list to the instruments
    // endpoint, then the same symbols as additions to the market data endpoint.
    ASSERT_TRUE(h->subscribe_quotes({"AAPL", "GME"}));
    EXPECT_EQ(sim_->last("/api/instruments/subscribeInstrumentSymbols")["body"], R"({"instruments":["AAPL","GME"]})");
    EXPECT_EQ(sim_->last("/api/marketdata")["body"], R"({"symbolsToAdd":["AAPL","GME"],"symbolsToRemove":[]})");
    ASSERT_TRUE(h->release_quotes({"GME"}));
    // Releasing goes to the same market data path with the two lists swapped. The unused list is
    // sent as an empty array, not left out.
    EXPECT_EQ(sim_->last("/api/marketdata")["body"], R"({"symbolsToAdd":[],"symbolsToRemove":["GME"]})");
    ASSERT_TRUE(h->subscribe_depth({"AAPL"}, {}));
    // Each symbol is expanded into two entries, one per model filter, so a single symbol produces
    // two additions.
    EXPECT_EQ(sim_->last("/api/marketdepth")["body"],
              R"({"symbolsToAdd":[{"modelFilter":"ORDER","symbol":"AAPL"},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"AAPL"}],"symbolsToRemove":[]})");
    ASSERT_TRUE(h->subscribe_timeandsale({"AAPL"}, {"GME"}));
    EXPECT_EQ(sim_->last("/api/timeandsale")["body"], R"({"symbolsToAdd":["AAPL"],"symbolsToRemove":["GME"]})");
    // Both bounds travel in the query exactly as given, the -1 included, and the POST has an empty
    // body.
    ASSERT_TRUE(h->request_order_history(1709874000000, -1));
    auto hist = sim_->last("/api/orders/historyToOrders");
    EXPECT_EQ(hist["query"], "from=1709874000000&to=-1");
    EXPECT_EQ(hist["method"], "POST");
    EXPECT_EQ(hist["body"], "");

    // Each of these calls reports success although the connection is refused. A true result
    // therefore says nothing about delivery, and callers cannot use it to detect a lost
    // subscription.
    auto dead = logged_in_handle(*sim_, refused_connections());
    EXPECT_TRUE(dead->subscribe_quotes({"AAPL"}));
    EXPECT_TRUE(dead->release_quotes({"AAPL"}));
    EXPECT_TRUE(dead->subscribe_depth({"AAPL"}, {"GME"}));
    EXPECT_TRUE(dead->subscribe_timeandsale({}, {}));
    EXPECT_TRUE(dead->request_order_history(0, 1));
}

// Refusals reach the client in two ways, as a 200 answer with a failure status or as an HTTP error
// with a JSON body. Both must end in the same "REJECTED: ... rejected by broker" wording.
TEST_F(Requests, ShortLocateCallsAndTheBrokersRejections) {
    auto h = logged_in_handle(*sim_);
    testsupport::CapturedDiagnostics diagnostics;
    // The third argument does not appear in the recorded query, and the body is empty: account,
    // symbol and quantity are all that is sent.
    EXPECT_TRUE(h->request_short_locate("GME", 100, "LOCATEA"));
    EXPECT_EQ(sim_->last("/api/shortlocate/issue")["query"], "accountId=D1001&symbol=GME&quantity=100");
    EXPECT_EQ(sim_->last("/api/shortlocate/issue")["body"], "");

    // Turns a status into one comparable string, so a success and the exact error text can be
    // checked in the same way.
    auto text = [](const Status& s) { return s ? std::string("ok") : s.error().to_string(); };
    EXPECT_EQ(text(h->request_short_locate("NOPE", 10, "X")),
              "HTTP error: REJECTED: Short locate for NOPE rejected by broker (Symbol not shortable)");
    // The refusal arrives without a usable message, so the fixed text "unknown error" takes its
    // place.
    EXPECT_EQ(text(h->request_short_locate("BARE", 10, "X")),
              "HTTP error: REJECTED: Short locate for BARE rejected by broker (unknown error)");
    EXPECT_EQ(text(h->request_short_locate("ERRM", 10, "X")),
              "HTTP error: REJECTED: Short locate for ERRM rejected by broker (Quantity above limit)");
    EXPECT_EQ(text(h->request_short_locate("ERRE", 10, "X")),
              "HTTP error: REJECTED: Short locate for ERRE rejected by broker (Locate desk closed)");
    // The negative quantity is not stopped on the client; the query recorded below contains -5,
    // and the refusal is the server's.
    EXPECT_EQ(text(h->request_short_locate("GME", -5, "X")),
              "HTTP error: REJECTED: Short locate for GME rejected by broker (Quantity must be positive)");
    EXPECT_EQ(sim_->last("/api/shortlocate/issue")["query"], "accountId=D1001&symbol=GME&quantity=-5");

    // For accept and decline the label contains the locate id, since no symbol is known at that
    // point.
    EXPECT_EQ(text(h->accept_short_locate("999")),
              "HTTP error: REJECTED: Short locate accept (999) rejected by broker (Short locate order 999 not found)");
    EXPECT_EQ(text(h->decline_short_locate("7001")),
              "HTTP error: REJECTED: Short locate decline (7001) rejected by broker (Short locate order 7001 has no open offer)");
    // Decline names its parameter locateId, whereas accept uses shortLocateOrderId. The two are
    // not interchangeable.
    EXPECT_EQ(sim_->last("/api/shortlocate/decline")["query"], "accountId=D1001&locateId=7001");
    EXPECT_EQ(text(h->accept_short_locate("123456789012345")), "ok");
    EXPECT_EQ(sim_->last("/api/shortlocate/accept")["query"], "accountId=D1001&shortLocateOrderId=123456789012345");

    auto no_account = logged_in_handle(*sim_, without_account());
    EXPECT_EQ(text(no_account->request_short_locate("A&B", 1, "X")), "ok");  // the session's account is used
    // Here a missing account is sent as an empty accountId. The close request drops the key
    // instead, so the two must not share one rule.
    EXPECT_EQ(sim_->last("/api/shortlocate/issue")["query"], "accountId=&symbol=A%26B&quantity=1");
    // Taken once at the end, so the checks below search the lines of all the locate calls above
    // together.
    std::string err = diagnostics.take();

    EXPECT_THAT(err, HasSubstr("[sls] POST " + sim_->base_url() + "/api/shortlocate/issue?accountId=D1001&symbol=GME&quantity=100 (issue)\n"));
    EXPECT_THAT(err, HasSubstr("[sls] Cookie keys: ["));
    EXPECT_THAT(err, HasSubstr("[sls] issue response (200): {"));
    EXPECT_THAT(err, HasSubstr("[sls] issue REJECTED by server: Symbol not shortable\n"));
    // For an HTTP error the body is logged as received, next to the shorter reason that the caller
    // gets.
    EXPECT_THAT(err, HasSubstr("[sls] HTTP 400 response body: {\"message\":\"Quantity above limit\"}\n"));
    EXPECT_THAT(err, HasSubstr("[sls] issue FAILED: HTTP 400 from "));
    EXPECT_THAT(err, HasSubstr("[sls] accept response (200): "));
    // Cookie names may be logged, never their values.
    std::string auth = h->cookie_jar().with_locked([](const CookieJar& j) { return *j.find("DXT-AUTH"); });
    // An empty string is contained in every text, so the search below is meaningful only for a
    // non-empty cookie value.
    ASSERT_FALSE(auth.empty());
    EXPECT_THAT(err, Not(HasSubstr(auth)));
}

// The answers that only a misbehaving server gives, in the order the fault scenario serves them.
TEST(RequestFaults, PreCheckFailureDoesNotStopTheOrderAndLocateFailuresKeepTheirTexts) {
    // This simulator belongs to the test alone, because its answers are served in sequence.
    // Adding, removing or reordering a call below shifts every later answer.
    Simulator sim("test_request_faults.json");
    auto h = logged_in_handle(sim);
    testsupport::CapturedDiagnostics diagnostics;
    // The pre-check is only advisory: its HTTP 500 is logged and the order is sent anyway, so the
    // reply must be a success.
    auto reply = h->place_order({"AAPL", Side::Buy, 1, OrderType::Market, std::nullopt, std::nullopt, TimeInForce::Day, std::nullopt, std::nullopt});
    std::string err = diagnostics.take();
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_THAT(err, HasSubstr("[order] pre-check failed (continuing): HTTP 500 from " + sim.base_url() +
                               "/api/prospectiveMetrics/orders/single: <html><body>pre-check down</body></html>\n"));

    auto text = [](const Status& s) { return s ? std::string("ok") : s.error().to_string(); };
    // Empties the capture again so that the later take() starts with the locate calls.
    diagnostics.take();
    // An HTML error page holds no JSON reason, so the text says "failed" with status, URL and page
    // instead of "REJECTED".
    EXPECT_EQ(text(h->request_short_locate("GME", 1, "X")),
              "HTTP error: Short locate issue failed: HTTP 500 from " + sim.base_url() +
                  "/api/shortlocate/issue?accountId=D1001&symbol=GME&quantity=1: <html><body>Internal error</body></html>");
    std::string transport = text(h->request_short_locate("GME", 1, "X"));
    EXPECT_THAT(transport, HasSubstr("HTTP error: Short locate issue failed: "));
    // A connection failure has no status code; its absence shows that this answer differs from the
    // HTTP 500 before it.
    EXPECT_THAT(transport, Not(HasSubstr("HTTP 5")));
    EXPECT_EQ(text(h->request_short_locate("GME", 1, "X")),
              "HTTP error: REJECTED: Short locate for GME rejected by broker (Desk closed)");
    EXPECT_EQ(text(h->request_short_locate("GME", 1, "X")),
              "HTTP error: REJECTED: Short locate for GME rejected by broker (Too many)");
    EXPECT_EQ(text(h->request_short_locate("GME", 1, "X")), "ok");  // empty body
    EXPECT_EQ(text(h->request_short_locate("GME", 1, "X")), "ok");  // status of another type
    EXPECT_EQ(text(h->request_short_locate("GME", 1, "X")),
              "HTTP error: REJECTED: Short locate for GME rejected by broker (unknown error)");
    // This refusal is worded differently from the usual one: it has no "REJECTED:" prefix and does
    // not mention the locate id.
    EXPECT_EQ(text(h->accept_short_locate("5")), "HTTP error: Short locate accept rejected: Offer expired");
    std::string decline = text(h->decline_short_locate("5"));
    err = diagnostics.take();
    EXPECT_THAT(decline, HasSubstr("HTTP error: Short locate decline failed: "));

    EXPECT_THAT(err, HasSubstr("[sls] Non-HTTP error (connection/timeout): "));
    // The reason is cut out of the returned error by dropping its fixed prefix, so the log must
    // repeat the same reason. With no answer received, body= stays empty.
    EXPECT_THAT(err, HasSubstr("[sls] issue FAILED: " + transport.substr(std::string("HTTP error: Short locate issue failed: ").size()) + " body=\n"));
    EXPECT_THAT(err, HasSubstr("[sls] issue Set-Cookie received: 2 cookies updated\n"));
    EXPECT_THAT(err, HasSubstr("[sls] decline FAILED: "));
    // Cookies of an error answer and of a success are both kept.
    h->cookie_jar().with_locked([](const CookieJar& j) {
        ASSERT_NE(j.find("SLS-ERR"), nullptr);
        EXPECT_EQ(*j.find("SLS-ERR"), "e1");
        ASSERT_NE(j.find("SLS-OK2"), nullptr);
    });
}

// A hostile server: a 3 KB error page and refusal texts full of terminal escape sequences. Every line and
// error shows the failure bounded (status, URL, the page summed up by its title and size) and with its
// control characters escaped.
TEST(RequestFaults, ServerTextsAreBoundedAndCannotDriveTheTerminal) {
    // The answers are consumed in the order of the calls: the error page for the pre-check, the
    // order itself, an error page for the first locate, then a refusal for the second.
    Simulator sim("test_hostile_texts.json");
    auto h = logged_in_handle(sim);
    // Splits the log into lines so that the length limits apply to each line and not to the whole
    // text.
    auto lines_of = [](const std::string& text) {
        std::vector<std::string> out;
        std::string line;
        for (std::istringstream in(text); std::getline(in, line);) out.push_back(line);
        return out;
    };
    // Looks for the raw escape and bell bytes and for C2 9B, the UTF-8 form of U+009B, a control
    // character that terminals may treat like an escape sequence start. The visible text \x1b
    // passes, since it is four ordinary characters.
    auto no_control = [](const std::string& text) {
        return std::none_of(text.begin(), text.end(), [](char c) { return c == '\x1b' || c == '\x07'; }) &&
               text.find("\xc2\x9b") == std::string::npos;
    };

    testsupport::CapturedDiagnostics diagnostics;
    ASSERT_TRUE(h->place_order({"AAPL", Side::Buy, 1, OrderType::Market, std::nullopt, std::nullopt, TimeInForce::Day, std::nullopt, std::nullopt}));
    auto issue = h->request_short_locate("GME", 1, "X");
    auto refused = h->request_short_locate("GME", 1, "X");
    const std::string err = diagnostics.take();
    EXPECT_TRUE(no_control(err));

    // The doubled backslashes stand for visible text: the page title is expected with its control
    // characters spelled out, followed by the start of the size note.
    const std::string page_start = "\"\\x1b]0;owned\\x07Bad gateway\" (HTML page, ";
    const std::string precheck = "[order] pre-check failed (continuing): HTTP 502 from " + sim.base_url() +
                                 "/api/prospectiveMetrics/orders/single: " + page_start;
    const std::string failed = "[sls] issue FAILED: HTTP 502 from " + sim.base_url() +
                               "/api/shortlocate/issue?accountId=D1001&symbol=GME&quantity=1: " + page_start;
    // Counts the matching lines. Without the final comparison with 2, a missing or reworded line
    // would skip the checks in the loop and the test would still pass.
    int seen = 0;
    for (const auto& line : lines_of(err)) {
        if (line.starts_with("[order] pre-check failed")) {
            ++seen;
            EXPECT_THAT(line, testing::StartsWith(precheck));
            EXPECT_LT(line.size(), 250u) << line;  // the page summed up
        }
        if (line.find("[sls] issue FAILED: ") != std::string::npos) {
            ++seen;
            EXPECT_THAT(line, HasSubstr(failed));
            EXPECT_LT(line.size(), 900u) << line;  // the description, then body= cut to 500 characters
        }
    }
    EXPECT_EQ(seen, 2) << err;

    ASSERT_FALSE(issue);
    const std::string issue_text = issue.error().to_string();
    EXPECT_THAT(issue_text, testing::StartsWith("HTTP error: Short locate issue failed: HTTP 502 from "));
    EXPECT_THAT(issue_text, HasSubstr(page_start));
    // The returned error has no body= part, so it meets the tighter limit of 250, against 900 for
    // the log line.
    EXPECT_LT(issue_text.size(), 250u);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "HTTP error: REJECTED: Short locate for GME rejected by broker (\\x1b[2Jno \\u009bshares\\x07)");
}

}  // namespace
}  // namespace kestrix::dxtrade
