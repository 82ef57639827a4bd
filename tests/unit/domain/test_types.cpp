/*
 * Feeds JSON text to read_json for orders, positions, instruments and account metrics, then checks
 * the resulting record, the error kind and message, or the text written back by order_to_json and
 * orders_to_json. Writing is checked for orders alone, byte for byte, so key order and number
 * format are part of the contract. Reading is partly lenient: unknown keys are skipped and an
 * order quantity of the wrong type becomes absent, while duplicate keys and most other type
 * mismatches fail with a Json error. The cases share no state and can run in any sequence.
 */
#include "core/domain/records_json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestrix {
namespace {

using ::testing::HasSubstr;

// Compact text with no spaces between keys and values, compared as a whole string. Adding,
// dropping or moving a key in the order writer must be mirrored here.
constexpr const char* kEmptyOrder =
    R"({"account":null,"orderId":null,"orderCode":null,"version":null,"clientOrderId":null,"actionCode":null,)"
    R"("legCount":null,"type":null,"instrument":null,"status":null,"finalStatus":null,"side":null,"tif":null,)"
    R"("legs":null,"issueTime":null,"transactionTime":null,"orderChainId":null,"quantity":null,"limitPrice":null,)"
    R"("averagePrice":null,"filledQuantity":null,"remainingQuantity":null,"rejectReason":null,"timeInForce":null})";

// The input also carries instruments, createdTime, modifiedTime, lastFillTime and an unknown key.
// None of these comes back in the written text, so reading and writing are deliberately not
// symmetric.
TEST(Order, ReadsEveryFieldAndWritesTheTwentyFourKeysInOrder) {
    auto order = read_json<Order>(R"({
        "account":"A1","orderId":123,"orderCode":"C9","version":3,"clientOrderId":"cl","actionCode":"NEW",
        "legCount":1,"type":"LIMIT","instrument":"XYZ","status":"WORKING","finalStatus":false,"side":"BUY",
        "tif":"DAY","legs":[{"instrument":"XYZ","positionEffect":"OPEN","price":10,"legRatio":1,"quantity":100,
        "filledQuantity":"x","remainingQuantity":100,"averagePrice":null}],
        "issueTime":"2024-03-05T14:30:00Z","transactionTime":"t","orderChainId":987654321,"quantity":100,
        "limitPrice":10.25,"averagePrice":0.1,"filledQuantity":0,"remainingQuantity":1e21,"rejectReason":"r",
        "timeInForce":"GTC","instruments":{"symbol":"XYZ"},"createdTime":1,"modifiedTime":2,"lastFillTime":3,
        "somethingElse":[1,2]})");
    ASSERT_TRUE(order) << order.error().to_string();
    // Ids are held as text: the JSON number 123 becomes "123" and is later written back in quotes.
    EXPECT_EQ(order->orderId, "123");
    EXPECT_EQ(order->orderChainId, "987654321");
    ASSERT_TRUE(order->instruments);
    // The nested object is kept as its own JSON text instead of being broken into fields.
    EXPECT_EQ(order->instruments.text(), R"({"symbol":"XYZ"})");
    EXPECT_EQ(order->lastFillTime, 3);
    ASSERT_TRUE(order->legs);
    // The leg sent "x" as its filled quantity. The leg is kept and only this value is absent,
    // which the writer turns into null.
    EXPECT_FALSE((*order->legs)[0].filledQuantity);

    auto text = order_to_json(*order);
    ASSERT_TRUE(text);
    // Doubles keep a decimal point or exponent even when whole, so 100 comes out as 100.0 and 1e21
    // as 1e+21, while the integer fields version and legCount stay 3 and 1.
    EXPECT_EQ(*text,
              R"({"account":"A1","orderId":"123","orderCode":"C9","version":3,"clientOrderId":"cl",)"
              R"("actionCode":"NEW","legCount":1,"type":"LIMIT","instrument":"XYZ","status":"WORKING",)"
              R"("finalStatus":false,"side":"BUY","tif":"DAY","legs":[{"instrument":"XYZ","positionEffect":"OPEN",)"
              R"("price":10.0,"legRatio":1.0,"quantity":100.0,"filledQuantity":null,"remainingQuantity":100.0,)"
              R"("averagePrice":null}],"issueTime":"2024-03-05T14:30:00Z","transactionTime":"t",)"
              R"("orderChainId":"987654321","quantity":100.0,"limitPrice":10.25,"averagePrice":0.1,)"
              R"("filledQuantity":0.0,"remainingQuantity":1e+21,"rejectReason":"r","timeInForce":"GTC"})");
}

TEST(Order, EmptyOrderIsTwentyFourNulls) {
    // An absent field is written as an explicit null, so the key set is the same for a default
    // order and a full one.
    auto text = order_to_json(Order{});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, kEmptyOrder);
    // The second argument is the indent width: keys of an order inside the array sit two levels
    // deep, hence four spaces.
    auto pretty = orders_to_json({Order{}}, 2);
    ASSERT_TRUE(pretty);
    EXPECT_THAT(*pretty, HasSubstr("[\n  {\n    \"account\": null,\n    \"orderId\": null,"));
    // An empty list stays on one line even when indentation is asked for.
    EXPECT_EQ(*orders_to_json({}, 2), "[]");
}

// JSON has no notation for NaN or infinity, so the writer must replace them, inside legs too, or
// the text could not be parsed again.
TEST(Order, NonFiniteNumbersAreWrittenAsNull) {
    Order o;
    o.quantity = std::numeric_limits<double>::infinity();
    o.limitPrice = -std::numeric_limits<double>::infinity();
    o.averagePrice = std::nan("");
    o.filledQuantity = -0.0;
    OrderLeg leg;
    leg.price = std::nan("");
    o.legs = std::vector<OrderLeg>{leg};
    auto j = Json::parse(*order_to_json(o));
    EXPECT_TRUE(j["quantity"].is_null());
    EXPECT_TRUE(j["limitPrice"].is_null());
    EXPECT_TRUE(j["averagePrice"].is_null());
    // Compared as text because -0.0 == 0.0 holds for doubles; only the dump shows that the sign
    // survived.
    EXPECT_EQ(j["filledQuantity"].dump(), "-0.0");
    EXPECT_TRUE(j["legs"][0]["price"].is_null());
}

// Even the quoted number "12" is not converted; it leaves quantity absent. A position is stricter:
// the same text in its quantity is an error, as the failure table below shows.
TEST(Order, LenientQuantityReadsAsAbsent) {
    for (const char* value : {R"("NaN")", R"("12")", "true", "null", "[]", "{}"}) {
        auto order = read_json<Order>(std::string(R"({"quantity":)") + value + "}");
        ASSERT_TRUE(order) << value;
        EXPECT_FALSE(order->quantity) << value;
    }
}

TEST(DomainRecords, ReadFailures) {
    // A plain function pointer lets one table drive four record types. It works because the
    // lambdas capture nothing, and Result<bool> hides which record was read while passing its
    // error on.
    struct Case { const char* what; Result<bool> (*read)(const char*); const char* text; const char* message; };
    auto order = [](const char* t) -> Result<bool> { KX_TRY(read_json<Order>(t)); return true; };
    auto position = [](const char* t) -> Result<bool> { KX_TRY(read_json<Position>(t)); return true; };
    auto instrument = [](const char* t) -> Result<bool> { KX_TRY(read_json<Instrument>(t)); return true; };
    auto metrics = [](const char* t) -> Result<bool> { KX_TRY(read_json<AccountMetrics>(t)); return true; };
    // Messages are matched as substrings. Nested failures name the path from the outside in, as
    // with positionKey and then positionCode. A version of 1.0 is refused although it is whole,
    // and 2147483648 is refused because it is one above the largest 32-bit integer.
    const Case cases[] = {
        {"duplicate side", order, R"({"side":"BUY","side":"SELL"})", "duplicate field `side`"},
        {"wrong plain text", order, R"({"status":5})", "field `status`: invalid type: integer `5`, expected a string"},
        {"flag as text", order, R"({"finalStatus":"true"})", "expected a boolean"},
        {"float version", order, R"({"version":1.0})", "expected an integer"},
        {"leg duplicate", order, R"({"legs":[{"price":1,"price":2}]})", "duplicate field `price`"},
        {"position quantity text", position, R"({"quantity":"12"})", "field `quantity`: invalid type"},
        {"position key duplicate", position, R"({"positionKey":{"positionCode":"a","positionCode":"b"}})",
         "field `positionKey`: duplicate field `positionCode`"},
        {"additional field number", instrument, R"({"additionalFields":{"etb":1}})",
         "field `additionalFields`: field `etb`: invalid type"},
        {"precision fraction", instrument, R"({"precision":2.5})", "expected a 32-bit integer"},
        {"precision range", instrument, R"({"currencyPrecision":2147483648})", "invalid value"},
        {"metrics text", metrics, R"({"equity":"1"})", "field `equity`"},
        {"not an object", order, R"([1])", "expected an object"},
        {"malformed", order, R"({"side":)", "parse error"},
    };
    for (const auto& c : cases) {
        auto r = c.read(c.text);
        ASSERT_FALSE(r) << c.what;
        // Broken syntax and a wrong shape share one error kind, so only the message tells them
        // apart.
        EXPECT_EQ(r.error().kind(), Error::Kind::Json) << c.what;
        EXPECT_THAT(r.error().message(), HasSubstr(c.message)) << c.what;
    }
}

TEST(DomainRecords, ReadSuccesses) {
    // Key matching is case-sensitive: "Symbol" is treated as unknown and leaves symbol absent. A
    // null stopLoss also reads as absent.
    auto position = read_json<Position>(
        R"({"uid":"u","accountId":"A","positionKey":{"instrumentId":42,"positionCode":"P"},"quantity":-5,)"
        R"("time":1709649000000,"takeProfit":{"price":1},"stopLoss":null,"Symbol":"ignored"})");
    ASSERT_TRUE(position) << position.error().to_string();
    EXPECT_EQ(position->positionKey->instrumentId, "42");
    EXPECT_EQ(position->quantity, -5.0);
    ASSERT_TRUE(position->takeProfit);
    EXPECT_EQ(position->takeProfit.text(), R"({"price":1})");
    EXPECT_FALSE(position->stopLoss);
    EXPECT_FALSE(position->symbol);

    // Both precisions sit exactly on the 32-bit limits, the counterpart of the out-of-range case
    // above.
    auto instrument = read_json<Instrument>(
        R"({"id":"7","symbol":"XYZ","precision":-2147483648,"quantityPrecision":2147483647,"open":true,)"
        R"("additionalFields":{"etb":"true","b":"x"},"lotSize":100})");
    ASSERT_TRUE(instrument) << instrument.error().to_string();
    EXPECT_EQ(instrument->precision, INT32_MIN);
    EXPECT_EQ(instrument->quantityPrecision, INT32_MAX);
    EXPECT_EQ(instrument->additionalFields->at("etb"), "true");

    auto metrics = read_json<AccountMetrics>(R"({"equity":1000,"dayOpenPl":-1.5,"stockBuyingPower":null})");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->equity, 1000.0);
    EXPECT_EQ(metrics->dayOpenPl, -1.5);
    EXPECT_FALSE(metrics->stockBuyingPower);
}

TEST(DomainRecords, TruncatedOrCorruptedInputIsAnErrorNeverACrash) {
    // The last character closes the outer object, so each shorter prefix, including the empty one
    // at cut 0, is incomplete and has to fail.
    const std::string valid =
        R"({"orderId":1,"legs":[{"price":1.5,"quantity":"x"}],"instruments":{"a":[1,{"b":null}]},"side":"BUY"})";
    ASSERT_TRUE(read_json<Order>(valid));
    for (std::size_t cut = 0; cut < valid.size(); ++cut) {
        auto r = read_json<Order>(valid.substr(0, cut));
        ASSERT_FALSE(r) << cut;
        EXPECT_EQ(r.error().kind(), Error::Kind::Json);
    }
    // Structural characters shift the nesting, the backslash starts an escape, 0xff cannot occur
    // in UTF-8, and the zero byte would end a C string early.
    const char replacements[] = {'"', '{', '}', '[', ']', ',', ':', '1', '\\', '\xff', '\0', 'e'};
    for (std::size_t pos = 0; pos < valid.size(); ++pos) {
        for (char c : replacements) {
            std::string text = valid;
            text[pos] = c;
            auto r = read_json<Order>(text);  // either outcome is fine; it must not crash or leak
            // Some replacements leave valid JSON: putting '1' over the 1 of orderId changes
            // nothing. Only the error kind is therefore fixed, not the outcome.
            if (!r) {
                EXPECT_EQ(r.error().kind(), Error::Kind::Json);
            }
        }
    }
}

TEST(ShortLocateStatus, TextForms) {
    using S = ShortLocateStatus;
    // Each text equals the enumerator's spelling, capital letter included.
    const std::pair<S, const char*> cases[] = {{S::Pending, "Pending"}, {S::Quoted, "Quoted"},
                                               {S::Accepted, "Accepted"}, {S::Declined, "Declined"},
                                               {S::Expired, "Expired"}, {S::Failed, "Failed"}};
    for (const auto& [status, text] : cases) EXPECT_EQ(to_string(status), text);
}

}  // namespace
}  // namespace kestrix
