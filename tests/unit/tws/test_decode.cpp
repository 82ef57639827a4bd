// Message decoders and request encoders at server version 178: field layouts, conditional groups and the
// handling of malformed messages.

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/ibkr/tws/codes.hpp"
#include "core/ibkr/tws/decode.hpp"
#include "core/ibkr/tws/encode.hpp"
#include "core/ibkr/tws/wire.hpp"

using namespace kestrix::ibkr::tws;
using namespace std::string_literals;

namespace {

using Fields = std::vector<std::string>;

// Each field gets its own NUL, the last one included, so {"9", "1"} becomes the four bytes 9 NUL 1
// NUL. An empty field still leaves one NUL behind and therefore keeps its position. The '\0' is
// appended as a char, since a "\0" literal would add nothing.
std::string payload(const Fields& fs) {
    std::string out;
    for (const auto& f : fs) out += f + '\0';
    return out;
}

// Runs the decoder on the given fields and copies out the alternative the caller names. A decode
// error or another alternative is recorded as a non-fatal failure and a default T comes back, so
// the checks after the call still run and may fail as well. ASSERT macros are not possible here
// because the function returns a value.
template <class T>
T decoded(const Fields& fs) {
    auto m = decode_message(payload(fs));
    EXPECT_TRUE(m) << (m ? "" : m.error().message());
    if (!m) return T{};
    auto* v = std::get_if<T>(&*m);
    EXPECT_NE(v, nullptr) << "decoded as alternative " << m->index();
    return v ? *v : T{};
}

// The largest double in text form. The PnL and commission checks below expect it to decode to an
// empty optional, so it stands for "no value" rather than a number.
const std::string kMax = "1.7976931348623157E308";

// A typical stock openOrder as TWS sends it: 135 fields, with "None" as deltaNeutralOrderType (so the
// 8-field group follows). `edit` can insert conditional groups.
Fields open_order_fields(const std::string& order_type = "LMT") {
    // The index of a field in this vector is what the tests edit by: 0 is the message id, 15 the
    // order type, 16 the limit price, 61 the delta-neutral order type, 78 to 80 the three group
    // counts, 110 the conditions count. Adding or removing a field here moves these positions and
    // breaks the edits made by number.
    Fields f = {"5", "12", "265598", "AAPL", "STK", "", "0.0", "?", "", "SMART", "USD", "AAPL", "NMS",
                "BUY", "10", order_type, "145.5", "0.0", "DAY", "", "DU1234567", "", "0", "", "2001",
                "1886145100", "0", "0", "0.0", "", "600745656.0/DU1234567/100", "", "", "", "", "", "", "",
                "", "0", "", "-1", "0", "", "", "", "", "", "0", "0", "0", "0", "", "3", "0", "0", "", "0",
                "0", "", "0",
                "None", "", "0", "", "", "", "", "0", "0", "",  // 61-70
                "0", "0", "", "", "", "", "",                      // 71-77
                "0", "0", "0",                                     // 78-80 counts
                "", "", "",                                        // 81-83 scale
                "", "0", "", "IB", "0", "0",                       // 84-89
                "",                                                // 90 algoStrategy
                "0", "0", "Submitted"};                            // 91-93
    // Nine unset prices at indices 94 to 102, directly behind the status at 93.
    for (int i = 0; i < 9; ++i) f.push_back(kMax);
    for (auto s : {"", "", "", "", "", "0", "0"}) f.push_back(s);  // 103-109
    f.push_back("0");                                              // 110 conditionsCount
    // These 24 fields take indices 111 to 134 and bring the total to 135. The adjusted order type
    // "None" lands at 111 and the trail stop price 240.1 at 113. The list mixes literals with
    // kMax, hence c_str(): a braced list in a range-for needs a single element type.
    for (auto s : {"None", kMax.c_str(), "240.1", kMax.c_str(), kMax.c_str(), kMax.c_str(), kMax.c_str(), "0",
                   "", "", "", kMax.c_str(), "0", "0", "0", "0", "2147483647", "2147483647", "0",
                   "2147483647", "2147483647", kMax.c_str(), kMax.c_str(), kMax.c_str()}) {
        f.push_back(s);
    }
    return f;
}

// Inserts before pos and pushes everything from pos onwards back. When one test makes several
// insertions, it must work from the highest index down, or the later positions no longer match the
// numbering of open_order_fields. pos must not exceed f.size().
void insert_at(Fields& f, std::size_t pos, const Fields& more) { f.insert(f.begin() + pos, more.begin(), more.end()); }

}  // namespace

TEST(TwsDecode, PositionWorkedExampleIsByteExact) {
    // The four-byte big-endian prefix 0x45 is 69, the length of the sixteen fields with their
    // NULs. The s suffix keeps the embedded NULs, which a plain literal would end at. The pieces
    // are separate literals because "\x45" followed directly by "61" would be read as one longer
    // hex escape.
    std::string bytes = "\0\0\0\x45"s + "61\0"s + "3\0"s + "DU1234567\0"s + "265598\0"s + "AAPL\0"s + "STK\0"s +
                        "\0"s + "0.0\0"s + "\0"s + "\0"s + "NASDAQ\0"s + "USD\0"s + "AAPL\0"s + "NMS\0"s +
                        "100\0"s + "150.25\0"s;
    // The frame is cut first because the decoder expects a payload that starts at the message id,
    // without the length prefix.
    Cut cut = cut_frame(bytes);
    ASSERT_EQ(cut.kind, CutKind::Frame);
    auto m = decode_message(cut.payload);
    ASSERT_TRUE(m);
    auto& p = std::get<PositionRow>(*m);
    EXPECT_EQ(p.account, "DU1234567");
    EXPECT_EQ(p.contract.con_id, 265598);
    EXPECT_EQ(p.contract.symbol, "AAPL");
    EXPECT_EQ(p.contract.exchange, "NASDAQ");
    EXPECT_EQ(p.contract.trading_class, "NMS");
    EXPECT_EQ(p.position, 100.0);
    EXPECT_EQ(p.avg_cost, 150.25);
}

TEST(TwsDecode, SmallMessages) {
    auto n = decoded<Notice>({"4", "2", "-1", "2104", "Market data farm connection is OK:usfarm", ""});
    EXPECT_EQ(n.id, -1);
    EXPECT_EQ(n.code, 2104);
    EXPECT_EQ(n.message, "Market data farm connection is OK:usfarm");
    EXPECT_EQ(decoded<Notice>({"4", "2", "7", "201", "Order rejected - caf\\u00e9", "{\\u0022a\\u0022:1}"})
                  .advanced_order_reject_json, "{\"a\":1}");
    EXPECT_EQ(decoded<NextValidId>({"9", "1", "17"}).order_id, 17);
    // The doubled and the trailing comma must not produce empty account names, so four
    // comma-separated pieces yield two accounts. A wholly empty field yields an empty list.
    EXPECT_EQ(decoded<ManagedAccounts>({"15", "1", "DU1234567,,DU7654321,"}).accounts,
              (std::vector<std::string>{"DU1234567", "DU7654321"}));
    EXPECT_TRUE(decoded<ManagedAccounts>({"15", "1", ""}).accounts.empty());

    // The value stays text, since the summary row carries its tag and value as strings; "12.5" is
    // compared as written.
    auto row = decoded<AccountSummaryRow>({"63", "1", "1000000000", "DU1", "UnrealizedPnL", "12.5", "BASE"});
    EXPECT_EQ(row.req_id, 1000000000);
    EXPECT_EQ(row.tag, "UnrealizedPnL");
    EXPECT_EQ(row.value, "12.5");
    EXPECT_EQ(row.currency, "BASE");
    EXPECT_EQ(decoded<AccountSummaryEnd>({"64", "1", "5"}).req_id, 5);
    (void)decoded<PositionEnd>({"62", "1"});
    (void)decoded<OpenOrderEnd>({"53", "1"});
    EXPECT_EQ(decoded<ContractDataEnd>({"52", "1", "9"}).req_id, 9);

    // There is no version field here: the order id follows the message id directly, unlike in the
    // account summary row above, where a "1" sits between them.
    auto st = decoded<OrderStatus>({"3", "12", "Filled", "10", "0", "151.2", "1886145100", "0", "151.2", "2001",
                                    "", "0"});
    EXPECT_EQ(st.order_id, 12);
    EXPECT_EQ(st.status, "Filled");
    EXPECT_EQ(st.filled, 10.0);
    EXPECT_EQ(st.remaining, 0.0);
    EXPECT_EQ(st.avg_fill_price, 151.2);
    EXPECT_EQ(st.perm_id, 1886145100);

    // The middle value is the unset marker and must become nullopt, while the values on either
    // side, one of them negative, are kept as numbers.
    auto pnl = decoded<PnlUpdate>({"94", "3", "523.75", kMax, "-250.25"});
    EXPECT_EQ(pnl.req_id, 3);
    EXPECT_EQ(pnl.daily_pnl, 523.75);
    EXPECT_EQ(pnl.unrealized_pnl, std::nullopt);
    EXPECT_EQ(pnl.realized_pnl, -250.25);

    auto c = decoded<CommissionReport>({"59", "1", "0001.01", "1.0", "USD", kMax, kMax, "0"});
    EXPECT_EQ(c.exec_id, "0001.01");
    EXPECT_EQ(c.realized_pnl, std::nullopt);

    // The -1 ahead of the order id is a separate leading field; the order id is the 12 after it.
    // Mixing the two up would show in the first check.
    auto e = decoded<Execution>({"11", "-1", "12", "265598", "AAPL", "STK", "", "0.0", "", "", "SMART", "USD",
                                 "AAPL", "NMS", "0001.01", "20250708 02:35:00 America/New_York", "DU1", "ISLAND",
                                 "BOT", "10", "151.2", "1886145100", "2001", "0", "10", "151.2", "", "", "", "",
                                 "1", "0"});
    EXPECT_EQ(e.order_id, 12);
    EXPECT_EQ(e.side, "BOT");
    EXPECT_EQ(e.shares, 10.0);

    // Message ids without a decoder of their own give a Skipped that carries the id instead of an
    // error. That holds for a message with a body and for a bare unknown id such as 9999.
    EXPECT_EQ(decoded<Skipped>({"14", "1", "5", "1", "news", "NYSE"}).message_id, 14);
    EXPECT_EQ(decoded<Skipped>({"9999"}).message_id, 9999);
}

TEST(TwsDecode, SymbolSamplesAndContractData) {
    // Two levels of counts: the first "2" is the number of descriptions, and each description has
    // its own count of derivative types. AAPL lists two, CFD and OPT, and APLE lists none, so its
    // description text follows the "0" at once. If the inner count were misread, the second record
    // would start at the wrong field.
    auto s = decoded<SymbolSamples>({"79", "8", "2", "265598", "AAPL", "STK", "NASDAQ", "USD", "2", "CFD", "OPT",
                                     "APPLE INC", "", "38708077", "APLE", "STK", "NYSE", "USD", "0",
                                     "APPLE HOSPITALITY REIT INC", ""});
    ASSERT_EQ(s.descriptions.size(), 2u);
    EXPECT_EQ(s.descriptions[0].contract.con_id, 265598);
    EXPECT_EQ(s.descriptions[0].derivative_sec_types, (std::vector<std::string>{"CFD", "OPT"}));
    EXPECT_EQ(s.descriptions[0].contract.description, "APPLE INC");
    // The message names one exchange per contract, and it goes into primary_exchange; exchange
    // itself stays empty.
    EXPECT_EQ(s.descriptions[0].contract.exchange, "");
    EXPECT_EQ(s.descriptions[1].contract.symbol, "APLE");
    EXPECT_EQ(s.descriptions[1].contract.primary_exchange, "NYSE");

    // The "2" ahead of ISIN counts pairs of type and value, so four fields follow it before the
    // fixed layout resumes.
    Fields cd = {"10", "4", "AAPL", "STK", "", "0.0", "", "SMART", "USD", "AAPL", "NMS", "NMS", "265598", "0.01",
                 "", "LMT,MKT", "SMART,NASDAQ", "1", "0", "NESTL\\u00c9 INC", "NASDAQ", "", "Technology",
                 "Computers", "Computers", "US/Eastern",
                 "20250102:0400-20250102:2000;20250103:0400-20250103:2000;20250104:CLOSED", "", "", "",
                 "2", "ISIN", "US0378331005", "CUSIP", "037833100",
                 "1", "", "", "26", "", "COMMON", "0.0001", "0.0001", "100"};
    auto d = decoded<ContractData>(cd);
    EXPECT_EQ(d.req_id, 4);
    EXPECT_EQ(d.details.contract.con_id, 265598);
    EXPECT_EQ(d.details.min_tick, 0.01);
    EXPECT_EQ(d.details.long_name, "NESTL\xc3\x89 INC");
    EXPECT_EQ(d.details.market_name, "NMS");
    EXPECT_EQ(d.details.sec_id_list.size(), 2u);
    EXPECT_EQ(d.details.stock_type, "COMMON");  // read after S = 2 security ids, so the shift is honoured
    EXPECT_EQ(d.details.suggested_size_increment, 100.0);
    // The hours string is split at semicolons into three entries, and a closed day is kept as an
    // entry of its own.
    EXPECT_EQ(d.details.trading_hours_entries(),
              (std::vector<std::string>{"20250102:0400-20250102:2000", "20250103:0400-20250103:2000",
                                        "20250104:CLOSED"}));
}

TEST(TwsDecode, OpenOrderTypicalStockOrder) {
    Fields f = open_order_fields();
    // Guards the index numbers used throughout these tests: if the fixture gains or loses a field,
    // this stops the test before misleading value checks run.
    ASSERT_EQ(f.size(), 135u);
    auto o = decoded<OpenOrder>(f);
    EXPECT_EQ(o.order.order_id, 12);
    EXPECT_EQ(o.contract.symbol, "AAPL");
    EXPECT_EQ(o.contract.right, "?");
    EXPECT_EQ(o.order.action, "BUY");
    EXPECT_EQ(o.order.total_quantity, 10.0);
    EXPECT_EQ(o.order.order_type, "LMT");
    EXPECT_EQ(o.order.lmt_price, 145.5);
    EXPECT_EQ(o.order.tif, "DAY");
    EXPECT_EQ(o.order.account, "DU1234567");
    EXPECT_EQ(o.order.client_id, 2001);
    EXPECT_EQ(o.order.perm_id, 1886145100);
    EXPECT_EQ(o.order.delta_neutral_order_type, "None");
    EXPECT_EQ(o.order.clearing_intent, "IB");
    EXPECT_EQ(o.state.status, "Submitted");
    EXPECT_EQ(o.order.adjusted_order_type, "None");
    EXPECT_EQ(o.order.trail_stop_price, 240.1);  // the second copy overwrites the first
}

// Each conditional group shifts every later field; the status and the fields after it must still land.
TEST(TwsDecode, OpenOrderConditionalGroupsKeepAlignment) {
    // edit is a plain function pointer, so the lambdas below must not capture anything. order_type
    // is a member of its own because the pegged-to-benchmark fields depend on the type the fixture
    // is built with.
    struct Case {
        const char* name;
        std::string order_type;
        void (*edit)(Fields&);
    };
    // Each edit switches on the field that controls a group and inserts the group right behind it,
    // as the wire has it. The first case does the reverse: it empties field 61 and erases 63 to
    // 70, while field 62 stays because it is sent either way. The PEG BENCH fields have no switch
    // field besides the order type and go in front of the conditions count at 110.
    const Case cases[] = {
        {"empty delta-neutral type drops the 8-field group", "LMT",
         [](Fields& f) { f[61] = ""; f.erase(f.begin() + 63, f.begin() + 71); }},
        {"combo legs, leg prices and routing params", "LMT",
         [](Fields& f) {
             // The three counts are handled from back to front, 80, then 79, then 78, so that an
             // insertion does not move a count still to be edited. The result reads: one leg with
             // its eight fields, two leg prices of which the second is empty, then one routing tag
             // and value, twelve extra fields in all.
             f[80] = "1";
             insert_at(f, 81, {"smartTag", "smartValue"});
             f[79] = "2";
             insert_at(f, 80, {"1.5", ""});
             f[78] = "1";
             insert_at(f, 79, {"1", "2", "BUY", "SMART", "0", "0", "", "-1"});
         }},
        {"scale group when the increment is positive", "LMT",
         [](Fields& f) { f[83] = "0.05"; insert_at(f, 84, {"0.01", "5", "0.1", "1", "100", "0", "0"}); }},
        {"hedge param after a non-empty hedge type", "LMT",
         [](Fields& f) { f[84] = "D"; insert_at(f, 85, {"0.5"}); }},
        {"delta-neutral contract", "LMT",
         [](Fields& f) { f[89] = "1"; insert_at(f, 90, {"8314", "0.5", "101.25"}); }},
        {"algo strategy with parameters", "LMT",
         [](Fields& f) { f[90] = "Adaptive"; insert_at(f, 91, {"1", "adaptivePriority", "Normal"}); }},
        {"PEG BENCH fields", "PEG BENCH",
         [](Fields& f) { insert_at(f, 110, {"8314", "0", "0.5", "0.25", "ISLAND"}); }},
        {"PEGBENCH spelling", "PEGBENCH",
         [](Fields& f) { insert_at(f, 110, {"8314", "0", "0.5", "0.25", "ISLAND"}); }},
        {"conditions of every type", "LMT",
         [](Fields& f) {
             // Six conditions of differing length, 7 + 4 + 4 + 5 + 6 + 6 = 32 fields, followed by
             // two flags that are present because the count is not zero. With the fixture's count
             // of 0, the adjusted order type follows directly. One wrong length in any condition
             // would misplace everything behind it.
             f[110] = "6";
             insert_at(f, 111, {"1", "a", "1", "150.5", "265598", "SMART", "0",   // price
                                "3", "o", "0", "20250102 10:00:00",              // time
                                "4", "a", "1", "25",                             // margin
                                "5", "a", "STK", "SMART", "AAPL",                // execution
                                "6", "a", "1", "1000000", "265598", "SMART",     // volume
                                "7", "o", "0", "2.5", "265598", "SMART",         // percent change
                                "1", "0"});                                      // ignoreRth, cancelOrder
         }},
    };
    for (const auto& c : cases) {
        Fields f = open_order_fields(c.order_type);
        c.edit(f);
        f.push_back("");  // an extra trailing field is ignored
        auto m = decode_message(payload(f));
        // Fatal on purpose: m has no value to read after a failed decode, so the remaining cases
        // are given up too.
        ASSERT_TRUE(m) << c.name << ": " << m.error().message();
        auto& o = std::get<OpenOrder>(*m);
        // The status lies behind the groups inserted up to index 91. The adjusted type and the
        // stop price lie behind those inserted at 110 and 111, so together the three checks cover
        // both stretches of the message.
        EXPECT_EQ(o.state.status, "Submitted") << c.name;
        EXPECT_EQ(o.order.adjusted_order_type, "None") << c.name;
        EXPECT_EQ(o.order.trail_stop_price, 240.1) << c.name;
    }
    // The algo parameters are kept.
    Fields algo = open_order_fields();
    // After a non-empty strategy name comes a count of parameters, then a name and a value for
    // each; "1" therefore announces a single pair.
    algo[90] = "Adaptive";
    insert_at(algo, 91, {"1", "adaptivePriority", "Normal"});
    auto o = decoded<OpenOrder>(algo);
    ASSERT_EQ(o.order.algo_params.size(), 1u);
    EXPECT_EQ(o.order.algo_params[0].second, "Normal");
}

TEST(TwsDecode, MalformedMessagesAreErrorsNotGuesses) {
    struct Case {
        const char* name;
        Fields fields;
    };
    // One field short, 134 instead of 135. A missing field is an error, whereas an extra one at
    // the end is accepted.
    Fields short_order = open_order_fields();
    short_order.pop_back();
    Fields bad_condition = open_order_fields();
    // Type 2 is not among the condition types 1, 3, 4, 5, 6 and 7 used above. Without a known
    // length for it, the decoder could not find where the next field starts, so it must fail.
    bad_condition[110] = "1";
    insert_at(bad_condition, 111, {"2", "a", "x"});
    Fields huge_count = open_order_fields();
    // Two billion still fits a 32-bit integer, so parsing the number does not catch it. It has to
    // be compared with what is left of the frame, here 56 fields, rather than used for a loop or
    // an allocation.
    huge_count[78] = "2000000000";
    Fields negative_count = open_order_fields();
    negative_count[79] = "-1";
    Fields bad_number = open_order_fields();
    // The text starts with a valid number, so a parser that stops at the first bad character would
    // return 14. The whole field has to be numeric.
    bad_number[16] = "14x5";
    // The cases cover three kinds of damage: text where a number belongs, messages that end too
    // early, and numbers out of range. The order id 99999999999 exceeds the 32-bit maximum
    // 2147483647 and must be reported, not wrapped into another id.
    const Case cases[] = {
        {"non-numeric message id", {"x5"}},
        {"position without avgCost", {"61", "3", "DU1", "1", "A", "STK", "", "0", "", "", "N", "USD", "A", "N", "1"}},
        {"position with text size", {"61", "3", "DU1", "1", "A", "STK", "", "0", "", "", "N", "USD", "A", "N", "ten", "1"}},
        {"nextValidId without id", {"9", "1"}},
        {"error with text code", {"4", "2", "-1", "OK", "m", ""}},
        {"pnl with text value", {"94", "1", "abc", "0", "0"}},
        {"short openOrder", short_order},
        {"unknown condition type", bad_condition},
        {"count beyond the frame", huge_count},
        {"negative count", negative_count},
        {"text limit price", bad_number},
        {"symbol samples count beyond the frame", {"79", "1", "1000", "1", "A"}},
        {"orderStatus with huge order id", {"3", "99999999999", "Filled", "1", "0", "1", "1", "0", "1", "1", "", "0"}},
    };
    for (const auto& c : cases) {
        auto m = decode_message(payload(c.fields));
        EXPECT_FALSE(m) << c.name;
    }
    // The literal is split so that "\0" and "3" do not merge into the octal escape \03. The suffix
    // applies to the joined literal, giving the four bytes 6, 1, NUL, 3, whose last field has no
    // terminator.
    EXPECT_FALSE(decode_message("61\0" "3"s));  // not NUL-terminated
    // Without a single field there is no message id to dispatch on.
    EXPECT_FALSE(decode_message(""));
}

TEST(TwsDecode, RequestIdOfUndecodableAnswers) {
    // The messages here are truncated or hold bad values, yet the request id is still found, which
    // lets an error be matched to its request. Its place depends on the message: behind a version
    // field for 63, directly after the message id for 94 and 10.
    EXPECT_EQ(request_id_of(payload({"63", "1", "77", "DU1"})), 77);
    EXPECT_EQ(request_id_of(payload({"94", "78", "x"})), 78);
    EXPECT_EQ(request_id_of(payload({"10", "79"})), 79);
    // A position message has no request id, so the "3", its version, must not be taken for one.
    EXPECT_EQ(request_id_of(payload({"61", "3", "DU1"})), std::nullopt);
    // The message stops after the version. The result is empty, not 1.
    EXPECT_EQ(request_id_of(payload({"63", "1"})), std::nullopt);
}

TEST(TwsDecode, ServerHello) {
    auto h = decode_server_hello(payload({"178", "20250102 09:30:05 EST"}));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->server_version, 178);
    EXPECT_EQ(h->connection_time, "20250102 09:30:05 EST");
    // A numeric first field is not enough to pass as a hello: an accounts message, which starts
    // with 15, must be refused.
    EXPECT_FALSE(decode_server_hello(payload({"15", "1", "DU1"})));
    EXPECT_FALSE(decode_server_hello(payload({"x", "t"})));
}

namespace {

// The placeOrder layout of a plain SMART/USD stock order at server version 178, field by field, as the
// protocol reference lists it; the values are those of a SELL 100 AAPL LMT 151.5 GTC order 17 for DU1234567.
struct PlaceOrderField {
    // name appears in failure messages and takes no part in the comparison; value is the exact
    // text expected on the wire.
    const char* name;
    const char* value;
};
// Order matters, since the array index is the field's position in the payload and the index that
// expect_plain_layout takes for its overrides. An absent value is sent as an empty field in some
// places and as 0 or -1 in others, and the comparison tells them apart. There is no version field
// between the message id and the order id.
const PlaceOrderField kPlainLimitOrder[] = {
        {"message id", "3"},
        {"orderId", "17"},
        {"contract.conId", "0"},
        {"contract.symbol", "AAPL"},
        {"contract.secType", "STK"},
        {"contract.lastTradeDateOrContractMonth", ""},
        {"contract.strike", "0"},
        {"contract.right", ""},
        {"contract.multiplier", ""},
        {"contract.exchange", "SMART"},
        {"contract.primaryExchange", ""},
        {"contract.currency", "USD"},
        {"contract.localSymbol", ""},
        {"contract.tradingClass", ""},
        {"contract.secIdType", ""},
        {"contract.secId", ""},
        {"action", "SELL"},
        {"totalQuantity", "100"},
        {"orderType", "LMT"},
        {"lmtPrice", "151.5"},
        {"auxPrice", ""},
        {"tif", "GTC"},
        {"ocaGroup", ""},
        {"account", "DU1234567"},
        {"openClose", ""},
        {"origin", "0"},
        {"orderRef", ""},
        {"transmit", "1"},
        {"parentId", "0"},
        {"blockOrder", "0"},
        {"sweepToFill", "0"},
        {"displaySize", "0"},
        {"triggerMethod", "0"},
        {"outsideRth", "0"},
        {"hidden", "0"},
        {"sharesAllocation", ""},
        {"discretionaryAmt", "0"},
        {"goodAfterTime", ""},
        {"goodTillDate", ""},
        {"faGroup", ""},
        {"faMethod", ""},
        {"faPercentage", ""},
        {"modelCode", ""},
        {"shortSaleSlot", "0"},
        {"designatedLocation", ""},
        {"exemptCode", "-1"},
        {"ocaType", "0"},
        {"rule80A", ""},
        {"settlingFirm", ""},
        {"allOrNone", "0"},
        {"minQty", ""},
        {"percentOffset", ""},
        {"eTradeOnly", "0"},
        {"firmQuoteOnly", "0"},
        {"nbboPriceCap", ""},
        {"auctionStrategy", "0"},
        {"startingPrice", ""},
        {"stockRefPrice", ""},
        {"delta", ""},
        {"stockRangeLower", ""},
        {"stockRangeUpper", ""},
        {"overridePercentageConstraints", "0"},
        {"volatility", ""},
        {"volatilityType", ""},
        {"deltaNeutralOrderType", ""},
        {"deltaNeutralAuxPrice", ""},
        {"continuousUpdate", "0"},
        {"referencePriceType", ""},
        {"trailStopPrice", ""},
        {"trailingPercent", ""},
        {"scaleInitLevelSize", ""},
        {"scaleSubsLevelSize", ""},
        {"scalePriceIncrement", ""},
        {"scaleTable", ""},
        {"activeStartTime", ""},
        {"activeStopTime", ""},
        {"hedgeType", ""},
        {"optOutSmartRouting", "0"},
        {"clearingAccount", ""},
        {"clearingIntent", ""},
        {"notHeld", "0"},
        {"deltaNeutralContractPresent", "0"},
        {"algoStrategy", ""},
        {"algoId", ""},
        {"whatIf", "0"},
        {"orderMiscOptions", ""},
        {"solicited", "0"},
        {"randomizeSize", "0"},
        {"randomizePrice", "0"},
        {"conditionsCount", "0"},
        {"adjustedOrderType", ""},
        {"triggerPrice", ""},
        {"lmtPriceOffset", ""},
        {"adjustedStopPrice", ""},
        {"adjustedStopLimitPrice", ""},
        {"adjustedTrailingAmount", ""},
        {"adjustableTrailingUnit", "0"},
        {"extOperator", ""},
        {"softDollarTier.name", ""},
        {"softDollarTier.value", ""},
        {"cashQty", ""},
        {"mifid2DecisionMaker", ""},
        {"mifid2DecisionAlgo", ""},
        {"mifid2ExecutionTrader", ""},
        {"mifid2ExecutionAlgo", ""},
        {"dontUseAutoPriceForHedge", "0"},
        {"isOmsContainer", "0"},
        {"discretionaryUpToLimitPrice", "0"},
        {"usePriceMgmtAlgo", ""},
        {"duration", ""},
        {"postToAts", ""},
        {"autoCancelParent", "0"},
        {"advancedErrorOverride", ""},
        {"manualOrderTime", ""},
};

// Compares a placeOrder payload with the reference layout, every field; `changed` overrides values by index.
void expect_plain_layout(const std::string& encoded, const std::vector<std::pair<std::size_t, std::string>>& changed) {
    auto f = split_fields(encoded);
    ASSERT_TRUE(f);
    // Fatal, because the loop below indexes both sequences with the same i. It leaves just this
    // helper; the calling test goes on.
    ASSERT_EQ(f->size(), std::size(kPlainLimitOrder));
    for (std::size_t i = 0; i < f->size(); ++i) {
        std::string want = kPlainLimitOrder[i].value;
        // Scans the short override list for each field. If an index were listed twice, the later
        // entry would win.
        for (const auto& [index, value] : changed) {
            if (index == i) want = value;
        }
        EXPECT_EQ((*f)[i], want) << "field " << i << " (" << kPlainLimitOrder[i].name << ")";
    }
}

}  // namespace

TEST(TwsEncode, PlaceOrderHasTheCompletePlainLayout) {
    // Checked at compile time, so an entry dropped from or added to the table by accident stops
    // the build instead of shifting the expected positions.
    static_assert(std::size(kPlainLimitOrder) == 114);
    // Initialised by position: action, quantity, order type, limit price, time in force, account.
    OrderRequest lmt{"SELL", 100, "LMT", 151.5, "GTC", "DU1234567"};
    auto p = encode_place_order(17, Contract::stock("AAPL"), lmt);
    ASSERT_TRUE(p);
    expect_plain_layout(*p, {});

    // A market order has no limit price, whatever was given.
    OrderRequest mkt{"BUY", 0.5, "MKT", 99.0, "DAY", "DU1"};
    auto m = encode_place_order(18, Contract::stock("SPY"), mkt);
    ASSERT_TRUE(m);
    // Lists every field that may differ from the limit order; all others must equal the table.
    // Index 19, the limit price, is expected empty although 99.0 was passed in, and 17 shows that
    // a fractional quantity is written as "0.5".
    expect_plain_layout(*m, {{1, "18"}, {3, "SPY"}, {16, "BUY"}, {17, "0.5"}, {18, "MKT"}, {19, ""}, {21, "DAY"},
                             {23, "DU1"}});
}

TEST(TwsEncode, PlaceOrderRefusesWhatItCannotSendPlainly) {
    // In order: an order type other than LMT or MKT, a limit order without a price, an infinite
    // price, then zero, negative and NaN quantities, and an account with non-ASCII bytes. NaN
    // needs its own case because a comparison such as quantity <= 0 is false for it.
    const OrderRequest bad[] = {
        {"BUY", 1, "STP", 1.0, "DAY", "DU1"},
        {"BUY", 1, "LMT", std::nullopt, "DAY", "DU1"},
        {"BUY", 1, "LMT", HUGE_VAL, "DAY", "DU1"},
        {"BUY", 0, "MKT", std::nullopt, "DAY", "DU1"},
        {"BUY", -5, "MKT", std::nullopt, "DAY", "DU1"},
        {"BUY", NAN, "MKT", std::nullopt, "DAY", "DU1"},
        {"BUY", 1, "MKT", std::nullopt, "DAY", "DU\xc3\xa9"},
    };
    for (const auto& o : bad) EXPECT_FALSE(encode_place_order(1, Contract::stock("AAPL"), o)) << o.order_type;
    // A NUL inside the symbol would end the field early: "AA" and "PL" would become two fields and
    // every later one would shift by one. The s suffix is needed for the test itself, as the plain
    // literal would arrive as just "AA".
    EXPECT_FALSE(encode_place_order(1, Contract::stock("AA\0PL"s), {"BUY", 1, "MKT", {}, "DAY", "DU1"}));
}

TEST(TwsEncode, ContractDetailsAndAccountSummaryRequests) {
    // The payload is held in a named string because split_fields returns views into it; splitting
    // a temporary would leave them dangling by the time of the comparison.
    std::string cd_payload = *encode_req_contract_details(1000000003, Contract::stock("AAPL"));
    auto cd = split_fields(cd_payload);
    EXPECT_EQ(*cd, (std::vector<std::string_view>{"9", "8", "1000000003", "0", "AAPL", "STK", "", "0", "", "",
                                                   "SMART", "", "USD", "", "", "0", "", "", ""}));
    // The tags are joined with commas into one field, so their number does not change the layout.
    std::string s_payload = *encode_req_account_summary(5, "All", {"NetLiquidation", "$LEDGER:ALL"});
    auto s = split_fields(s_payload);
    EXPECT_EQ(*s, (std::vector<std::string_view>{"62", "1", "5", "All", "NetLiquidation,$LEDGER:ALL"}));
    // This request has no version field, so the request id comes straight after the message id.
    std::string ms_payload = *encode_req_matching_symbols(6, "apple inc");
    EXPECT_EQ(*split_fields(ms_payload),
              (std::vector<std::string_view>{"81", "6", "apple inc"}));
}

TEST(TwsCodes, Classification) {
    // request tells whether the id belongs to a data request; when it is false, an id such as 17
    // is treated as an order's and -1 as no id at all.
    struct Case { int code; int id; bool request; NoticeKind kind; };
    // The same code can mean different things by context: 9999 fails a request, is an order event
    // for order 17, and is mere information with id -1. Other codes decide by themselves: 2137
    // stays information even on a request id, so a warning does not end the request, and 399 and
    // 404 do not count as rejections of the order.
    const Case cases[] = {
        {2104, -1, false, NoticeKind::Information},
        {2109, 17, false, NoticeKind::Information},
        {2137, 1000000001, true, NoticeKind::Information},
        {1100, -1, false, NoticeKind::Connectivity},
        {1300, -1, false, NoticeKind::ConnectionFatal},
        {326, -1, false, NoticeKind::ConnectionFatal},
        {502, -1, false, NoticeKind::ConnectionFatal},
        {200, 1000000002, true, NoticeKind::RequestFailed},
        {322, 1000000002, true, NoticeKind::RequestFailed},
        {9999, 1000000002, true, NoticeKind::RequestFailed},
        {201, 17, false, NoticeKind::OrderRejected},
        {435, 17, false, NoticeKind::OrderRejected},
        {202, 17, false, NoticeKind::OrderCancelled},
        {10147, 17, false, NoticeKind::CancelFailed},
        {161, 17, false, NoticeKind::CancelFailed},
        {399, 17, false, NoticeKind::Information},
        {404, 17, false, NoticeKind::Information},
        {9999, 17, false, NoticeKind::OrderEvent},
        {9999, -1, false, NoticeKind::Information},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_notice(c.code, c.id, c.request), c.kind) << c.code << " id " << c.id;
    }
}
