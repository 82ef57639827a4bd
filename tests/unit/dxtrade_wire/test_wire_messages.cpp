// Envelope dispatch: every message type, the ORDERS normalization, the short-locate conversions and their
// status tables, rejections, and bodies that do not decode.

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>

#include "tests/unit/dxtrade_wire/wire_test_support.hpp"
#include "tests/support/diagnostics.hpp"

namespace kestrix::dxtrade {
namespace {

using testing::decode_envelope;
using testing::envelope;
using testing::expect_alternative;
using testing::is_unhandled;

// For times taken from the clock, where only the shape can be checked. regex_match needs the whole
// text to fit, so trailing fractions or offsets fail.
const std::regex iso_time(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");

// An account id may be a number or text and is kept as the JSON value received. Unlisted keys
// inside an account do not reject the body.
TEST(DecodeAccounts, ReadsCurrentAndAvailableAccounts) {
    auto m = expect_alternative<message::Accounts>(decode_envelope(envelope("ACCOUNTS", R"({
        "currentAccount": {"id": 10451, "accountCode": "TRD-1", "paperMoney": true},
        "availableAccounts": [{"id": 10451}, {"id": "abc", "cashType": "MARGIN", "tradeAssetTypes": ["STOCK"],
                               "currency": "USD", "paperMoney": false, "unknown": {"x": 1}}]})")));
    ASSERT_TRUE(m.current);
    EXPECT_EQ(m.current->id, Json(10451));
    EXPECT_EQ(m.current->accountCode, "TRD-1");
    ASSERT_EQ(m.accounts.size(), 2u);
    EXPECT_EQ(m.accounts[1].tradeAssetTypes, std::vector<std::string>{"STOCK"});

    // A null current account and an absent list are both accepted as empty. An explicit null for
    // availableAccounts is not, as the malformed-body table shows.
    auto empty = expect_alternative<message::Accounts>(decode_envelope(envelope("ACCOUNTS", R"({"currentAccount":null})")));
    EXPECT_FALSE(empty.current);
    EXPECT_TRUE(empty.accounts.empty());
}

// Each of these bodies still yields AccountSwitched, even when it is null or plain text instead of
// an object. An unusable id becomes empty text and the message does not fall back to Unhandled.
TEST(DecodeAccountSwitched, ReadsTheAccountIdWhenItIsText) {
    struct Case {
        const char* body;
        const char* id;
    } cases[] = {
        {R"({"accountId":"TRD-2"})", "TRD-2"},
        {R"({"accountId":5})", ""},
        {R"({})", ""},
        {R"("TRD-2")", ""},
        {"null", ""},
    };
    for (const auto& c : cases) {
        auto m = expect_alternative<message::AccountSwitched>(decode_envelope(envelope("ACCOUNT_SWITCHED", c.body)));
        EXPECT_EQ(m.account_id, c.id) << c.body;
    }
}

// The account comes from the envelope and not from the body; the number 10451 arrives as the text
// "10451". A metric that was not sent stays empty instead of becoming zero.
TEST(DecodeAccountMetrics, CarriesTheEnvelopeAccountText) {
    auto m = expect_alternative<message::AccountMetrics>(decode_envelope(
        envelope("ACCOUNT_METRICS", R"({"allMetrics":{"equity":100,"openPl":-1.5,"other":"x"}})", "10451")));
    EXPECT_EQ(m.account_id, "10451");
    EXPECT_EQ(m.metrics.equity, 100.0);
    EXPECT_EQ(m.metrics.openPl, -1.5);
    EXPECT_FALSE(m.metrics.dayNetPl);

    // Without an allMetrics object there is nothing to report, so null, a missing key and a
    // missing body all give Unhandled.
    EXPECT_TRUE(is_unhandled(decode_envelope(envelope("ACCOUNT_METRICS", R"({"allMetrics":null})"))));
    EXPECT_TRUE(is_unhandled(decode_envelope(envelope("ACCOUNT_METRICS", R"({})"))));
    EXPECT_TRUE(is_unhandled(decode_envelope(R"({"type":"ACCOUNT_METRICS"})")));
}

// The account argument is JSON source, not plain text, which is why the default carries its own
// quotes and callers can pass a bare number or null.
Order decode_one_order(const std::string& order_json, const std::string& account = R"("ACC")") {
    auto m = expect_alternative<message::Orders>(decode_envelope(envelope("ORDERS", "[" + order_json + "]", account)));
    EXPECT_EQ(m.orders.size(), 1u);
    // ASSERT macros cannot be used in a function that returns a value. A wrong count is recorded
    // above, and an empty list gives a default Order instead of an out-of-range read.
    return m.orders.empty() ? Order{} : m.orders[0];
}

TEST(DecodeOrders, NormalizesEachOrder) {
    // side from the sign of quantity
    EXPECT_EQ(decode_one_order(R"({"quantity":-5})").side, "SELL");
    // Zero counts as a buy; only a negative quantity gives SELL.
    EXPECT_EQ(decode_one_order(R"({"quantity":0})").side, "BUY");
    // A side sent with the order wins over the sign of its quantity. The same rule holds below for
    // instrument, account, tif and issueTime: a derived value only fills a gap.
    EXPECT_EQ(decode_one_order(R"({"quantity":-5,"side":"BUY"})").side, "BUY");
    // The text "NaN" is accepted as a quantity but has no sign to go by, so side stays empty.
    EXPECT_FALSE(decode_one_order(R"({"quantity":"NaN"})").side);
    // instrument from the first key of `instruments` in byte order
    EXPECT_EQ(decode_one_order(R"({"instruments":{"XYZ":1,"ABC":2,"abc":3}})").instrument, "ABC");
    EXPECT_EQ(decode_one_order(R"({"instrument":"MSFT","instruments":{"ABC":2}})").instrument, "MSFT");
    // With no key to take, or with an array in place of an object, the instrument stays empty and
    // the order is still decoded.
    EXPECT_FALSE(decode_one_order(R"({"instruments":{}})").instrument);
    EXPECT_FALSE(decode_one_order(R"({"instruments":["ABC"]})").instrument);
    // account from the envelope
    EXPECT_EQ(decode_one_order(R"({})", "10451").account, "10451");
    EXPECT_EQ(decode_one_order(R"({"account":"OWN"})").account, "OWN");
    // Empty account text in the envelope is treated like null: the order gets no account instead
    // of an empty one.
    EXPECT_FALSE(decode_one_order(R"({})", R"("")").account);
    EXPECT_FALSE(decode_one_order(R"({})", "null").account);
    // tif from timeInForce
    EXPECT_EQ(decode_one_order(R"({"timeInForce":"GTC"})").tif, "GTC");
    EXPECT_EQ(decode_one_order(R"({"timeInForce":"GTC","tif":"DAY"})").tif, "DAY");
    EXPECT_FALSE(decode_one_order(R"({})").tif);
    // times
    EXPECT_EQ(decode_one_order(R"({"createdTime":0})").issueTime, "1970-01-01T00:00:00Z");
    // Text already in issueTime is passed through without being checked as a time.
    EXPECT_EQ(decode_one_order(R"({"createdTime":0,"issueTime":"kept"})").issueTime, "kept");
    // The last fill time is preferred over the modification time. It is 60,999 ms after 14:30:00,
    // and the fraction is cut off, not rounded, which gives 14:31:00.
    EXPECT_EQ(decode_one_order(R"({"modifiedTime":1709649000000,"lastFillTime":1709649060999})").transactionTime,
              "2024-03-05T14:31:00Z");
    EXPECT_EQ(decode_one_order(R"({"modifiedTime":1709649000000})").transactionTime, "2024-03-05T14:30:00Z");
    EXPECT_FALSE(decode_one_order(R"({})").transactionTime);
    // The largest signed 64-bit millisecond count lies beyond the dates that can be formatted, so
    // the result is empty text. The order itself survives.
    EXPECT_EQ(decode_one_order(R"({"createdTime":9223372036854775807})").issueTime, "");
    // ids arriving as numbers become text
    const auto numeric = decode_one_order(R"({"orderId":123,"orderChainId":456})");
    EXPECT_EQ(numeric.orderId, "123");
    EXPECT_EQ(numeric.orderChainId, "456");
}

// Orders keep the sequence in which they arrived. An empty array is a valid ORDERS message with no
// orders, not an Unhandled one, and without an envelope account the account id is empty text.
TEST(DecodeOrders, KeepsOrderAndEmptyLists) {
    auto m = expect_alternative<message::Orders>(
        decode_envelope(envelope("ORDERS", R"([{"orderId":"1"},{"orderId":"2"},{"orderId":"3"}])")));
    ASSERT_EQ(m.orders.size(), 3u);
    EXPECT_EQ(m.orders[2].orderId, "3");
    EXPECT_EQ(m.account_id, "");
    EXPECT_TRUE(expect_alternative<message::Orders>(decode_envelope(envelope("ORDERS", "[]"))).orders.empty());
}

// Decoding is all or nothing: one bad element, as in the second ORDERS row, turns the whole
// message into Unhandled, and the good order beside it is not delivered separately. Numbers must
// also fit their field: 3000000000 is above 2147483647, the largest signed 32-bit value.
TEST(DecodeBodies, MalformedBodyBecomesUnhandledWithTheBodyAsReceived) {
    struct Case {
        const char* type;
        const char* body;
    } cases[] = {
        {"ORDERS", R"({"orderId":"1"})"},                                       // not an array
        {"ORDERS", R"([{"orderId":"1"},{"side":5}])"},                          // one bad element
        {"ORDERS", R"([{"side":"BUY","side":"SELL"}])"},                        // repeated key
        {"ORDERS", R"([{"legs":[{"price":1,"price":2}]}])"},                    // repeated key in a leg
        {"POSITIONS", R"([{"quantity":"12"}])"},                                // plain number as text
        {"INSTRUMENTS", R"([{"precision":3000000000}])"},                       // beyond 32 bits
        {"INSTRUMENTS", R"([{"additionalFields":{"etb":1}}])"},
        {"ACCOUNTS", R"({"availableAccounts":[{"accountCode":"no id"}]})"},     // required id
        {"ACCOUNTS", R"({"availableAccounts":null})"},                          // defaulted, not optional
        {"QUOTE", R"([{"symbol":"A","date":1.5}])"},                            // integer field
        {"TRADE", R"([{"symbol":"A","volume":"1"}])"},
        {"SUMMARY", R"([{"symbol":"A","dayHigh":"high"}])"},
        {"SUMMARY", R"([{"symbol":"A","dayLow":true}])"},
        {"SUMMARY", R"({"symbol":"A"})"},
        {"SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":["A",1]})"},
        {"SHORT_LOCATE_ORDER", R"([{"symbol":"GME"}])"},                        // required orderId
        {"SHORT_LOCATE_ORDER", R"([{"orderId":1.0}])"},
        {"SHORT_LOCATE_ORDER", R"([{"orderId":1,"state":null}])"},
        {"SHORT_LOCATE_UPDATE", R"({"symbol":"GME","status":"OFFER"})"},        // neither id nor requestId
        {"SHORT_LOCATE_QUOTE", R"({"id":5})"},
        {"CMEG_DEFAULT_BROKERAGE_ROUTING", R"({})"},
        {"CMEG_DEFAULT_BROKERAGE_ROUTING", R"({"defaultRoutes":{"STOCK":{"route":1}}})"},
        {"USER_SETTINGS", R"({"settings":{"a":1}})"},
        {"USER_SETTINGS", R"({"other":{}})"},
        {"LADDER", R"([{"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},"bids":[{"price":1}]}])"},
        {"LADDER", R"([{"bids":[]}])"},
        {"LADDER", R"([{"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},
                       "asks":[{"price":1,"size":1,"marketMakerTOs":[{"size":1}]}]}])"},
        {"TIME_AND_SALE", R"([{"symbol":"A","list":[{"time":1,"size":1}]}])"},
        {"TIME_AND_SALE", R"([{"list":[]}])"},
        {"MESSAGE", R"([{"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED"}}])"},
        {"MESSAGE", R"({"messageCategory":"TRADE_LOG"})"},
        {"NO_SUCH_TYPE", R"({"a":[1,2,{"b":null}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.body);
        auto m = expect_alternative<message::Unhandled>(decode_envelope(envelope(c.type, c.body)));
        EXPECT_EQ(m.type, c.type);
        // Both sides are parsed JSON, so spacing and key order in the table rows do not matter.
        EXPECT_EQ(m.body, Json::parse(c.body));
        // A temporary copy is passed because the conversion takes over its argument. An unhandled
        // message produces no broker events.
        EXPECT_TRUE(into_broker_events(message::Unhandled{m}).empty());
    }
}

// A record without a symbol is skipped and its neighbours are kept, unlike a field of the wrong
// type, which rejects the whole body. A null bid reads the same as an absent one.
TEST(DecodeQuotes, ConvertsRecordsWithASymbol) {
    auto quotes = expect_alternative<message::Quotes>(decode_envelope(envelope("QUOTE", R"([
        {"symbol":"AAPL","bid":1.5,"ask":2,"markPrice":1.75,"date":1700000000000,"extra":"x"},
        {"bid":9},
        {"symbol":"MSFT","bid":null}])")));
    ASSERT_EQ(quotes.quotes.size(), 2u);
    EXPECT_EQ(quotes.quotes[0], (PriceQuote{"AAPL", 1.5, 2.0, 1.75, 1700000000000, std::nullopt}));
    EXPECT_EQ(quotes.quotes[1], (PriceQuote{"MSFT", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));

    auto trades = expect_alternative<message::Trades>(decode_envelope(envelope("TRADE", R"([
        {"symbol":"AAPL","last":187.5,"volume":1200,"quantity":100,"time":1700000000001,"lastDirection":-1},
        {"last":1}])")));
    ASSERT_EQ(trades.quotes.size(), 1u);
    // The last price goes into the same slot that held markPrice above, followed by the time and
    // then the volume of 1200. The trade's own quantity of 100 is not carried over.
    EXPECT_EQ(trades.quotes[0], (PriceQuote{"AAPL", std::nullopt, std::nullopt, 187.5, 1700000000001, 1200}));
}

// Shows that these bodies are accepted as SUMMARY even with numbers sent as text, including NaN
// and infinity. The values are checked and then dropped, so the quote list is empty.
TEST(DecodeSummaries, ReadsTolerantNumbersButKeepsNothing) {
    auto m = expect_alternative<message::Summaries>(decode_envelope(envelope("SUMMARY", R"([
        {"symbol":"A","dayHigh":"12.5","dayLow":"nan","dayOpen":"NaN","dayClosePrice":"-1e3","prevDayClose":"inf"},
        {"symbol":"B","dayHigh":12,"dayLow":null,"dayOpen":"+7","dayClosePrice":"Infinity","openInterest":5}])")));
    EXPECT_TRUE(m.quotes.empty());
}

// A read has three outcomes: a value, success with no value for null and NaN text, or an error.
// Text must be a plain decimal number or an infinity or NaN word, with no spaces or hex, and
// "1e400" overflows to infinity instead of failing.
TEST(TolerantNumber, ReadsNumbersAndNumericText) {
    struct Case {
        const char* json;
        std::optional<double> value;
        // Defaults to true, so only the rows expected to fail spell it out.
        bool ok = true;
    } cases[] = {
        {"null", std::nullopt},          {"12", 12.0},
        {"-0.25", -0.25},                {R"("12.5")", 12.5},
        {R"("NaN")", std::nullopt},      {R"("nan")", std::nullopt},
        {R"("-1e3")", -1000.0},          {R"("+7")", 7.0},
        {R"(".5")", 0.5},                {R"("inf")", HUGE_VAL},
        {R"("-Infinity")", -HUGE_VAL},   {R"("1e400")", HUGE_VAL},
        {R"("abc")", std::nullopt, false}, {R"("")", std::nullopt, false},
        {R"(" 1")", std::nullopt, false},  {R"("1 ")", std::nullopt, false},
        {R"("0x10")", std::nullopt, false}, {R"("--1")", std::nullopt, false},
        {"true", std::nullopt, false},   {"[1]", std::nullopt, false},
        {R"({"a":1})", std::nullopt, false},
    };
    for (const auto& c : cases) {
        // Starts with a value so that a successful read of null or "NaN" has to clear it. Left
        // empty, the output could not show whether the reader had written to it.
        std::optional<double> out = 99.0;
        const auto status = tolerant_number.read(Json::parse(c.json), out, ReadContext{});
        EXPECT_EQ(status.has_value(), c.ok) << c.json;
        // After a failed read the content of the output is not part of what is checked.
        if (c.ok) {
            EXPECT_EQ(out, c.value) << c.json;
        }
    }
    std::optional<double> out;
    // This builds a JSON text value directly, whereas the table rows are parsed from source and
    // need inner quotes.
    const auto status = tolerant_number.read(Json("abc"), out, ReadContext{});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "invalid float literal");
}

TEST(DecodeShortLocateDestinations, ReadsCodes) {
    EXPECT_EQ(expect_alternative<message::ShortLocateDestinations>(
                  decode_envelope(envelope("SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":["LOCA","LOCB"]})")))
                  .destinations,
              (std::vector<std::string>{"LOCA", "LOCB"}));
    // A missing code list is an empty list, while a list with a code that is not text is rejected
    // as malformed.
    EXPECT_TRUE(expect_alternative<message::ShortLocateDestinations>(
                    decode_envelope(envelope("SHORT_LOCATE_DESTINATIONS", "{}")))
                    .destinations.empty());
}

// Wraps one record in the array that this message type expects. As with the order helper, a wrong
// count is recorded and an empty list returns a default request.
ShortLocateRequest decode_locate_order(const std::string& record) {
    auto m = expect_alternative<message::ShortLocateOrders>(
        decode_envelope(envelope("SHORT_LOCATE_ORDER", "[" + record + "]")));
    EXPECT_EQ(m.requests.size(), 1u);
    return m.requests.empty() ? ShortLocateRequest{} : m.requests[0];
}

TEST(DecodeShortLocateOrder, ConvertsRecords) {
    const auto full = decode_locate_order(R"({"orderId":-42,"accountId":"A","accountCode":"C",
        "createdTime":1709649000000,"state":"LOCATE_OFFER_RECEIVED","symbol":"GME","requestedQuantity":500,
        "offerQuantity":400,"filledQuantity":0,"offerPrice":0.02,"fillPrice":0,"totalPrice":8.0,"provider":"LOCA",
        "expiresIn":1709649600000,"rejectReason":null})");
    // The numeric id becomes text. Despite its name, expiresIn is an absolute time in
    // milliseconds: 1709649600000 is 600 seconds after the creation time, hence 14:40:00. The
    // quote takes its quantity from the offer (400), while the requested 500 is kept apart.
    EXPECT_EQ(full, (ShortLocateRequest{"-42", "GME", "LOCA", "2024-03-05T14:30:00Z",
                                        ShortLocateQuote{"2024-03-05T14:40:00Z", 400, 0.02, 8.0}, 500,
                                        ShortLocateStatus::Quoted}));

    // Only orderId is required. Text fields default to empty, the quantity to zero and the status
    // to Pending, and a missing creation time is replaced by the current one.
    const auto bare = decode_locate_order(R"({"orderId":7})");
    EXPECT_EQ(bare.id, "7");
    EXPECT_EQ(bare.symbol, "");
    EXPECT_EQ(bare.destination, "");
    EXPECT_TRUE(std::regex_match(bare.createdAt, iso_time)) << bare.createdAt;  // now
    EXPECT_FALSE(bare.quote);
    EXPECT_EQ(bare.requestedQuantity, 0);
    EXPECT_EQ(bare.status, ShortLocateStatus::Pending);

    // The offered quantity decides whether there is a quote: at zero there is none, even though a
    // price and a total were sent.
    EXPECT_FALSE(decode_locate_order(R"({"orderId":1,"offerQuantity":0,"offerPrice":5,"totalPrice":9})").quote);
    // An expiry of zero means no expiry and gives empty text, not 1970. This differs from
    // createdTime in ORDERS, where zero is formatted as the epoch.
    const auto no_expiry = decode_locate_order(R"({"orderId":1,"offerQuantity":3,"expiresIn":0})");
    ASSERT_TRUE(no_expiry.quote);
    EXPECT_EQ(no_expiry.quote->expiresAt, "");
    // An unrepresentable creation time gives empty text; only a missing one falls back to the
    // current time.
    EXPECT_EQ(decode_locate_order(R"({"orderId":1,"createdTime":9223372036854775807})").createdAt, "");
}

// Words are matched exactly, including case, so "rejected" is not REJECTED. Anything not in the
// table counts as Pending.
TEST(DecodeShortLocateOrder, StatusTable) {
    using S = ShortLocateStatus;
    const std::pair<const char*, S> cases[] = {
        {"PRICE_INQUIRED", S::Pending}, {"LOCATE_OFFER_RECEIVED", S::Quoted}, {"LOCATE_OFFER_ACCEPTED", S::Accepted},
        {"LOCATE_FILLED", S::Accepted}, {"REJECTED", S::Failed},              {"EXPIRED", S::Expired},
        {"", S::Pending},               {"rejected", S::Pending},             {"DECLINED", S::Pending},
    };
    for (const auto& [state, status] : cases) EXPECT_EQ(short_locate_order_status(state), status) << state;
    // Checks that the decoder really goes through the table, and not just the function called
    // alone.
    EXPECT_EQ(decode_locate_order(R"({"orderId":1,"state":"LOCATE_FILLED"})").status, S::Accepted);
}

// The type is a parameter because SHORT_LOCATE_UPDATE, SHORT_LOCATE_STATUS, SHORT_LOCATE_QUOTE and
// SHORT_LOCATE_REQUEST all decode to the same alternative.
ShortLocateRequest decode_locate_update(const std::string& body, const char* type = "SHORT_LOCATE_UPDATE") {
    return expect_alternative<message::ShortLocateUpdate>(decode_envelope(envelope(type, body))).request;
}

TEST(DecodeShortLocateUpdate, ConvertsUpdates) {
    // Sends only the fallback fields: requestId stands in for id, rate for ratePerShare, and
    // quantity for both the requested and the available amount.
    const auto offer = decode_locate_update(R"({"requestId":"r1","status":"OFFER","rate":0.05,"quantity":100})");
    EXPECT_EQ(offer.id, "r1");
    EXPECT_EQ(offer.status, ShortLocateStatus::Quoted);
    EXPECT_EQ(offer.requestedQuantity, 100);
    // No total was sent, so it is worked out as 100 × 0.05 = 5.0.
    EXPECT_EQ(offer.quote, (ShortLocateQuote{"", 100, 0.05, 5.0}));
    EXPECT_EQ(offer.symbol, "");
    EXPECT_EQ(offer.destination, "");
    EXPECT_TRUE(std::regex_match(offer.createdAt, iso_time));

    // Sends preferred and fallback fields together to show which wins: id over requestId,
    // requestedQuantity over quantity, ratePerShare over rate, and expiresAt over expirationTime,
    // with its text kept as it is. The total of 4.5 is taken as sent, since 250 × 0.02 would give
    // 5.0.
    const auto full = decode_locate_update(R"({"id":"i1","requestId":"r1","symbol":"GME","requestedQuantity":300,
        "quantity":100,"destination":"LOCA","status":"ACCEPTED","availableQuantity":250,"rate":0.9,"ratePerShare":0.02,
        "totalCost":4.5,"expiresAt":"soon","expirationTime":0,"createdTime":1709649000000,"message":"m"})",
                                           "SHORT_LOCATE_STATUS");
    EXPECT_EQ(full, (ShortLocateRequest{"i1", "GME", "LOCA", "2024-03-05T14:30:00Z",
                                        ShortLocateQuote{"soon", 250, 0.02, 4.5}, 300, ShortLocateStatus::Accepted}));

    // With no expiresAt, the millisecond expirationTime is formatted instead, and the total is 3 ×
    // 0.5 = 1.5. The available quantity does not stand in for the requested one, which stays zero.
    const auto computed = decode_locate_update(R"({"id":"i2","ratePerShare":0.5,"availableQuantity":3,
        "expirationTime":1709649600000})", "SHORT_LOCATE_QUOTE");
    EXPECT_EQ(computed.quote, (ShortLocateQuote{"2024-03-05T14:40:00Z", 3, 0.5, 1.5}));
    EXPECT_EQ(computed.requestedQuantity, 0);

    // An available quantity alone is enough for a quote, with a rate of zero. Both times are
    // outside the range that can be formatted, so each becomes empty text without failing the
    // message.
    const auto out_of_range = decode_locate_update(
        R"({"id":"i3","availableQuantity":1,"expirationTime":-9223372036854775807,"createdTime":9223372036854775807})",
        "SHORT_LOCATE_REQUEST");
    ASSERT_TRUE(out_of_range.quote);
    EXPECT_EQ(out_of_range.quote->expiresAt, "");
    EXPECT_EQ(out_of_range.quote->ratePerShare, 0.0);
    EXPECT_EQ(out_of_range.createdAt, "");

    // A total cost on a pending update does not create a quote by itself.
    EXPECT_FALSE(decode_locate_update(R"({"id":"i4","status":"PENDING","totalCost":9})").quote);
}

// This table is separate from the one for SHORT_LOCATE_ORDER. DECLINED means Declined here but
// Pending there, and LOCATE_FILLED is unknown here but Accepted there, so the two functions cannot
// be swapped.
TEST(DecodeShortLocateUpdate, StatusTable) {
    using S = ShortLocateStatus;
    const std::pair<const char*, S> cases[] = {
        {"PENDING", S::Pending},   {"SUBMITTED", S::Pending},         {"PROCESSING", S::Pending},
        {"QUOTED", S::Quoted},     {"OFFER", S::Quoted},              {"AVAILABLE", S::Quoted},
        {"ACCEPTED", S::Accepted}, {"FILLED", S::Accepted},           {"CONFIRMED", S::Accepted},
        {"DECLINED", S::Declined}, {"REJECTED_BY_USER", S::Declined}, {"EXPIRED", S::Expired},
        {"TIMEOUT", S::Expired},   {"FAILED", S::Failed},             {"REJECTED", S::Failed},
        {"ERROR", S::Failed},      {"quoted", S::Pending},            {"", S::Pending},
        {"LOCATE_FILLED", S::Pending},
    };
    for (const auto& [word, status] : cases) {
        EXPECT_EQ(short_locate_update_status(word), status) << word;
        // Runs each word through a full message as well. The JSON is put together by hand, so a
        // word added to the table must not need escaping.
        EXPECT_EQ(decode_locate_update(std::string(R"({"id":"x","status":")") + word + "\"}").status, status) << word;
    }
    // A null status is accepted as Pending here, whereas a null state in SHORT_LOCATE_ORDER makes
    // the whole message Unhandled.
    EXPECT_EQ(decode_locate_update(R"({"id":"x","status":null})").status, S::Pending);
}

// The numeric instrument id becomes text. Values in additionalFields must already be text, so
// "true" passes here, while the number 1 is rejected in the malformed-body table.
TEST(DecodeInstrumentsRoutesSettings, ReadTheirBodies) {
    auto instruments = expect_alternative<message::Instruments>(decode_envelope(envelope("INSTRUMENTS", R"([
        {"id":3301,"symbol":"AAPL","currencyPrecision":2,"open":true,"additionalFields":{"easyToBorrow":"true"}}])")));
    ASSERT_EQ(instruments.instruments.size(), 1u);
    EXPECT_EQ(instruments.instruments[0].id, "3301");
    EXPECT_EQ(instruments.instruments[0].additionalFields->at("easyToBorrow"), "true");

    auto routes = expect_alternative<message::DefaultRoutes>(decode_envelope(envelope(
        "CMEG_DEFAULT_BROKERAGE_ROUTING", R"({"defaultRoutes":{"STOCK":{"route":"SMART","tif":"DAY"},"ETF":{}}})")));
    // An asset type with no settings keeps its key with an empty map instead of being dropped.
    EXPECT_EQ(routes.routes, (RouteMap{{"STOCK", {{"route", "SMART"}, {"tif", "DAY"}}}, {"ETF", {}}}));

    auto settings = expect_alternative<message::UserSettings>(
        decode_envelope(envelope("USER_SETTINGS", R"({"settings":{"theme":"dark","layout":"{\"a\":1}"}})")));
    // A setting that holds JSON stays plain text; only the outer escaping is removed.
    EXPECT_EQ(settings.settings, (StringMap{{"theme", "dark"}, {"layout", R"({"a":1})"}}));
}

// Missing parts are tolerated at some levels only. An absent asks list is empty and an exchange
// entry without a size gets 0, but a price level without a size rejects the message.
TEST(DecodeLadderAndTimeAndSale, ReadTheirRecords) {
    auto ladder = expect_alternative<message::Ladder>(decode_envelope(envelope("LADDER", R"([
        {"orderBookSymbol":{"symbol":"AAPL","modelFilter":"ORDER"},
         "bids":[{"price":1.5,"size":300,"marketMakerTOs":[{"exchangeCode":"NSDQ","size":200},{"exchangeCode":"ARCA"}]}]}])")));
    ASSERT_EQ(ladder.books.size(), 1u);
    EXPECT_TRUE(ladder.books[0].asks.empty());
    EXPECT_EQ(ladder.books[0].bids.at(0).marketMakerTOs,
              (std::vector<LadderExchangeWire>{{"NSDQ", 200}, {"ARCA", 0}}));

    auto ts = expect_alternative<message::TimeAndSale>(decode_envelope(envelope("TIME_AND_SALE", R"([
        {"symbol":"AAPL","list":[{"time":1,"exchangeCode":"Q","price":2.5,"size":100,"type":"T"}]},
        {"symbol":"MSFT"}])")));
    ASSERT_EQ(ts.symbols.size(), 2u);
    EXPECT_EQ(ts.symbols[0].list.at(0), (TimeAndSaleEntryWire{1, "Q", 2.5, 100.0, "T"}));
    // A symbol sent without a list is kept, with no entries, instead of being skipped.
    EXPECT_TRUE(ts.symbols[1].list.empty());
}

// A rejection needs the TRADE_LOG category, the REJECTED status and a reason that is non-empty
// text. Elements that miss any of these, or have the wrong shape, are skipped without spoiling the
// rest, so two of the nine remain.
TEST(DecodeMessage, CollectsRejectionsAndReportsEach) {
    const char* body = R"([
        {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":"No buying power",
                                                       "symbol":"TSLA","orderKey":"K-1","orderCode":"C-1"}},
        {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":"Halted",
                                                       "orderKey":17,"orderCode":"C-2"}},
        {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":""}},
        {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"FILLED","rejectReason":"x"}},
        {"messageCategory":"INFO","parametersTO":{"orderStatus":"REJECTED","rejectReason":"x"}},
        {"messageCategory":"TRADE_LOG","parametersTO":"REJECTED"},
        {"messageCategory":"TRADE_LOG"},
        "text",
        {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":5}}])";
    // Must exist before the decode, because the rejection lines are written while the message is
    // being decoded.
    testsupport::CapturedDiagnostics diagnostics;
    auto m = decode_envelope(envelope("MESSAGE", body));
    const std::string err = diagnostics.take();
    auto rejections = expect_alternative<message::Rejections>(std::move(m));
    // The order key is used when it is text. In the second element it is the number 17, so the
    // order code C-2 takes its place, and the missing symbol becomes empty text.
    EXPECT_EQ(rejections.rejections,
              (std::vector<OrderRejection>{{"K-1", "TSLA", "No buying power"}, {"C-2", "", "Halted"}}));
    EXPECT_EQ(err, "[ws] ORDER REJECTED: symbol=TSLA reason=No buying power\n"
                   "[ws] ORDER REJECTED: symbol= reason=Halted\n");

    // Empties the capture so that the last check sees only what the next decode writes.
    diagnostics.take();
    // A list without a single rejection is Unhandled, not an empty Rejections message, and it
    // writes no diagnostics.
    EXPECT_TRUE(is_unhandled(decode_envelope(envelope("MESSAGE", R"([{"messageCategory":"TRADE_LOG"}])"))));
    EXPECT_EQ(diagnostics.take(), "");
}

}  // namespace
}  // namespace kestrix::dxtrade
