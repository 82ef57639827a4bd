// The record reader (bodies read straight from the text) against the tree path (parse_ws_envelope +
// into_message): the same messages, the same drops, on a table of awkward envelopes, the fuzz corpus and
// mutations of it, and large generated order lists.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/dxtrade/wire.hpp"
#include "tests/unit/dxtrade_wire/wire_test_support.hpp"

namespace kestrix::dxtrade {
namespace {

using testing::envelope;

// The reference result that the other decoders are compared with. The only empty result comes from
// an envelope that does not parse; once it parses, into_message yields a message for it.
std::optional<DxTradeMessage> tree_path(std::string_view text) {
    auto parsed = parse_ws_envelope(text);
    if (!parsed) return std::nullopt;
    return into_message(std::move(*parsed));
}

// Short-locate requests without a creation time take the clock's time; blank it on both sides.
DxTradeMessage without_clock(DxTradeMessage m) {
    // m is the function's own copy, so blanking the times here leaves the message the caller holds
    // unchanged. Without it, two decodes of one text could differ only in the moment they ran.
    if (auto* u = std::get_if<message::ShortLocateUpdate>(&m)) u->request.createdAt.clear();
    if (auto* o = std::get_if<message::ShortLocateOrders>(&m))
        for (auto& r : o->requests) r.createdAt.clear();
    return m;
}

// Checks one text; returns whether the record reader took it.
bool expect_same(std::string_view text) {
    // The same text is decoded three ways: by the tree path as the reference, by the record reader
    // alone, and by decode_envelope_text, which has to agree with the tree on every text.
    const auto tree = tree_path(text);
    const auto records = decode_envelope_records(text);
    const auto decoded = decode_envelope_text(text);
    // Failure output shows the first 300 bytes at most, since the generated lists run to many
    // kilobytes.
    const std::string shown(text.substr(0, 300));
    // Whether there is a message at all is compared first; the contents can only be compared when
    // both sides have one.
    EXPECT_EQ(decoded.has_value(), tree.has_value()) << shown;
    if (decoded && tree) {
        EXPECT_TRUE(without_clock(*decoded) == without_clock(*tree)) << shown;
        // The broker events derived from both messages must match as well, so a difference that
        // shows up only after the conversion is caught too.
        EXPECT_TRUE(into_broker_events(without_clock(*decoded)) == into_broker_events(without_clock(*tree))) << shown;
    }
    // An empty result from the record reader is no failure, because it may leave a text to the
    // tree path. Only a text it did take must be one the tree accepts, with an equal message.
    if (records) {
        EXPECT_TRUE(tree.has_value()) << "the record reader took what the tree path drops: " << shown;
        if (tree) {
            EXPECT_TRUE(without_clock(*records) == without_clock(*tree)) << shown;
        }
    }
    // Handing this back lets a caller also require that the reader did or did not take the text.
    // Agreement alone would still hold if the reader refused everything.
    return records.has_value();
}

// One order that mixes the awkward forms: averagePrice as the text "NaN", a nested instruments
// object, a negative quantity of -100 beside a leg quantity of 100, and an "extra" value nested
// several levels deep.
const std::string order =
    R"({"orderId":88123456,"orderCode":"OC-1","version":2,"clientOrderId":"web-1","legCount":1,"type":"LIMIT",)"
    R"("status":"WORKING","finalStatus":false,"legs":[{"instrument":"AAPL","positionEffect":"OPENING",)"
    R"("price":189.5,"legRatio":1,"quantity":100,"filledQuantity":0,"remainingQuantity":100,)"
    R"("averagePrice":"NaN"}],"orderChainId":88123456,"quantity":-100,"limitPrice":189.5,)"
    R"("averagePrice":"NaN","timeInForce":"GTC","instruments":{"AAPL":{"id":4242,"type":"STOCK"}},)"
    R"("createdTime":1765807200000,"modifiedTime":1765807260000,"extra":{"deep":[1,2,{"x":null}]}})";

// A row fixes only which path reads the text. Whether a message comes out is not stored here;
// expect_same takes that from the tree path.
struct Case {
    const char* name;
    std::string text;
    bool taken;  // the record reader reads it whole (else the tree path decides)
};

// Rows with taken set to false include texts that still decode through the tree, such as the
// repeated "status" key, as well as texts both paths drop. Several rows sit on either side of a
// limit: precision 2147483647 is the largest signed 32-bit value and is taken, while 2147483648 is
// one more and is not. When the reader learns to take a new form, its row must change to true.
std::vector<Case> cases() {
    // The same order twice gives a list with a separator in it, and shows that a repeated order id
    // is no reason to refuse the list.
    const std::string orders = "[" + order + "," + order + "]";
    return {
        {"orders", envelope("ORDERS", orders, "\"TRD-1\""), true},
        {"orders, numeric account", envelope("ORDERS", orders, "10451"), true},
        {"type after the body", R"({"body":)" + orders + R"(,"accountId":"A","type":"ORDERS"})", true},
        {"account after the body", R"({"type":"ORDERS","body":)" + orders + R"(,"accountId":"A"})", true},
        {"white space everywhere", " {\n\t\"type\" : \"ORDERS\" ,\r\n \"body\" : [ " + order + " ] } \n", true},
        {"unknown keys skipped", R"({"x":[{"y":"\u00e9\n"},1e5,-0.0,true],"type":"ORDERS","body":[],"z":{}})", true},
        {"escaped key", R"({"\u0074ype":"ORDERS","body":[{"status":"A\"B\\C\/D\u00e9\u20ac"}]})", true},
        {"non-ASCII text", "{\"type\":\"ORDERS\",\"body\":[{\"rejectReason\":\"caf\xc3\xa9 \xf0\x9f\x9a\x80\"}]}", true},
        {"numbers", R"({"type":"ORDERS","body":[{"orderId":1.5e3,"quantity":-0,"limitPrice":1E-5,"version":-9}]})", true},
        {"order id as text", R"({"type":"ORDERS","body":[{"orderId":"X1","orderChainId":true}]})", true},
        {"null fields", R"({"type":"ORDERS","body":[{"legs":null,"instruments":null,"status":null}]})", true},
        {"quotes", envelope("QUOTE", R"([{"symbol":"A","bid":1,"ask":2.5,"date":7},{"bid":3}])"), true},
        {"summary, tolerant numbers", envelope("SUMMARY", R"([{"symbol":"A","dayHigh":"1.5","dayLow":"nan"}])"), true},
        {"ladder", envelope("LADDER", R"([{"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},)"
                                      R"("bids":[{"price":1,"size":2,"marketMakerTOs":[{"exchangeCode":"Q"}]}]}])"),
         true},
        {"settings map", envelope("USER_SETTINGS", R"({"settings":{"b":"1","a":"2"}})"), true},
        {"instrument 32-bit", envelope("INSTRUMENTS", R"([{"id":7,"precision":2147483647}])"), true},
        {"accounts", envelope("ACCOUNTS", R"({"currentAccount":{"id":1},"availableAccounts":[{"id":"x"}]})"), true},
        // Left to the tree path: it decides, and the result must be the same.
        {"duplicate record key", R"({"type":"ORDERS","body":[{"status":"A","status":"B"}]})", false},
        {"duplicate unlisted key", R"({"type":"ORDERS","body":[{"q":1,"q":2}]})", true},
        {"duplicate map key", envelope("USER_SETTINGS", R"({"settings":{"a":1,"a":"2"}})"), false},
        {"duplicate inside a kept value", R"({"type":"ORDERS","body":[{"instruments":{"A":1,"A":2}}]})", false},
        {"instrument object: first key in byte order", "{\"type\":\"ORDERS\",\"body\":[{\"instruments\":"
                                                      "{\"b\":1,\"\xc3\xa9\":{},\"B\":[]}},{\"instruments\":{}},"
                                                      "{\"instruments\":[\"A\"]}]}", true},
        {"duplicate type", R"({"type":"ORDERS","type":"QUOTE","body":[]})", false},
        {"duplicate body", R"({"type":"ORDERS","body":[],"body":[]})", false},
        {"wrong shape", R"({"type":"ORDERS","body":[{"version":"2"}]})", false},
        {"int32 out of range", envelope("INSTRUMENTS", R"([{"precision":2147483648}])"), false},
        {"missing required", envelope("LADDER", R"([{"bids":[]}])"), false},
        {"no body", R"({"type":"ORDERS"})", false},
        {"type not text", R"({"type":1,"body":[]})", false},
        {"byte-order mark", "\xEF\xBB\xBF{\"type\":\"ORDERS\",\"body\":[]}", false},
        {"surrogate pair", R"({"type":"ORDERS","body":[{"status":"\ud83d\ude80"}]})", false},
        {"lone surrogate", R"({"type":"ORDERS","body":[{"status":"\ud800"}]})", false},
        {"big integer", R"({"type":"ORDERS","body":[{"quantity":18446744073709551616}]})", false},
        {"number overflow", R"({"type":"ORDERS","body":[{"quantity":1e400}]})", false},
        {"number underflow", R"({"type":"ORDERS","body":[{"quantity":1e-400}]})", false},
        {"deep but allowed", R"({"type":"ORDERS","body":[{"x":)" + std::string(120, '[') + std::string(120, ']') + "}]}",
         false},
        {"too deep", R"({"type":"ORDERS","body":[{"x":)" + std::string(200, '[') + std::string(200, ']') + "}]}", false},
        {"trailing text", R"({"type":"ORDERS","body":[]} x)", false},
        {"trailing comma", R"({"type":"ORDERS","body":[1,]})", false},
        {"leading zero", R"({"type":"ORDERS","body":[{"quantity":01}]})", false},
        {"control character", "{\"type\":\"ORDERS\",\"body\":[{\"status\":\"a\x01\"}]}", false},
        {"bad UTF-8", "{\"type\":\"ORDERS\",\"body\":[{\"status\":\"\xc3\"}]}", false},
        {"overlong UTF-8", "{\"type\":\"ORDERS\",\"body\":[{\"status\":\"\xc0\xaf\"}]}", false},
        {"bad escape", R"({"type":"ORDERS","body":[{"status":"\x41"}]})", false},
        {"cut short", R"({"type":"ORDERS","body":[{"status":"A")", false},
        {"not an object", R"(["type","ORDERS"])", false},
        {"account switched (tree only)", envelope("ACCOUNT_SWITCHED", R"({"accountId":"9"})"), false},
        {"rejection (tree only)", envelope("MESSAGE", R"([{"messageCategory":"TRADE_LOG","parametersTO":)"
                                                      R"({"orderStatus":"REJECTED","rejectReason":"r"}}])"),
         false},
        {"unknown type (tree only)", envelope("NEWS", R"({"a":1})"), false},
        {"metrics without allMetrics", envelope("ACCOUNT_METRICS", "{}"), false},
    };
}

TEST(WireRecords, AwkwardEnvelopesDecodeAsTheTreeDoes) {
    for (const auto& c : cases()) {
        // Names the row in each failure reported below, including those raised inside expect_same.
        SCOPED_TRACE(c.name);
        // A row marked true fails if the reader starts to refuse it, even though the tree path
        // would still give the right message.
        EXPECT_EQ(expect_same(c.text), c.taken);
    }
}

// The pieces a frame can hold: every '|'-separated piece, and after every "digits|" the counted text.
std::vector<std::string> candidate_texts(const std::string& frame) {
    // Worked example: "3|a|b" gives "3", then the counted text "a|b", then "a" and "b". The
    // counted text may itself contain bars, which is why splitting at bars alone is not enough.
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto bar = frame.find('|', start);
        // With no further bar the piece runs to the end of the frame, so the tail is kept before
        // the loop stops.
        const auto piece = frame.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        if (!piece.empty()) out.push_back(piece);
        if (bar == std::string::npos) break;
        // At most eight digits pass, so std::stoul gets a plain number of 99999999 or less and
        // cannot throw. Longer runs of digits remain ordinary pieces.
        if (!piece.empty() && piece.find_first_not_of("0123456789") == std::string::npos && piece.size() < 9) {
            const std::string_view rest = std::string_view(frame).substr(bar + 1);
            // The count is turned into a length in bytes first, since the two differ for non-ASCII
            // text. When no length comes back, no counted text is added.
            if (auto bytes = utf16_prefix_bytes(rest, std::stoul(piece))) out.emplace_back(rest.substr(0, *bytes));
        }
        // The search goes on right after this bar and not after the counted text, so the inside of
        // that text is cut into pieces too.
        start = bar + 1;
    }
    return out;
}

// Each corpus file becomes one seed string.
std::vector<std::string> fuzz_seeds() {
    std::vector<std::string> seeds;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(KX_SOURCE_DIR) + "/tests/fuzz/corpus/dxtrade_frames")) {
        // Binary mode keeps the bytes as stored; the seeds may hold line ends or bytes that are
        // not valid text, and those must reach the decoders unchanged.
        std::ifstream in(entry.path(), std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return seeds;
}

TEST(WireRecords, FuzzCorpusAndItsMutationsDecodeAsTheTreeDoes) {
    const auto seeds = fuzz_seeds();
    // Needed for the mutation loop as well: with no seeds, pick(0) returns 0 and seeds[0] would be
    // out of range.
    ASSERT_FALSE(seeds.empty());
    bool any_taken = false;
    for (const auto& seed : seeds) {
        SCOPED_TRACE(seed.substr(0, 120));
        // The |= does not short-circuit, so expect_same runs on every text even after one has been
        // taken.
        for (const auto& text : candidate_texts(seed)) any_taken |= expect_same(text);
    }
    // At least one corpus text must go through the record reader; otherwise the loop above would
    // have compared nothing but its refusals.
    EXPECT_TRUE(any_taken);

    // Deterministic mutations: flipped bytes, inserted tokens, cut ranges.
    static const std::vector<std::string> tokens = {
        "{", "}", "[", "]", "\"", "\\", ",", ":", "null", "1e400", "-0", "-0.0", "9223372036854775808",
        "-9223372036854775809", "\\ud800", "\\u00e9", "\xff", "\xc3", "\"status\":", "\"type\":\"ORDERS\",",
        "\"body\":", "\"accountId\":7,", " "};
    // The fixed seed makes the generator give the same sequence of numbers in each run.
    std::mt19937_64 rng(20261215);
    // Takes the remainder of the raw output, because the standard distributions may give different
    // numbers on different libraries. For n == 0 it returns 0, which is not a valid index, so
    // callers check for empty containers first.
    const auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
    for (int round = 0; round < 3000; ++round) {
        const auto& seed = seeds[pick(seeds.size())];
        auto texts = candidate_texts(seed);
        // A seed that is empty or made of bars alone has no pieces; the round is then used up
        // without a check.
        if (texts.empty()) continue;
        std::string s = texts[pick(texts.size())];
        // One to three edits are applied on top of each other. The loop ends early once an erase
        // has emptied the string, since the edits index into it.
        for (std::size_t k = 1 + pick(3); k > 0 && !s.empty(); --k) {
            switch (pick(3)) {
                // Flips exactly one of the eight bits of one byte.
                case 0: s[pick(s.size())] ^= static_cast<char>(1u << pick(8)); break;
                // The range is size() + 1 so that a token can also land at the very end.
                case 1: s.insert(pick(s.size() + 1), tokens[pick(tokens.size())]); break;
                // Removes one to eight bytes; erase stops at the end of the string when fewer are
                // left.
                default: s.erase(pick(s.size()), 1 + pick(8)); break;
            }
        }
        // The return value is ignored on purpose: a mutated text may or may not be taken, and only
        // the agreement of the paths counts.
        expect_same(s);
    }
}

// An order list of `count` orders with varied fields (numbers and strings in every form the reader takes).
std::string generated_orders(int count, std::uint64_t seed) {
    // The same count and seed give the same list, so a failure can be reproduced.
    std::mt19937_64 rng(seed);
    std::string body = "[";
    for (int i = 0; i < count; ++i) {
        if (i > 0) body += ',';
        // One draw per order feeds all the varied fields through different remainders.
        const auto r = rng();
        // Doubled braces are fmt's way to write a literal brace. The values below are matched to
        // the placeholders by position, so a new field needs its value at the same place. r % 50
        // appears twice, which makes the leg's instrument equal to the key in "instruments".
        // Quantities run from -1000 to 999, and dividing by 7 gives prices with long fractions.
        body += fmt::format(
            R"({{"account":"TRD-{}","orderId":{},"orderCode":"OC-{}","version":{},"type":"{}","status":"{}",)"
            R"("finalStatus":{},"legs":[{{"instrument":"S{}","price":{},"quantity":{},"averagePrice":"NaN"}}],)"
            R"("quantity":{},"limitPrice":{},"rejectReason":"r\u00e9ason \"{}\"","instruments":{{"S{}":{{"id":{}}}}},)"
            R"("createdTime":{},"lastFillTime":{}}})",
            r % 7, 88000000 + i, i, r % 5, r % 2 ? "LIMIT" : "MARKET", r % 3 ? "COMPLETED" : "CANCELED",
            r % 2 ? "true" : "false", r % 50, static_cast<double>(r % 100000) / 100, r % 1000,
            static_cast<std::int64_t>(r % 2000) - 1000, static_cast<double>(r % 7777) / 7, i, r % 50, r % 99999,
            1765807200000 + i, r % 3 ? std::to_string(1765807300000 + i) : "null");
    }
    return body + "]";
}

TEST(WireRecords, AnOrderWithoutAnInstrumentTakesItsInstrumentObjectsFirstKeyInByteOrder) {
    // The first order's keys are written b, é, B, a. In byte order B (0x42) comes before a (0x61),
    // b (0x62) and é (0xC3 first), so "B" is expected although it stands third.
    const std::string text = "{\"type\":\"ORDERS\",\"body\":["
                             "{\"instruments\":{\"b\":1,\"\xc3\xa9\":{},\"B\":[],\"a\":{\"B\":0}}},"
                             "{\"instrument\":\"X\",\"instruments\":{\"A\":1}},"
                             "{\"instruments\":{}},{\"instruments\":[\"A\"]},{\"instruments\":\"A\"}]}";
    // The expected values are checked on each path by itself; comparing the two would not notice
    // the same mistake in both.
    for (const auto& decoded : {decode_envelope_records(text), tree_path(text)}) {
        ASSERT_TRUE(decoded);
        const auto& orders = std::get<message::Orders>(*decoded).orders;
        ASSERT_EQ(orders.size(), 5u);
        EXPECT_EQ(orders[0].instrument, "B");
        EXPECT_EQ(orders[1].instrument, "X");  // its own instrument field wins
        // An empty object, an array and a plain string have no first key to offer, so these orders
        // stay without an instrument.
        for (std::size_t i = 2; i < orders.size(); ++i) EXPECT_FALSE(orders[i].instrument) << i;
    }
}

TEST(WireRecords, LargeGeneratedOrderListsDecodeAsTheTreeDoes) {
    // Lists of 100 orders (about 40 KB) are read into a growing list, the longer ones counted first.
    for (const auto& [count, account] :
         std::vector<std::pair<int, std::string>>{{2000, "\"TRD-9\""}, {500, ""}, {100, "\"TRD-1\""}}) {
        const std::string body = generated_orders(count, static_cast<std::uint64_t>(count));
        EXPECT_TRUE(expect_same(envelope("ORDERS", body, account)));
        // Here the list comes before the type, so the reader meets a large body before it knows
        // what it holds. The account is a number this time.
        EXPECT_TRUE(expect_same(R"({"body":)" + body + R"(,"type":"ORDERS","accountId":5})"));
        auto broken = envelope("ORDERS", body, account);
        // A raw 0x01 is allowed nowhere in JSON, neither inside a string nor between tokens, so it
        // does not matter what stands at the middle byte.
        broken[broken.size() / 2] = '\x01';
        EXPECT_FALSE(expect_same(broken));
    }
}

TEST(WireRecords, LargeMessagesTheReaderDoesNotTakeAreDroppedWithoutATree) {
    // Above the tree bound, an envelope the record reader refuses is dropped (a repeated key here), and one
    // it takes decodes as usual.
    std::string filler(max_tree_envelope, ' ');
    EXPECT_FALSE(decode_envelope_text(R"({"type":"ORDERS","body":[{"status":"A","status":"B"}]})" + filler));
    // The same size with no repeated key: size alone does not cause a drop.
    auto taken = decode_envelope_text(R"({"type":"ORDERS","body":[{"status":"A"}]})" + filler);
    ASSERT_TRUE(taken);
    EXPECT_EQ(std::get<message::Orders>(*taken).orders.at(0).status, "A");
    // Below it, the tree path still decides.
    EXPECT_TRUE(decode_envelope_text(R"({"type":"ORDERS","body":[{"status":"A","status":"B"}]})"));
}

}  // namespace
}  // namespace kestrix::dxtrade
