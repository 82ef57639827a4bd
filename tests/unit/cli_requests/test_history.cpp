// order-history and probe-history: the range, the collection from the stream, the failures.
#include <gtest/gtest.h>

#include "core/domain/records_json.hpp"
#include "core/util/time.hpp"
#include "tests/unit/cli_requests/scripted.hpp"

namespace kestrix::cli::testing {
namespace {

// Runs the two order history commands against a scripted handle and stream, then compares the exit
// status, the handle's calls and both outputs. A Harness is filled in first: events given to its
// constructor are queued when the stream starts, and answer_on_stream is sent from inside the
// history request. The command then collects until its wait runs out or the channel closes, so
// tests that close the channel can set a wait of 60 seconds and still finish at once. A failure
// recorded before the close is what separates a broken stream from a normal end.
Order order(std::string time, std::string symbol) {
    Order o;
    // Built from the symbol before the symbol is moved into the order below.
    o.orderChainId = symbol + "-chain";
    o.transactionTime = std::move(time);
    o.instrument = std::move(symbol);
    return o;
}

// The account comes first and is left empty, which means no switch; tests that want one set it
// afterwards.
OrderHistoryArgs range(std::optional<std::string> from, std::optional<std::string> to, std::string output = "csv") {
    return OrderHistoryArgs{std::nullopt, std::move(from), std::move(to), std::move(output)};
}

TEST(OrderHistory, NewYorkDaysAcrossTheSpringChangeAndCollectionFromTheStream) {
    // Queued before the request, so it is not part of the answer: DRAINED must appear neither in
    // the output nor in the count.
    Harness h({}, {event::Orders{"D1", {order("2024-03-01T00:00:00Z", "DRAINED")}}});
    h.handle->answer_on_stream = {
        event::Orders{"D1", {order("2024-03-11T14:00:00Z", "B"), order("2024-03-08T05:00:00.123Z", "A")}},
        event::Heartbeat{},
        event::Orders{"OTHER", {order("2024-03-11T14:00:00Z", "C")}},  // no filtering by account
        event::Orders{"D1", {order("2024-03-11T14:00:00Z", "B")}},     // nor de-duplication
    };
    EXPECT_EQ(cmd_order_history(h.session, range("2024-03-08", "2024-03-12"), h.io(), h.timings), 0);
    // Each day takes its own New York offset. March 8 starts at 05:00 UTC (1709874000000), but
    // March 12 ends one millisecond before 04:00 UTC on the 13th (1710302399999), since the clocks
    // moved in between. The five days therefore span 119 hours, not 120.
    EXPECT_EQ(h.handle->calls, std::vector<std::string>{"history 1709874000000 1710302399999"});
    EXPECT_EQ(h.err.str(),
              "Requesting order history: 2024-03-08 05:00:00 UTC to 2024-03-13 03:59:59.999 UTC (ET)\n"
              "4 orders found.\n");
    // Rows are ordered by time, so A comes first although it arrived second. The other three share
    // one time and keep their arrival order B, C, B.
    EXPECT_EQ(h.out.str(),
              "time,symbol,side,type,status,qty,limit_price,fill_price,filled_qty,tif,order_chain_id\n"
              "2024-03-08T05:00:00.123Z,A,,,,,,,,,A-chain\n"
              "2024-03-11T14:00:00Z,B,,,,,,,,,B-chain\n"
              "2024-03-11T14:00:00Z,C,,,,,,,,,C-chain\n"
              "2024-03-11T14:00:00Z,B,,,,,,,,,B-chain\n");
}

TEST(OrderHistory, AutumnChangeAndDefaultsAndFormatNames) {
    Harness h;
    h.handle->answer_on_stream = {event::Orders{"D1", {order("2024-11-03T12:00:00Z", "X")}}};
    // A start after the end is passed on unchanged; an upper-case CSV is the table.
    EXPECT_EQ(cmd_order_history(h.session, range("2024-11-04", "2024-11-03", "CSV"), h.io(), h.timings), 0);
    // Both values sit on the same New York midnight, 05:00 UTC on November 4: the start is that
    // instant and the end of November 3 is one millisecond earlier, so the start is greater by 1.
    EXPECT_EQ(h.handle->calls, std::vector<std::string>{"history 1730696400000 1730696399999"});
    EXPECT_TRUE(h.out.str().starts_with("Time                 Symbol")) << h.out.str();

    Harness today;
    // Without dates the range ends at the current time, which cannot be known exactly, so it is
    // bracketed by clock readings taken before and after the command.
    std::int64_t before = now_epoch_ms();
    EXPECT_EQ(cmd_order_history(today.session, range(std::nullopt, std::nullopt), today.io(), today.timings), 0);
    std::int64_t after = now_epoch_ms();
    ASSERT_EQ(today.handle->calls.size(), 1u);
    std::int64_t from = 0, to = 0;
    ASSERT_EQ(std::sscanf(today.handle->calls[0].c_str(), "history %ld %ld", &from, &to), 2);
    EXPECT_GE(to, before);
    EXPECT_LE(to, after);
    // The default start is New York midnight of today's local date, not 24 hours back.
    EXPECT_EQ(std::optional<std::int64_t>(from), new_york_day_start(local_date_today()));
    EXPECT_TRUE(today.err.str().ends_with("No orders found for the specified date range.\n"));
    // An empty result writes nothing to standard output, not even a header; the notice goes to the
    // error stream.
    EXPECT_EQ(today.out.str(), "");
}

TEST(OrderHistory, UnusableDatesAreReportedBeforeAnythingIsSent) {
    // A bad start date carries the format hint and a bad end date does not. With both bad, the
    // start is reported. An empty end date is an error, unlike an absent one, which falls back to
    // the default.
    struct Case { std::optional<std::string> from, to; std::string message; } cases[] = {
        {"2024-02-30", {}, "Invalid date '2024-02-30': input is out of range (expected YYYY-MM-DD)\n"},
        {"2024/03/04", {}, "Invalid date '2024/03/04': input contains invalid characters (expected YYYY-MM-DD)\n"},
        {"2024-03", {}, "Invalid date '2024-03': premature end of input (expected YYYY-MM-DD)\n"},
        {"2024-03-04x", {}, "Invalid date '2024-03-04x': trailing input (expected YYYY-MM-DD)\n"},
        {{}, "2024-02-30", "Invalid date '2024-02-30': input is out of range\n"},
        {"2024-03-04", "", "Invalid date '': premature end of input\n"},
        {"bad", "worse", "Invalid date 'bad': input contains invalid characters (expected YYYY-MM-DD)\n"},
    };
    for (const auto& c : cases) {
        Harness h;
        EXPECT_EQ(cmd_order_history(h.session, range(c.from, c.to), h.io(), h.timings), 1);
        EXPECT_EQ(h.err.str(), c.message);
        EXPECT_TRUE(h.handle->calls.empty());
        EXPECT_NE(h.session.streamer, nullptr);  // the stream was not started
    }
}

TEST(OrderHistory, AccountSwitchRequestFailureAndEarlyEndOfTheStream) {
    {
        Harness h;
        // A failed switch stops the command before the request, since the history would otherwise
        // come from the wrong account. The call list therefore holds the switch alone.
        h.handle->switch_result = fail(Error::http("connection refused"));
        OrderHistoryArgs args = range("2024-03-04", "2024-03-04");
        args.account = "D2";
        EXPECT_EQ(cmd_order_history(h.session, args, h.io(), h.timings), 1);
        EXPECT_EQ(h.err.str(), "Failed to switch to account D2: HTTP error: connection refused\n");
        EXPECT_EQ(h.handle->calls, std::vector<std::string>{"switch D2"});
    }
    {
        Harness h;
        // A failed request makes the handle send nothing on the stream, and the command ends
        // without collecting. The lines before the failure show the order of the steps: switch,
        // range, request.
        h.handle->history_result = fail(Error::http("boom"));
        OrderHistoryArgs args = range("2024-03-04", "2024-03-04");
        args.account = "D2";
        EXPECT_EQ(cmd_order_history(h.session, args, h.io(), h.timings), 1);
        EXPECT_EQ(h.err.str(), "Switched to account D2\n"
                               "Requesting order history: 2024-03-04 05:00:00 UTC to 2024-03-05 04:59:59.999 UTC (ET)\n"
                               "Request failed: HTTP error: boom\n");
    }
    {
        Harness h;
        h.timings.order_history_wait = std::chrono::seconds(60);  // the closed channel must end the wait
        h.handle->answer_on_stream = {event::Orders{"D1", {order("2024-03-04T15:00:00Z", "A")}}};
        // The channel closes with no failure recorded, which counts as a normal end: the order
        // received is written and the status is 0.
        h.handle->close_stream_after_answer = true;
        EXPECT_EQ(cmd_order_history(h.session, range("2024-03-04", "2024-03-04", "json"), h.io(), h.timings), 0);
        EXPECT_TRUE(h.out.str().starts_with("[\n  {\n")) << h.out.str();
        EXPECT_TRUE(h.err.str().ends_with("1 orders found.\n"));
    }
    {
        Harness h;
        // The stream is started before the request is made, so an answer cannot arrive with nobody
        // listening. When the start fails, the handle must see no call.
        h.session.streamer = std::make_unique<FailingStreamer>();
        EXPECT_EQ(cmd_order_history(h.session, range("2024-03-04", "2024-03-04"), h.io(), h.timings), 1);
        EXPECT_TRUE(h.err.str().ends_with("Failed to start WS stream: WebSocket error: socket closed\n"));
        EXPECT_TRUE(h.handle->calls.empty());
    }
}

// A stream that broke during the wait (a read or protocol error, unlike the server's Close) may have lost
// part of the history: both commands say so, still write what arrived, and fail.
TEST(OrderHistory, AStreamThatBrokeDuringTheWaitIsReportedAndFails) {
    const Error broke = Error::websocket("message larger than 16777216 bytes");
    // Only the error's message is shown here, without the "WebSocket error:" prefix that a failed
    // start prints.
    const std::string incomplete = "Order history may be incomplete: message larger than 16777216 bytes\n";
    {
        Harness h;
        h.timings.order_history_wait = std::chrono::seconds(60);  // the closed channel must end the wait
        h.handle->answer_on_stream = {event::Orders{"D1", {order("2024-03-04T15:00:00Z", "A")}}};
        h.handle->close_stream_after_answer = true;
        h.handle->stream_failure = broke;
        // The status is 1 although the order that arrived is still written, so a script can tell a
        // partial history from a whole one.
        EXPECT_EQ(cmd_order_history(h.session, range("2024-03-04", "2024-03-04", "csv"), h.io(), h.timings), 1);
        EXPECT_TRUE(h.err.str().ends_with(incomplete + "1 orders found.\n")) << h.err.str();
        EXPECT_NE(h.out.str().find(",A,"), std::string::npos) << h.out.str();
    }
    {
        Harness h;
        h.timings.order_history_wait = std::chrono::seconds(60);
        h.handle->close_stream_after_answer = true;
        h.handle->stream_failure = broke;
        EXPECT_EQ(cmd_order_history(h.session, range("2024-03-04", "2024-03-04"), h.io(), h.timings), 1);
        EXPECT_TRUE(h.err.str().ends_with(incomplete)) << h.err.str();
        // With nothing received, saying that no orders were found would be a claim the broken
        // stream cannot support, so only the incomplete notice may appear.
        EXPECT_EQ(h.err.str().find("No orders found"), std::string::npos);
        EXPECT_EQ(h.out.str(), "");
    }
    {
        Harness h;
        // probe-history has its own wait, so setting the other one would not lengthen it.
        h.timings.probe_history_wait = std::chrono::seconds(60);
        h.handle->answer_on_stream = {event::Orders{"D1", {order("2024-03-04T15:00:00Z", "A")}}};
        h.handle->close_stream_after_answer = true;
        h.handle->stream_failure = broke;
        EXPECT_EQ(cmd_probe_history(h.session, {}, h.io(), h.timings), 1);
        EXPECT_TRUE(h.err.str().ends_with("[ws] disconnected\n" + incomplete)) << h.err.str();
        EXPECT_TRUE(h.out.str().ends_with("Total orders received: 1\n")) << h.out.str();
    }
}

TEST(ProbeHistory, DumpsEveryOrdersMessageAndNamesOtherEvents) {
    AppState state;
    Order working = order("t", "AAPL");
    working.status = "WORKING";
    // Orders already in the state are listed as the handshake's. The second one is empty, which
    // shows each absent field printed as a question mark.
    state.apply(event::Orders{"", {working, Order{}}});
    // Events queued before the request are drained and only orders among them are reported, as a
    // count; the heartbeat leaves no line.
    Harness h(state, {event::Orders{"D1", {order("t", "X"), order("t", "Y")}}, event::Heartbeat{}});
    // After the request each orders message is dumped, even the empty one for D2. The heartbeat is
    // silent, and the account switch is named only by its number, 1.
    h.handle->answer_on_stream = {event::Heartbeat{}, event::Orders{"D1", {order("2024-03-04T15:00:00Z", "A")}},
                                  event::AccountSwitched{"D2"}, event::Orders{"D2", {}}};
    h.handle->close_stream_after_answer = true;
    EXPECT_EQ(cmd_probe_history(h.session, {}, h.io(), h.timings), 0);
    std::string err = h.err.str();
    EXPECT_TRUE(err.starts_with("Orders from WS handshake: 2\n"
                                "  [handshake] AAPL WORKING chain=AAPL-chain\n"
                                "  [handshake] ? ? chain=?\n"
                                "[pre-POST ws] got 2 orders\n"
                                "POST /api/orders/historyToOrders from="))
        << err;
    EXPECT_TRUE(err.ends_with("POST sent, listening for WS response...\n[ws] other event: Discriminant(1)\n[ws] disconnected\n"))
        << err;
    // The total counts orders, not messages: one from D1 and none from D2 gives 1.
    EXPECT_EQ(h.out.str(), "=== ORDERS event: account=D1 count=1 ===\n" + order_to_json(order("2024-03-04T15:00:00Z", "A"), 2).value() +
                               "\n=== ORDERS event: account=D2 count=0 ===\nTotal orders received: 1\n");

    Harness quiet;
    EXPECT_EQ(cmd_probe_history(quiet.session, {}, quiet.io(), quiet.timings), 0);
    // The 10s is fixed text: this harness waits only 300 milliseconds. Receiving nothing is not a
    // failure, so the status is still 0.
    EXPECT_EQ(quiet.out.str(), "No ORDERS events received within 10s after POST.\n");
}

}  // namespace
}  // namespace kestrix::cli::testing
