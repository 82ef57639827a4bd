// locate: destinations and list from the state, the request with its wait for the quote, accept, decline.
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "tests/unit/cli_requests/scripted.hpp"

namespace kestrix::cli::testing {
namespace {

using ordered = nlohmann::ordered_json;

// Leaves destination and createdAt at their defaults; a test that needs them sets them on the
// returned value.
ShortLocateRequest locate(std::string id, std::string symbol, std::int64_t qty, ShortLocateStatus status,
                          std::optional<ShortLocateQuote> quote = std::nullopt) {
    ShortLocateRequest r;
    r.id = std::move(id);
    r.symbol = std::move(symbol);
    r.requestedQuantity = qty;
    r.status = status;
    r.quote = std::move(quote);
    return r;
}

// Fills the state by applying an event, the same way the tests add locate requests, instead of
// writing to its fields.
AppState with_destinations(std::vector<std::string> d) {
    AppState s;
    s.apply(event::ShortLocateDestinations{std::move(d)});
    return s;
}

TEST(LocateLists, DestinationsAndRequestsFromTheState) {
    {
        // Having nothing to list is not an error: the notices go to standard output and both
        // commands return 0.
        Harness h;
        EXPECT_EQ(cmd_locate_destinations(h.session, {}, h.io(), h.timings), 0);
        EXPECT_EQ(cmd_locate_list(h.session, {}, h.io(), h.timings), 0);
        EXPECT_EQ(h.out.str(), "No short locate destinations available.\nNo short locate requests.\n");
    }
    AppState state = with_destinations({"LOCATEA", "LOCATEB"});
    state.apply(event::ShortLocateUpdate{locate("123456789012345", "GME", 500, ShortLocateStatus::Quoted,
                                                ShortLocateQuote{"2024-03-04T15:00:00Z", 400, 0.085, 34.0})});
    state.apply(event::ShortLocateUpdate{locate("7001", "AMC", 100, ShortLocateStatus::Pending)});
    Harness h(state);
    EXPECT_EQ(cmd_locate_destinations(h.session, {}, h.io(), h.timings), 0);
    EXPECT_EQ(cmd_locate_list(h.session, {}, h.io(), h.timings), 0);
    // The table cuts an id to 12 characters, so the 15-digit one loses its last three. A request
    // without a quote shows "--" in each of the three quote columns. Here the rows follow the
    // order in which the updates were applied.
    EXPECT_EQ(h.out.str(),
              "=== Short Locate Destinations ===\n"
              "  LOCATEA\n"
              "  LOCATEB\n"
              "ID           Symbol     ReqQty     Status     AvailQty   Rate/Share  TotalCost\n" +
                  std::string(76, '-') + "\n" +
                  "123456789012 GME           500     Quoted          400       0.0850      34.00\n"
                  "7001         AMC           100    Pending           --           --         --\n");
    EXPECT_EQ(h.err.str(), "");
}

TEST(LocateRequest, RefusesBadQuantityAndMissingDestinationBeforeAnyRequest) {
    // A destination is available here, so the quantity alone causes the refusal, and it is checked
    // before the line naming the destination is printed.
    for (std::int64_t qty : {0L, -5L}) {
        Harness h(with_destinations({"A"}));
        EXPECT_EQ(cmd_locate_request(h.session, {"gme", qty, {}}, h.io(), h.timings), 1);
        EXPECT_EQ(h.err.str(), "Quantity must be a positive number.\n");
        EXPECT_TRUE(h.handle->calls.empty());
    }
    // With no destination given and none in the state there is nothing to fall back on, so the
    // command stops before it starts a request.
    Harness h;
    EXPECT_EQ(cmd_locate_request(h.session, {"gme", 10, {}}, h.io(), h.timings), 1);
    EXPECT_EQ(h.err.str(), "No short locate destinations available. Cannot submit request.\n");
    EXPECT_TRUE(h.handle->calls.empty());
}

TEST(LocateRequest, WaitsForTheUpdateOfItsSymbolInAnyCase) {
    // The quote covers 80 of the 100 shares asked for; a partial offer is still an answer and
    // still gets the accept and decline hints.
    auto quoted = locate("880001", "gme", 100, ShortLocateStatus::Quoted,
                         ShortLocateQuote{"2024-03-04T15:00:00Z", 80, 0.0125, 1.0});
    // Before the request: an old update for the same symbol is drained, not taken as the answer.
    Harness h(with_destinations({"LOCATEA", "LOCATEB"}),
              {event::ShortLocateUpdate{locate("old", "GME", 1, ShortLocateStatus::Failed)}});
    // The heartbeat and the update for AMC must be passed over without ending the wait; only the
    // third event concerns the requested symbol.
    h.handle->answer_on_stream = {event::Heartbeat{}, event::ShortLocateUpdate{locate("x", "AMC", 5, ShortLocateStatus::Quoted)},
                                  event::ShortLocateUpdate{quoted}};
    EXPECT_EQ(cmd_locate_request(h.session, {"Gme", 100, {}}, h.io(), h.timings), 0);
    // The typed "Gme" is sent in upper case, and with no destination given the first one in the
    // state is used.
    EXPECT_EQ(h.handle->calls, std::vector<std::string>{"locate GME 100 LOCATEA"});
    EXPECT_EQ(h.err.str(),
              "Using destination: LOCATEA\n"
              "Requesting short locate: GME x 100 shares via LOCATEA...\n"
              "Waiting for quote (up to 30s)...\n");
    // The symbol is printed as the update spells it, "gme", not as it was sent. The rate has four
    // decimals and the total two.
    EXPECT_EQ(h.out.str(),
              "=== Short Locate Result ===\n"
              "ID:          880001\n"
              "Symbol:      gme\n"
              "Requested:   100 shares\n"
              "Status:      Quoted\n"
              "Available:   80 shares\n"
              "Rate/Share:  $0.0125\n"
              "Total Cost:  $1.00\n"
              "Expires:     2024-03-04T15:00:00Z\n"
              "\n"
              "To accept:  kestrix-cli locate accept 880001\n"
              "To decline: kestrix-cli locate decline 880001\n");
}

TEST(LocateRequest, AnUpdateWithoutQuoteEndsTheWaitWithoutHints) {
    Harness h(with_destinations({"A"}));
    h.handle->answer_on_stream = {event::ShortLocateUpdate{locate("9", "AMC", 10, ShortLocateStatus::Pending)}};
    // A destination that was typed is sent as it is, even though the state lists only "A", and the
    // "Using destination" line is left out because nothing was chosen for the user.
    EXPECT_EQ(cmd_locate_request(h.session, {"amc", 10, std::string("B")}, h.io(), h.timings), 0);
    EXPECT_EQ(h.handle->calls, std::vector<std::string>{"locate AMC 10 B"});
    // The first update for the symbol ends the wait even while it is still pending. The quote
    // lines and the hints are omitted, since there is no offer to accept yet.
    EXPECT_EQ(h.out.str(),
              "=== Short Locate Result ===\nID:          9\nSymbol:      AMC\nRequested:   10 shares\nStatus:      Pending\n");
    EXPECT_EQ(h.err.str(), "Requesting short locate: AMC x 10 shares via B...\nWaiting for quote (up to 30s)...\n");
}

TEST(LocateRequest, EndingsWithoutAnAnswer) {
    {  // the broker refuses the request
        // The refusal comes back from the request itself, so the waiting line is never printed and
        // the status is 1.
        Harness h(with_destinations({"A"}));
        h.handle->locate_result = fail(Error::http("REJECTED: Short locate for X rejected by broker (no)"));
        EXPECT_EQ(cmd_locate_request(h.session, {"x", 1, {}}, h.io(), h.timings), 1);
        EXPECT_EQ(h.err.str(), "Using destination: A\nRequesting short locate: X x 1 shares via A...\n"
                               "Request failed: HTTP error: REJECTED: Short locate for X rejected by broker (no)\n");
        EXPECT_EQ(h.out.str(), "");
    }
    {  // nothing for this symbol before the deadline
        Harness h(with_destinations({"A"}));
        // "XY" begins with the requested "X" but must not match: symbols are compared whole.
        // Running out of time is reported on standard error, yet the status stays 0 because the
        // request itself was accepted.
        h.handle->answer_on_stream = {event::ShortLocateUpdate{locate("1", "XY", 1, ShortLocateStatus::Quoted)}};
        EXPECT_EQ(cmd_locate_request(h.session, {"x", 1, {}}, h.io(), h.timings), 0);
        EXPECT_TRUE(h.err.str().ends_with("Waiting for quote (up to 30s)...\nTimed out waiting for locate quote.\n"));
        EXPECT_EQ(h.out.str(), "");
    }
    {  // the stream ends first
        Harness h(with_destinations({"A"}));
        // No stream failure is set, so this is an ordinary close: it gets its own message,
        // distinct from the timeout, and also returns 0.
        h.handle->close_stream_after_answer = true;
        h.timings.locate_quote_wait = std::chrono::seconds(60);  // a closed channel must end the wait at once
        EXPECT_EQ(cmd_locate_request(h.session, {"x", 1, {}}, h.io(), h.timings), 0);
        EXPECT_TRUE(h.err.str().ends_with("Waiting for quote (up to 30s)...\nWS disconnected.\n"));
    }
    {  // the stream cannot start
        // The stream is started before the request is sent, so when it fails the broker has not
        // been asked for anything and the user can simply try again.
        Harness h(with_destinations({"A"}));
        h.session.streamer = std::make_unique<FailingStreamer>();
        EXPECT_EQ(cmd_locate_request(h.session, {"x", 1, {}}, h.io(), h.timings), 1);
        EXPECT_TRUE(h.err.str().ends_with("Failed to start WS stream: WebSocket error: socket closed\n")) << h.err.str();
        EXPECT_TRUE(h.handle->calls.empty());
    }
}

// Ids keep their case, unlike symbols, which the request command turns into upper case.
TEST(LocateAnswer, AcceptAndDeclineSendTheIdAsTyped) {
    Harness h;
    EXPECT_EQ(cmd_locate_accept(h.session, {"abc-1"}, h.io(), h.timings), 0);
    EXPECT_EQ(cmd_locate_decline(h.session, {"ABC-2"}, h.io(), h.timings), 0);
    // The results are changed only now, so the first two calls succeed and the next two fail
    // within one session.
    h.handle->accept_result = fail(Error::http("Short locate accept rejected: Offer expired"));
    h.handle->decline_result = fail(Error::http("Short locate decline failed: boom"));
    EXPECT_EQ(cmd_locate_accept(h.session, {"7"}, h.io(), h.timings), 1);
    EXPECT_EQ(cmd_locate_decline(h.session, {"8"}, h.io(), h.timings), 1);
    // The failed calls are listed too, because the handle records a call before it returns its
    // scripted result.
    EXPECT_EQ(h.handle->calls, (std::vector<std::string>{"accept abc-1", "decline ABC-2", "accept 7", "decline 8"}));
    // Confirmations go to standard output and failures to standard error, each failure naming the
    // id that was typed.
    EXPECT_EQ(h.out.str(), "Locate abc-1 accepted.\nLocate ABC-2 declined.\n");
    EXPECT_EQ(h.err.str(),
              "Failed to accept locate 7: HTTP error: Short locate accept rejected: Offer expired\n"
              "Failed to decline locate 8: HTTP error: Short locate decline failed: boom\n");
}

TEST(LocateJson, DestinationsAndListFromTheState) {
    {
        // In JSON mode an empty list is an empty array, not the sentence the text form prints, so
        // the output can be parsed in either case.
        Harness h;
        EXPECT_EQ(cmd_locate_destinations(h.session, {.json = true}, h.io(), h.timings), 0);
        EXPECT_EQ(h.out.str(), "[]\n");
        // The stream is emptied between commands because each one writes a complete document, and
        // two in a row would not parse as one.
        h.out.str("");
        EXPECT_EQ(cmd_locate_list(h.session, {.json = true}, h.io(), h.timings), 0);
        EXPECT_EQ(h.out.str(), "[]\n");
    }
    AppState state = with_destinations({"LOCATEA", "LOCATEB"});
    auto quoted = locate("123456789012345", "GME", 500, ShortLocateStatus::Quoted,
                         ShortLocateQuote{"2024-03-04T15:00:00Z", 400, 0.085, 34.0});
    quoted.destination = "LOCATEA";
    quoted.createdAt = "2024-03-04T14:55:00Z";
    state.apply(event::ShortLocateUpdate{quoted});
    // Has a quote with an empty expiry, an infinite rate and zero amounts, to separate values that
    // are left out from values that merely look empty.
    state.apply(event::ShortLocateUpdate{locate("7001", "AMC", 100, ShortLocateStatus::Pending,
                                                ShortLocateQuote{"", 0, std::numeric_limits<double>::infinity(), 0.0})});
    Harness h(state);
    EXPECT_EQ(cmd_locate_destinations(h.session, {.json = true}, h.io(), h.timings), 0);
    EXPECT_EQ(json_document(h.out), ordered::array({"LOCATEA", "LOCATEB"}));
    h.out.str("");
    EXPECT_EQ(cmd_locate_list(h.session, {.json = true}, h.io(), h.timings), 0);
    // These objects keep their keys in insertion order and compare in that order, so the test
    // fixes the order of the fields as well as their values. In the second request the infinite
    // rate is left out rather than written as null, while the zero quantity and zero total remain.
    EXPECT_EQ(json_document(h.out),
              ordered::array({
                  ordered{{"id", "123456789012345"},  // whole, where the table cuts it to 12
                          {"symbol", "GME"},
                          {"destination", "LOCATEA"},
                          {"createdAt", "2024-03-04T14:55:00Z"},
                          {"quote",
                           {{"expiresAt", "2024-03-04T15:00:00Z"},
                            {"availableQuantity", 400},
                            {"ratePerShare", 0.085},
                            {"totalCost", 34.0}}},
                          {"requestedQuantity", 500},
                          {"status", "Quoted"}},
                  ordered{{"id", "7001"},  // no creation time, no expiry: left out; texts stay, even empty
                          {"symbol", "AMC"},
                          {"destination", ""},
                          {"quote", {{"availableQuantity", 0}, {"totalCost", 0.0}}},
                          {"requestedQuantity", 100},
                          {"status", "Pending"}},
              }));
    EXPECT_EQ(h.err.str(), "");
}

TEST(LocateJson, RequestPrintsTheAnsweredRequestOrNull) {
    {
        Harness h(with_destinations({"LOCATEA"}));
        h.handle->answer_on_stream = {event::ShortLocateUpdate{locate(
            "880001", "GME", 100, ShortLocateStatus::Quoted, ShortLocateQuote{"2024-03-04T15:00:00Z", 80, 0.0125, 1.0})}};
        // The fourth argument turns on JSON output; the symbol is still converted to upper case
        // and the destination still chosen from the state.
        EXPECT_EQ(cmd_locate_request(h.session, {"gme", 100, {}, true}, h.io(), h.timings), 0);
        // Parsing the whole of standard output as one document also shows that the accept and
        // decline hints are not printed in this mode.
        ordered doc = json_document(h.out);
        EXPECT_EQ(doc["id"], "880001");
        EXPECT_EQ(doc["status"], "Quoted");
        EXPECT_EQ(doc["quote"]["availableQuantity"], 80);
        EXPECT_EQ(doc["quote"]["ratePerShare"], 0.0125);
        // The update carries no creation time, so the key is absent rather than null or empty.
        EXPECT_FALSE(doc.contains("createdAt"));
        // The progress lines stay where they were.
        EXPECT_EQ(h.err.str(),
                  "Using destination: LOCATEA\n"
                  "Requesting short locate: GME x 100 shares via LOCATEA...\n"
                  "Waiting for quote (up to 30s)...\n");
    }
    {  // nothing for this symbol before the deadline: null, and the same ending and status as the text form
        Harness h(with_destinations({"A"}));
        EXPECT_EQ(cmd_locate_request(h.session, {"x", 1, {}, true}, h.io(), h.timings), 0);
        // A request that was sent but not answered gives null, so a reader can tell it from a
        // refusal, which writes nothing at all.
        EXPECT_EQ(h.out.str(), "null\n");
        EXPECT_TRUE(h.err.str().ends_with("Timed out waiting for locate quote.\n"));
    }
    {  // refused before any request: nothing on standard output, status 1 as before
        Harness h;
        EXPECT_EQ(cmd_locate_request(h.session, {"x", 1, {}, true}, h.io(), h.timings), 1);
        EXPECT_EQ(h.out.str(), "");
    }
}

}  // namespace
}  // namespace kestrix::cli::testing
