// Frame splitting, length prefixes, the envelope and value_to_string.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/unit/dxtrade_wire/wire_test_support.hpp"

namespace kestrix::dxtrade {
namespace {

// A message summarised for comparison: the alternative index and, for Unhandled, "type=body".
std::string summary(const DxTradeMessage& m) {
    // The body is compared as dumped JSON, so text keeps its quotes: a body of 1 gives A=1, while
    // a text body gives P="x|y||z". An absent body shows as null.
    if (auto* u = std::get_if<message::Unhandled>(&m)) return u->type + "=" + u->body.dump();
    // The frame table expects only type=body forms, so a message decoded into a typed alternative
    // shows up there as a mismatch such as #3.
    return "#" + std::to_string(m.index());
}

std::vector<std::string> summaries(const AtmosphereFrame& frame) {
    std::vector<std::string> out;
    for (const auto& m : frame.messages) out.push_back(summary(m));
    return out;
}

// The length prefix the server writes: the envelope's length in UTF-16 code units.
std::string prefixed(const std::string& envelope) {
    std::size_t units = 0;
    // Continuation bytes (10xxxxxx) add nothing, a lead byte of 0xF0 or more adds two for a
    // surrogate pair, and any other byte adds one. The loop variable must be unsigned, or the
    // comparison with 0xF0 could not hold for high bytes where char is signed.
    for (unsigned char c : envelope) units += (c & 0xC0) == 0x80 ? 0 : (c >= 0xF0 ? 2 : 1);
    // The count covers the envelope alone, not the digits or the separator.
    return std::to_string(units) + "|" + envelope;
}

// The function maps a count of UTF-16 units to a count of UTF-8 bytes. It gives nullopt when the
// text runs out first or the cut would fall inside a pair. For "a€b" and 3 units the answer is 1 +
// 3 + 1 = 5 bytes.
TEST(Utf16PrefixBytes, CountsAsJavaStringLength) {
    struct Case {
        // Literals are broken before letters such as b, because a hex escape would otherwise
        // swallow the letter as another digit.
        std::string text;
        std::size_t units;
        std::optional<std::size_t> bytes;
    } cases[] = {
        {"abc|", 3, 3},
        {"ab", 3, std::nullopt},                                  // text too short
        {"", 0, 0},
        {"\xc3\xa9x", 1, 2},                                      // é: one unit, two bytes
        {"a\xe2\x82\xac" "b", 3, 5},                              // €: one unit, three bytes
        {"\xf0\x9f\x9a\x80" "a", 2, 4},                           // 🚀: a surrogate pair, two units
        {"\xf0\x9f\x9a\x80" "a", 3, 5},
        {"\xf0\x9f\x9a\x80" "a", 1, std::nullopt},                // would split the pair
        {"\xff\xfe", 2, 2},                                       // malformed bytes count one each
        {"0123456789abcdef", 16, 16},
        {"0123456789abcdef", 9, 9},
        {"abcdefghi\xc3\xa9jklmnopq|", 18, 19},                     // past a wide character in long text
        {"abcdefghi\xc3\xa9jklmnopq", 19, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(utf16_prefix_bytes(c.text, c.units), c.bytes) << c.text << " / " << c.units;
}

// Both letter cases pass. The failing rows change one thing at a time: one character fewer, one
// more, or one letter outside the hex range.
TEST(TrackingId, IsThirtySixHexDigitsOrHyphens) {
    EXPECT_TRUE(is_tracking_id("3f2a9c1e-7b4d-4e8a-9f0c-1d2e3f4a5b6c"));
    EXPECT_TRUE(is_tracking_id("3F2A9C1E-7B4D-4E8A-9F0C-1D2E3F4A5B6C"));
    EXPECT_FALSE(is_tracking_id("3f2a9c1e-7b4d-4e8a-9f0c-1d2e3f4a5b6"));    // 35
    EXPECT_FALSE(is_tracking_id("3f2a9c1e-7b4d-4e8a-9f0c-1d2e3f4a5b6cd"));  // 37
    EXPECT_FALSE(is_tracking_id("3f2a9c1e-7b4d-4e8a-9f0c-1d2e3f4a5b6g"));   // g is not hex
}

TEST(ParseAtmosphereFrame, SplitsPiecesAndHonoursLengths) {
    const std::string id = "3f2a9c1e-7b4d-4e8a-9f0c-1d2e3f4a5b6c";
    const std::string a = R"({"type":"A","body":1})";
    const std::string b = R"({"type":"B","body":2})";
    // Cutting this envelope at each | would leave broken JSON, so it decodes only if its length
    // prefix is honoured.
    const std::string piped = R"({"type":"P","body":"x|y||z"})";
    // This text takes 9 bytes but only 4 UTF-16 units for é, the rocket and €. A byte count is
    // therefore 5 too large, runs past the end of the frame and forces the fallback to splitting,
    // which then breaks the envelope at its own separators.
    const std::string wide = "{\"type\":\"W\",\"body\":\"\xc3\xa9|\xf0\x9f\x9a\x80|\xe2\x82\xac\"}";
    struct Case {
        std::string name;
        std::string frame;
        // Only a leading identifier is reported. A later one is handled as an ordinary piece and
        // yields no message.
        std::optional<std::string> tracking_id;
        std::vector<std::string> messages;
    } cases[] = {
        {"wrong length falls back to splitting", R"(36|{"type":"X"})", std::nullopt, {"X=null"}},
        {"identifier then message", id + "|" + prefixed(a), id, {"A=1"}},
        {"upper-case identifier", "3F2A9C1E-7B4D-4E8A-9F0C-1D2E3F4A5B6C|" + prefixed(a),
         "3F2A9C1E-7B4D-4E8A-9F0C-1D2E3F4A5B6C", {"A=1"}},
        {"second identifier is parsed as an envelope and dropped", id + "|" + id + "|" + a, id, {"A=1"}},
        {"two messages in order", prefixed(a) + "|" + prefixed(b), std::nullopt, {"A=1", "B=2"}},
        {"without lengths", a + "|" + b, std::nullopt, {"A=1", "B=2"}},
        {"next length directly after a message", prefixed(a) + prefixed(b) + "|", std::nullopt, {"A=1", "B=2"}},
        {"message text containing |", prefixed(piped) + "|" + prefixed(a), std::nullopt, {"P=\"x|y||z\"", "A=1"}},
        {"length counted in UTF-16 units", prefixed(wide) + prefixed(b), std::nullopt,
         {"W=\"\xc3\xa9|\xf0\x9f\x9a\x80|\xe2\x82\xac\"", "B=2"}},
        {"length counted in bytes does not fit; | inside is lost", std::to_string(wide.size()) + "|" + wide,
         std::nullopt, {}},
        {"length too long for the frame", "999|" + a, std::nullopt, {"A=1"}},
        {"length too short for the envelope", "5|" + a + "|" + b, std::nullopt, {"A=1", "B=2"}},
        {"bad piece between good ones", a + "|{\"type\":|garbage|" + b, std::nullopt, {"A=1", "B=2"}},
        {"white space around an envelope", " \n" + a + "\t |" + b, std::nullopt, {"A=1", "B=2"}},
        {"text after the value drops the piece", a + " x|" + b, std::nullopt, {"B=2"}},
        {"empty pieces and lengths only", "|||12||0|", std::nullopt, {}},
        {"empty frame", "", std::nullopt, {}},
        {"not an object", R"(["type","X"]|"X"|null|42.5)", std::nullopt, {}},
        {"type missing or not text", R"({"body":1}|{"type":5}|{"type":null})", std::nullopt, {}},
        {"repeated type", R"({"type":"A","type":"B"})", std::nullopt, {}},
        {"repeated body", R"({"type":"A","body":1,"body":2})", std::nullopt, {}},
        {"repeated unlisted key is ignored", R"({"type":"A","x":1,"x":2})", std::nullopt, {"A=null"}},
        {"invalid UTF-8 drops the piece", "{\"type\":\"A\xff\"}|" + b, std::nullopt, {"B=2"}},
        {"lone surrogate escape drops the piece", R"({"type":"\ud800"}|)" + b, std::nullopt, {"B=2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto frame = parse_atmosphere_frame(c.frame);
        EXPECT_EQ(frame.tracking_id, c.tracking_id);
        // Whole lists are compared, so an extra message, a lost one or a changed order fails the
        // case.
        EXPECT_EQ(summaries(frame), c.messages);
    }
}

TEST(ParseAtmosphereFrame, MissingBodyAndAccountAreNull) {
    // The envelope is 12 units long, so 36 does not fit and the frame is split at the separator.
    // The piece "36" yields nothing.
    const auto frame = parse_atmosphere_frame(R"(36|{"type":"X"})");
    // Stops the test here if the count is wrong, since the next line indexes the list.
    ASSERT_EQ(frame.messages.size(), 1u);
    const auto& unhandled = std::get<message::Unhandled>(frame.messages[0]);
    EXPECT_EQ(unhandled.type, "X");
    EXPECT_TRUE(unhandled.body.is_null());
}

TEST(ParseAtmosphereFrame, DecodesKnownTypesInsideTheFrame) {
    // The two envelopes follow each other with no separator, and the first holds a | inside its
    // text. Both decode only because the lengths are used.
    const auto frame = parse_atmosphere_frame(
        prefixed(R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"A|1"}})") +
        prefixed(R"({"type":"QUOTE","body":[{"symbol":"AAPL","bid":1.5}]})"));
    ASSERT_EQ(frame.messages.size(), 2u);
    EXPECT_EQ(std::get<message::AccountSwitched>(frame.messages[0]).account_id, "A|1");
    EXPECT_EQ(std::get<message::Quotes>(frame.messages[1]).quotes.at(0).bid, 1.5);
}

TEST(WsEnvelope, ExposesAccountAndBody) {
    // Covers white space on both sides, keys in an unusual order and an unlisted key, none of
    // which makes the parse fail.
    auto envelope = WsEnvelope::parse(R"( {"body":{"k":[1,2]},"accountId":7,"type":"T","extra":true} )");
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->type, "T");
    // The account stays a JSON value here, so the number 7 is not turned into text.
    EXPECT_EQ(envelope->accountId(), Json(7));
    EXPECT_EQ(envelope->body(), Json::parse(R"({"k":[1,2]})"));
    WsEnvelope moved = std::move(*envelope);  // the envelope's views survive a move
    EXPECT_EQ(moved.body()["k"][1], 2);
    // The body is taken from an rvalue, so this comes last, after the reads through body().
    EXPECT_EQ(std::move(moved).take_body(), Json::parse(R"({"k":[1,2]})"));
}

// Null and empty text both give an empty string, text loses its quotes, and arrays and objects
// come out as compact JSON with keys sorted. The 20-digit row is the largest unsigned 64-bit
// integer, which a detour through double would round.
TEST(ValueToString, TextOfEveryJsonKind) {
    struct Case {
        const char* json;
        const char* text;
    } cases[] = {
        {"null", ""},
        {R"("acc-1")", "acc-1"},
        {R"("")", ""},
        {"123456", "123456"},
        {"-42", "-42"},
        {"1.5", "1.5"},
        {"18446744073709551615", "18446744073709551615"},
        {"true", "true"},
        {R"([1,"a",null])", R"([1,"a",null])"},
        {R"({"b":1,"a":{"c":[]}})", R"({"a":{"c":[]},"b":1})"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_to_string(Json::parse(c.json)), c.text) << c.json;
}

}  // namespace
}  // namespace kestrix::dxtrade
