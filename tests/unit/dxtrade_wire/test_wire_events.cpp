// Messages into broker events: which events, in which order, with which content.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/dxtrade_wire/wire_test_support.hpp"
#include "tests/support/diagnostics.hpp"

namespace kestrix::dxtrade {
namespace {

using testing::envelope;

// Runs the whole path from frame text to events. Both loops append in order, so events follow the
// order of the messages in the frame and, within one message, the order the conversion gave them.
std::vector<BrokerEvent> events_of(const std::string& frame) {
    std::vector<BrokerEvent> events;
    for (auto& m : parse_atmosphere_frame(frame).messages) {
        // The message is given up to the conversion, so m must not be read after this call.
        for (auto& e : into_broker_events(std::move(m))) events.push_back(std::move(e));
    }
    return events;
}

// index() is the position of the held alternative in the BrokerEvent variant. The numbers in the
// table below therefore depend on the declaration order there: inserting or moving an alternative
// means renumbering the table.
std::vector<std::size_t> indexes(const std::vector<BrokerEvent>& events) {
    std::vector<std::size_t> out;
    for (const auto& e : events) out.push_back(e.index());
    return out;
}

// Some rows pin down what is skipped. Of the quotes A, one without a symbol and B, two updates
// remain. Of four ladder books only A and D match, because the filter ORDER is compared with case.
// Time and sale gives 2 + 0 + 1 = 3 prints, B having no list. An empty allMetrics object still
// gives an event, while null gives none.
TEST(IntoBrokerEvents, EachMessageTypeGivesItsEvents) {
    struct Case {
        std::string name;
        std::string frame;
        // The expected variant indexes, in order. An empty list means that the message must give
        // no event.
        std::vector<std::size_t> events;
    } cases[] = {
        {"accounts", envelope("ACCOUNTS", "{}"), {0}},
        {"account switched", envelope("ACCOUNT_SWITCHED", "{}"), {1}},
        {"metrics", envelope("ACCOUNT_METRICS", R"({"allMetrics":{}})"), {2}},
        {"metrics without allMetrics", envelope("ACCOUNT_METRICS", R"({"allMetrics":null})"), {}},
        {"orders, also when empty", envelope("ORDERS", "[]"), {3}},
        {"positions, also when empty", envelope("POSITIONS", "[]"), {4}},
        {"instruments, also when empty", envelope("INSTRUMENTS", "[]"), {5}},
        {"one price update per quote", envelope("QUOTE", R"([{"symbol":"A"},{"bid":1},{"symbol":"B"}])"), {6, 6}},
        {"one price update per trade", envelope("TRADE", R"([{"symbol":"A"}])"), {6}},
        {"summaries give nothing", envelope("SUMMARY", R"([{"symbol":"A","dayHigh":1}])"), {}},
        {"destinations", envelope("SHORT_LOCATE_DESTINATIONS", "{}"), {7}},
        {"locate update", envelope("SHORT_LOCATE_UPDATE", R"({"id":"1"})"), {8}},
        {"one update per locate order", envelope("SHORT_LOCATE_ORDER", R"([{"orderId":1},{"orderId":2}])"), {8, 8}},
        {"rejections",
         envelope("MESSAGE",
                  R"([{"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":"r"}}])"),
         {9}},
        {"depth only for ORDER books", envelope("LADDER", R"([
            {"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"}},
            {"orderBookSymbol":{"symbol":"B","modelFilter":"LEVEL1"}},
            {"orderBookSymbol":{"symbol":"C","modelFilter":"order"}},
            {"orderBookSymbol":{"symbol":"D","modelFilter":"ORDER"}}])"), {10, 10}},
        {"one print per entry", envelope("TIME_AND_SALE", R"([
            {"symbol":"A","list":[{"time":1,"price":1,"size":1},{"time":2,"price":1,"size":1}]},
            {"symbol":"B"},
            {"symbol":"C","list":[{"time":3,"price":1,"size":1}]}])"), {11, 11, 11}},
        {"routes", envelope("CMEG_DEFAULT_BROKERAGE_ROUTING", R"({"defaultRoutes":{}})"), {12}},
        {"settings", envelope("USER_SETTINGS", R"({"settings":{}})"), {13}},
        {"unknown type", envelope("HEARTBEAT", "{}"), {}},
    };
    testsupport::CapturedDiagnostics diagnostics;  // the rejection case writes a diagnostic line
    // EXPECT with the case name lets the remaining rows run after a mismatch and shows which row
    // it was.
    for (const auto& c : cases) EXPECT_EQ(indexes(events_of(c.frame)), c.events) << c.name;
    diagnostics.take();
}

TEST(IntoBrokerEvents, AccountsAreNormalized) {
    // Three forms of id are sent: a number, a string and an object. All of them have to come out
    // as strings.
    auto events = events_of(envelope("ACCOUNTS", R"({
        "currentAccount":{"id":10451,"accountCode":"TRD-1","paperMoney":true},
        "availableAccounts":[{"id":10451,"accountCode":"TRD-1","paperMoney":true},
                             {"id":"abc","cashType":"CASH","tradeAssetTypes":["STOCK","ETF"],"currency":"USD"},
                             {"id":{"n":1}}]})"));
    ASSERT_EQ(events.size(), 1u);
    const auto& e = std::get<event::Accounts>(events[0]);
    // The values stand for id, accountCode, cashType, tradeAssetTypes, currency and paperMoney.
    // The number 10451 has become text, and fields missing from the JSON are nullopt, not empty or
    // false.
    const Account first{"10451", "TRD-1", std::nullopt, std::nullopt, std::nullopt, true};
    EXPECT_EQ(e.current, first);
    ASSERT_EQ(e.accounts.size(), 3u);
    EXPECT_EQ(e.accounts[0], first);
    EXPECT_EQ(e.accounts[1],
              (Account{"abc", std::nullopt, "CASH", std::vector<std::string>{"STOCK", "ETF"}, "USD", std::nullopt}));
    // An object as id is kept as its compact JSON text, so the account still appears in the list
    // instead of being dropped.
    EXPECT_EQ(e.accounts[2].id, R"({"n":1})");
}

TEST(IntoBrokerEvents, CarryTheirPayloads) {
    // The last argument of envelope() is raw JSON for the account id. Here it is a quoted string
    // and in the next call the bare number 77; both reach the event as strings.
    auto metrics = events_of(envelope("ACCOUNT_METRICS", R"({"allMetrics":{"equity":5}})", R"("TRD-1")"));
    EXPECT_EQ(std::get<event::AccountMetrics>(metrics.at(0)).account_id, "TRD-1");
    EXPECT_EQ(std::get<event::AccountMetrics>(metrics.at(0)).metrics.equity, 5.0);

    auto orders = events_of(envelope("ORDERS", R"([{"orderId":1,"quantity":-2}])", "77"));
    // at() and std::get both throw when the event is missing or of another type, so a wrong
    // conversion fails the test instead of reading something invalid.
    const auto& o = std::get<event::Orders>(orders.at(0));
    EXPECT_EQ(o.account_id, "77");
    // The order has no account of its own in the JSON; it takes over the 77 of the message around
    // it.
    EXPECT_EQ(o.orders.at(0).account, "77");
    // No side is sent. It follows from the sign of the quantity: -2 is a SELL.
    EXPECT_EQ(o.orders.at(0).side, "SELL");

    auto positions =
        events_of(envelope("POSITIONS", R"([{"uid":"p1","quantity":10,"positionKey":{"instrumentId":5}}])", "77"));
    const auto& p = std::get<event::Positions>(positions.at(0));
    EXPECT_EQ(p.account_id, "77");
    // The instrument id is sent as the number 5 and kept as text, like the account ids above.
    EXPECT_EQ(p.positions.at(0).positionKey->instrumentId, "5");

    auto quotes = events_of(envelope("QUOTE", R"([{"symbol":"A","bid":1},{"symbol":"B","ask":2}])"));
    EXPECT_EQ(std::get<event::PriceUpdate>(quotes.at(0)).quote.symbol, "A");
    // Second entry, second event: B has only an ask, so this also shows that a quote with one side
    // missing is passed on.
    EXPECT_EQ(std::get<event::PriceUpdate>(quotes.at(1)).quote.ask, 2.0);

    auto locates = events_of(envelope("SHORT_LOCATE_ORDER", R"([{"orderId":1},{"orderId":2,"state":"EXPIRED"}])"));
    EXPECT_EQ(std::get<event::ShortLocateUpdate>(locates.at(1)).request.id, "2");
    // The text EXPIRED in state becomes an enum value, and the numeric orderId 2 serves as the id
    // of the request.
    EXPECT_EQ(std::get<event::ShortLocateUpdate>(locates.at(1)).request.status, ShortLocateStatus::Expired);

    auto destinations = events_of(envelope("SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":["X"]})"));
    EXPECT_EQ(std::get<event::ShortLocateDestinations>(destinations.at(0)).destinations,
              std::vector<std::string>{"X"});

    auto routes = events_of(envelope("CMEG_DEFAULT_BROKERAGE_ROUTING", R"({"defaultRoutes":{"STOCK":{"r":"S"}}})"));
    // Routes are a map within a map: the outer key STOCK leads to the inner pair r and S.
    EXPECT_EQ(std::get<event::DefaultRoutes>(routes.at(0)).routes, (RouteMap{{"STOCK", {{"r", "S"}}}}));
}

TEST(IntoBrokerEvents, DepthLevelsKeepTheirOrder) {
    // The book mixes complete and partial data: one bid has two market makers, the second of them
    // without a size, the other bid has no marketMakerTOs at all, and the ask has an empty list.
    auto events = events_of(envelope("LADDER", R"([{"orderBookSymbol":{"symbol":"AAPL","modelFilter":"ORDER"},
        "bids":[{"price":10.5,"size":300,"marketMakerTOs":[{"exchangeCode":"NSDQ","size":200},{"exchangeCode":"ARCA"}]},
                {"price":10.4,"size":100}],
        "asks":[{"price":10.6,"size":50,"marketMakerTOs":[]}]}])"));
    ASSERT_EQ(events.size(), 1u);
    const auto& depth = std::get<event::DepthUpdate>(events[0]);
    EXPECT_EQ(depth.symbol, "AAPL");
    // Levels stay as sent, 10.5 before 10.4, and so do the market makers within a level. ARCA came
    // without a size and gets 0. A missing marketMakerTOs list ends up the same as an empty one.
    EXPECT_EQ(depth.bids, (std::vector<DepthLevel>{{10.5, 300, {{"NSDQ", 200}, {"ARCA", 0}}}, {10.4, 100, {}}}));
    EXPECT_EQ(depth.asks, (std::vector<DepthLevel>{{10.6, 50, {}}}));
}

TEST(IntoBrokerEvents, TimeAndSalePrints) {
    auto events = events_of(envelope("TIME_AND_SALE", R"([
        {"symbol":"AAPL","list":[{"time":1700000000000,"exchangeCode":"Q","price":187.5,"size":100,"type":"x"},
                                 {"time":1700000000001,"price":187.25,"size":0.5}]}])"));
    ASSERT_EQ(events.size(), 2u);
    // The values are symbol, exchange code, time, price and size. The symbol is sent once for the
    // whole list and copied into both prints; the type field of the entry does not appear in the
    // event.
    EXPECT_EQ(std::get<event::TimeAndSale>(events[0]), (event::TimeAndSale{"AAPL", "Q", 1700000000000, 187.5, 100.0}));
    // A missing exchangeCode becomes an empty string and does not cost the print, and the
    // fractional size 0.5 is not rounded.
    EXPECT_EQ(std::get<event::TimeAndSale>(events[1]), (event::TimeAndSale{"AAPL", "", 1700000000001, 187.25, 0.5}));
}

TEST(IntoBrokerEvents, RejectionsInOrder) {
    // Converting a rejection also writes a diagnostic line, so the output is captured here and
    // then discarded; only the events are checked.
    testsupport::CapturedDiagnostics diagnostics;
    auto events = events_of(envelope("MESSAGE", R"([
        {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":"a","symbol":"S1","orderCode":"C1"}},
        {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":"b"}}])"));
    diagnostics.take();
    ASSERT_EQ(events.size(), 2u);
    // The fields are order code, symbol and reason, which is not the order of the JSON. With two
    // distinct reasons, a and b, swapped events would be noticed.
    EXPECT_EQ(std::get<event::OrderRejection>(events[0]), (event::OrderRejection{"C1", "S1", "a"}));
    // A rejection with neither symbol nor order code is still reported, with empty strings in
    // their place.
    EXPECT_EQ(std::get<event::OrderRejection>(events[1]), (event::OrderRejection{"", "", "b"}));
}

}  // namespace
}  // namespace kestrix::dxtrade
