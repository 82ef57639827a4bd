// Pure pieces of the DXtrade requests: request ids, the order payload, the close body, truncation and the
// short-locate rejection parser.
#include <cmath>
#include <limits>
#include <regex>

#include <gtest/gtest.h>

#include "core/dxtrade/requests.hpp"

namespace kestrix::dxtrade {
namespace {

// The sixteen bytes are taken as one 128-bit number, first byte most significant. The remainder
// lies in 0 to 8999, so adding 1000 gives exactly four digits, 1000 to 9999.
TEST(RequestId, NumberIsTheUuidModulo9000Plus1000) {
    UuidBytes zeros{};
    UuidBytes ones;
    ones.fill(0xff);
    // All-zero and all-one bytes read the same from either end, so this value is the one that
    // fixes the byte order: its remainder is 4215, giving 5215.
    UuidBytes counting{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    EXPECT_EQ(request_number(zeros), 1000);
    EXPECT_EQ(request_number(ones), 8455);     // (2^128 - 1) mod 9000 + 1000
    EXPECT_EQ(request_number(counting), 5215);
    for (int i = 0; i < 200; ++i) {
        auto u = random_uuid();
        // A version 4 UUID carries the digit 4 in the high half of byte 6 and the bits 10 at the
        // top of byte 8. That is why the text form shows 8, 9, a or b at the start of its fourth
        // group.
        EXPECT_EQ(u[6] >> 4, 4);
        EXPECT_EQ(u[8] & 0xc0, 0x80);
        EXPECT_TRUE(std::regex_match(uuid_text(u), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
        EXPECT_TRUE(std::regex_match(make_request_id("trk"), std::regex("gwt-uid-[1-9][0-9]{3}-trk")));
    }
}

TEST(OrderPayload, QuantityIsSignedBySideAndWrittenAsIntegerOnlyWhenWholeAndNonZero) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The sign comes from the side alone: -100 with Buy is sent as 100. Whole non-zero values
    // become integers, clamped to the signed 64-bit range, so 1e30 and infinity end at
    // 9223372036854775807. Zero and fractions stay doubles, and NaN becomes null.
    struct Case { double qty; Side side; const char* json; } cases[] = {
        {100, Side::Buy, "100"},        {100, Side::Sell, "-100"},      {-100, Side::Buy, "100"},
        {2.5, Side::Sell, "-2.5"},      {0, Side::Buy, "0.0"},          {nan, Side::Buy, "null"},
        {inf, Side::Buy, "9223372036854775807"},                        {inf, Side::Sell, "-9223372036854775808"},
        {1e30, Side::Buy, "9223372036854775807"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(order_quantity_json(c.qty, c.side).dump(), c.json) << c.qty << " " << side_text(c.side);
}

TEST(OrderPayload, OptionalKeysFollowTheirConditionsAndKeysAreSorted) {
    // The ticket carries a stop price of 170.0, yet a limit order's payload leaves it out. The id
    // text "12345" is sent as a number, and the missing position effect becomes OPENING.
    OrderRequest t{"AAPL", Side::Buy, 100, OrderType::Limit, 182.5, 170.0, TimeInForce::Day, std::nullopt, std::string("12345")};
    EXPECT_EQ(dump_json(order_payload(t, "D1001", "gwt-uid-1234-trk", std::string("SMART"))).value(),
              R"({"accountId":"D1001","additionalParameters":{"DXBRO_ROUTING":"SMART"},"legs":[{"instrumentId":12345,)"
              R"("positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":182.5,"orderSide":"BUY",)"
              R"("orderType":"LIMIT","quantity":100,"requestId":"gwt-uid-1234-trk","timeInForce":"DAY"})");

    // Lists the payload's keys in iteration order, each followed by a space, and marks legs with
    // "+id" when the first leg has an instrumentId. This lets the cases below compare key sets
    // without repeating values.
    auto keys = [](const OrderRequest& ticket, const std::optional<std::string>& route = std::nullopt) {
        Json p = order_payload(ticket, "", "r", route);
        std::string out;
        for (auto& [k, v] : p.items()) out += k + (k == "legs" && v[0].contains("instrumentId") ? "+id" : "") + " ";
        return out;
    };
    // Both prices are set, but a market order sends neither.
    OrderRequest market{"X", Side::Buy, 1, OrderType::Market, 10.0, 9.0, TimeInForce::Day, std::nullopt, std::nullopt};
    EXPECT_EQ(keys(market), "accountId legs orderSide orderType quantity requestId timeInForce ");
    // A stop-limit order is the type shown here that sends both prices.
    OrderRequest stop_limit{"X", Side::Sell, 1, OrderType::StopLimit, 10.0, 9.0, TimeInForce::Gtc, PositionEffect::Closing, std::nullopt};
    EXPECT_EQ(keys(stop_limit), "accountId legs limitPrice orderSide orderType quantity requestId stopPrice timeInForce ");
    // With no stop price on the ticket the stopPrice key is left out, not sent as null.
    OrderRequest stop_market{"X", Side::Buy, 1, OrderType::StopMarket, std::nullopt, std::nullopt, TimeInForce::Day, std::nullopt, std::nullopt};
    EXPECT_EQ(keys(stop_market), "accountId legs orderSide orderType quantity requestId timeInForce ");
    EXPECT_EQ(order_payload(stop_limit, "", "r", std::nullopt)["legs"][0]["positionEffect"], "CLOSING");
    // Giving a route adds additionalParameters to the same market ticket and changes no other key.
    EXPECT_EQ(keys(market, std::string("R")), "accountId additionalParameters legs orderSide orderType quantity requestId timeInForce ");

    // Infinity cannot be written in JSON, so the limit price reads as null.
    OrderRequest bad_price{"X", Side::Buy, 1, OrderType::Limit, std::numeric_limits<double>::infinity(), std::nullopt, TimeInForce::Day,
                          std::nullopt, std::nullopt};
    EXPECT_TRUE(order_payload(bad_price, "", "r", std::nullopt)["limitPrice"].is_null());
}

TEST(OrderAck, IdsAreReadFromThePlatformsReply) {
    // Integer ids are turned into text. Empty text, fractions, booleans and replies that are not
    // objects give no id, and one missing id does not affect the other:
    // {"orderChainId":"","orderId":12} still yields order id 12.
    struct Case {
        const char* reply;
        std::optional<std::string> chain_id, order_id;
    } cases[] = {
        {R"({"orderId":7,"orderChainId":9,"status":"OK"})", "9", "7"},
        {R"({"orderId":"A-7"})", std::nullopt, "A-7"},
        {R"({"orderChainId":"","orderId":12})", std::nullopt, "12"},
        {R"({"orderChainId":1.5,"orderId":true})", std::nullopt, std::nullopt},
        {R"({"status":"OK"})", std::nullopt, std::nullopt},
        {R"(["orderChainId",9])", std::nullopt, std::nullopt},
        {"Order 42 submitted", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        OrderAck ack = order_ack(c.reply);
        EXPECT_EQ(ack.chain_id, c.chain_id) << c.reply;
        EXPECT_EQ(ack.order_id, c.order_id) << c.reply;
        // The reply is kept verbatim even when no id was found, so a caller can still show what
        // the platform said.
        EXPECT_EQ(ack.reply, c.reply);
    }
}

TEST(OrderPayload, InstrumentIdOnlyWhenASigned64BitInteger) {
    // The whole text must be a number: one sign is accepted, but a lone sign, a leading space or a
    // trailing letter is not. 9223372036854775808 is one past the maximum and is refused instead
    // of wrapping, while the minimum still fits.
    struct Case { const char* text; std::optional<std::int64_t> id; } cases[] = {
        {"12345", 12345}, {"+7", 7}, {"-42", -42}, {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", std::nullopt}, {"abc", std::nullopt},
        {"-", std::nullopt}, {"+", std::nullopt}, {"", std::nullopt}, {"12a", std::nullopt}, {" 1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_instrument_id(c.text), c.id) << c.text;
}

TEST(ClosePositionBody, FixedOrderAndAccountLeftOutWhenAbsent) {
    EXPECT_EQ(close_position_body(std::string("D1"), "PC-1", "AAPL", "gwt-uid-1000-x").value(),
              R"({"positionKey":{"accountId":"D1","positionCode":"PC-1","symbol":"AAPL"},"requestId":"gwt-uid-1000-x"})");
    // Without an account the accountId key disappears instead of being null or empty.
    EXPECT_EQ(close_position_body(std::nullopt, "PC-1", "AAPL", "r").value(),
              R"({"positionKey":{"positionCode":"PC-1","symbol":"AAPL"},"requestId":"r"})");
}

TEST(TruncateChars, CountsCharactersNotBytes) {
    EXPECT_EQ(truncate_chars("abc", 5), "abc");
    EXPECT_EQ(truncate_chars("abcdef", 3), "abc");
    // Each character here takes two bytes in UTF-8, so a limit of two keeps four bytes. Counting
    // bytes would cut after the first character.
    EXPECT_EQ(truncate_chars("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
    EXPECT_EQ(truncate_chars(std::string(600, 'x'), 500).size(), 500u);
}

TEST(ParseSlsError, MessageBeforeErrorAndOnlyNonEmptyText) {
    // An empty or non-text message falls through to error, and if neither is usable there is no
    // result, which leaves the caller to describe the failure another way. The second argument,
    // "L" here, is the label placed in front of "rejected by broker".
    struct Case { const char* body; std::optional<std::string> result; } cases[] = {
        {R"({"message":"No shares","error":"Bad"})", "REJECTED: L rejected by broker (No shares)"},
        {R"({"message":"","error":"Bad"})", "REJECTED: L rejected by broker (Bad)"},
        {R"({"message":5,"error":"Bad"})", "REJECTED: L rejected by broker (Bad)"},
        {R"({"message":"","error":""})", std::nullopt},
        {R"({"status":"ERROR"})", std::nullopt},
        {R"(["message"])", std::nullopt},
        {"<html>Bad Gateway</html>", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_sls_error(c.body, "L"), c.result) << c.body;
}

// Replies count only for what they plainly say: a field of another type is absent, the last of two equal
// keys wins, and an answer that is not a JSON object is shown (escaped) instead.
TEST(ServerReplies, PreCheckAndLocateRefusalReadLeniently) {
    // A numeric resultingBP decides the form of the line: with it a summary is written, without it
    // the reply itself is shown. In the summary an unusable estimatedBPEffect counts as 0.0000,
    // and PDT is true only for a real JSON true, so "yes" gives false.
    struct Precheck { const char* body; const char* line; } prechecks[] = {
        {R"({"resultingBP":1234.5,"estimatedBPEffect":-10.25,"metrics":{"potentialDayTrader":true}})",
         "[order] pre-check: resultingBP=1234.50, estimatedBPEffect=-10.2500, PDT=true\n"},
        {R"({"resultingBP":5,"estimatedBPEffect":"x","metrics":[true]})",
         "[order] pre-check: resultingBP=5.00, estimatedBPEffect=0.0000, PDT=false\n"},
        {R"({"resultingBP":5,"metrics":{"potentialDayTrader":"yes"}})",
         "[order] pre-check: resultingBP=5.00, estimatedBPEffect=0.0000, PDT=false\n"},
        {R"({"resultingBP":1,"resultingBP":2})", "[order] pre-check: resultingBP=2.00, estimatedBPEffect=0.0000, PDT=false\n"},
        {R"({"resultingBP":"5"})", "[order] pre-check response: {\"resultingBP\":\"5\"}\n"},
        {"[1]", "[order] pre-check response: [1]\n"},
        {"down\x1b[2J", "[order] pre-check response: down\\x1b[2J\n"},
    };
    for (const auto& c : prechecks) EXPECT_EQ(precheck_reply_line(c.body), c.line) << c.body;

    struct Refusal { const char* body; std::optional<std::string> reason; } refusals[] = {
        {R"({"status":"FAILED","message":"No shares"})", "No shares"},
        {R"({"status":"ERROR"})", "unknown error"},
        {R"({"status":"ERROR","message":5})", "unknown error"},
        {R"({"status":"FAILED","message":"a\u001b[2J"})", "a\\x1b[2J"},
        {R"({"status":"OK","message":"x"})", std::nullopt},
        {R"({"status":["FAILED"],"message":"x"})", std::nullopt},
        {R"({"status":"FAILED","status":"OK"})", std::nullopt},
        {"[]", std::nullopt},
        {"<html>", std::nullopt},
    };
    for (const auto& c : refusals) EXPECT_EQ(locate_refusal_reason(c.body), c.reason) << c.body;
}

}  // namespace
}  // namespace kestrix::dxtrade
