// Framing, field encoding and field reading of the TWS protocol, with the protocol's worked examples.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>

#include "core/ibkr/tws/encode.hpp"
#include "core/ibkr/tws/wire.hpp"

using namespace kestrix::ibkr::tws;
using namespace std::string_literals;

namespace {

// Appending the character '\0' puts a real NUL after each field, the last one included, so
// fields({"42", ""}) is "42\0\0". A "\0" literal without the s suffix would append nothing.
std::string fields(std::initializer_list<std::string> fs) {
    std::string out;
    for (const auto& f : fs) out += f + '\0';
    return out;
}

}  // namespace

// The s suffix keeps the NULs inside the literals, and the fields are joined with + because "\0"
// directly before a digit would be read as a longer octal escape. The length prefix counts the
// payload alone, in big-endian order: startApi has 3 + 2 + 5 + 1 = 11 bytes, hence 0x0b, and
// reqPositions has 3 + 2 = 5.
TEST(TwsFraming, WorkedExamplesAreByteExact) {
    // Client hello: "API\0" then the 9-byte version text without a trailing NUL.
    EXPECT_EQ(encode_hello(), "API\0\0\0\0\x09v100..178"s);
    // startApi for client id 2001.
    EXPECT_EQ(frame(encode_start_api(2001)), "\0\0\0\x0b"s + "71\0"s + "2\0"s + "2001\0"s + "\0"s);
    // reqPositions.
    EXPECT_EQ(frame(encode_req_positions()), "\0\0\0\x05"s + "61\0"s + "1\0"s);
    // These encoders return the bare payload, and frame() adds the length. The empty last field
    // still needs its own NUL, or the message would be one field short.
    EXPECT_EQ(encode_cancel_order(42), fields({"4", "1", "42", ""}));
    EXPECT_EQ(encode_cancel_pnl(1000000001), fields({"93", "1000000001"}));
    // The result is dereferenced because this encoder can fail: it takes caller text, which may
    // hold characters the protocol refuses.
    EXPECT_EQ(*encode_req_pnl(7, "DU1", ""), fields({"92", "7", "DU1", ""}));
}

TEST(TwsFraming, CutsPartialSeveralAndOversizedFrames) {
    std::string two = frame("9\0"s + "1\0"s + "17\0"s) + frame("62\0"s + "1\0"s);
    // Every strict prefix of the first frame is incomplete.
    std::size_t first_len = 4 + 7;
    // Lengths 0 to 10 cover an empty buffer, a cut length prefix, and a whole prefix with only
    // part of its payload.
    for (std::size_t n = 0; n < first_len; ++n) {
        EXPECT_EQ(cut_frame(std::string_view(two).substr(0, n)).kind, CutKind::Incomplete) << n;
    }
    Cut a = cut_frame(two);
    ASSERT_EQ(a.kind, CutKind::Frame);
    EXPECT_EQ(a.payload, "9\0"s + "1\0"s + "17\0"s);
    // The consumed count includes the 4-byte prefix, so it is the offset of the next frame: 11 for
    // the first, 9 for the second, 20 together.
    Cut b = cut_frame(std::string_view(two).substr(a.consumed));
    ASSERT_EQ(b.kind, CutKind::Frame);
    EXPECT_EQ(b.payload, "62\0"s + "1\0"s);
    EXPECT_EQ(a.consumed + b.consumed, two.size());

    // The limit: 0xFFFFFF is allowed (incomplete here), one more is fatal whatever follows.
    EXPECT_EQ(cut_frame("\x00\xff\xff\xff"s).kind, CutKind::Incomplete);
    EXPECT_EQ(cut_frame("\x01\x00\x00\x00"s).kind, CutKind::TooLong);
    // The prefix has to be read as unsigned. Taken as a signed number these four bytes are -1,
    // which would slip under an upper limit.
    EXPECT_EQ(cut_frame("\xff\xff\xff\xffpayload"s).kind, CutKind::TooLong);
}

// An empty field between two NULs is kept, since dropping it would shift the fields behind it. An
// empty payload fails because not even one field is terminated.
TEST(TwsFraming, SplitsFieldsOnlyWhenNulTerminated) {
    std::string p = "4\0"s + "\0"s + "x\0"s;
    auto f = split_fields(p);
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, (std::vector<std::string_view>{"4", "", "x"}));
    EXPECT_FALSE(split_fields(""));
    EXPECT_FALSE(split_fields("4\0x"s));
}

TEST(TwsEncoding, NumbersAndNoValueForms) {
    struct Case { double value; const char* text; };
    // Negative zero loses its sign, and both 1e6 and 0.00001 are written out in plain digits,
    // where a shortest-form conversion could choose an exponent.
    for (auto c : {Case{151.5, "151.5"}, Case{0.01, "0.01"}, Case{0, "0"}, Case{-0.0, "0"}, Case{100, "100"},
                   Case{-2.25, "-2.25"}, Case{HUGE_VAL, "Infinity"}, Case{1e6, "1000000"},
                   Case{1e9, "1000000000"}, Case{0.00001, "0.00001"}}) {
        EXPECT_EQ(format_double(c.value), c.text);
    }
    EXPECT_EQ(format_decimal(100), "100");
    EXPECT_EQ(format_decimal(0.5), "0.5");
    EXPECT_EQ(format_decimal(1e21), "1000000000000000000000");  // never an exponent

    FieldWriter w;
    // An absent optional still writes an empty field. Fields are known by position alone, so
    // skipping one would make the reader take 1.25 for the value before it.
    w.integer(-1).integer(std::optional<long long>()).real(std::optional<double>()).real(1.25).boolean(true).text("SMART");
    EXPECT_EQ(w.payload(), fields({"-1", "", "", "1.25", "1", "SMART"}));
    EXPECT_TRUE(w.check());
}

TEST(TwsEncoding, RefusesTextOutsidePrintableAscii) {
    // A NUL inside a text would end the field early and turn one field into two. The other cases
    // are bytes above ASCII, DEL and a control character.
    for (std::string bad : {"A\0B"s, "caf\xc3\xa9"s, "\x7f"s, "a\x01"s}) {
        FieldWriter w;
        w.text(bad);
        EXPECT_FALSE(w.check()) << bad;
    }
    FieldWriter ok;
    // Tab, CR and LF are accepted although they are control characters. The tilde is 0x7e, the
    // last printable character, just below the refused 0x7f.
    ok.text("tab\there\r\nand ~");
    EXPECT_TRUE(ok.check());
    EXPECT_FALSE(encode_req_matching_symbols(1, "AAPL\xc3\xa9"));
    EXPECT_FALSE(encode_req_pnl(1, "DU1\0"s, ""));
}

TEST(TwsFieldReader, ReadsEveryKindAndItsNoValueForms) {
    // Reads take the fields strictly in order, so the labels "a" to "q" below match these 17
    // entries one to one. A label does not select a field; it only names it in an error.
    FieldReader r({"", "-17", "2147483647", "", "1.0E-4", "1.7976931348623157E308", "", "Infinity", "-Infinity",
                   "2147483647", "9223372036854775807", "0.5", "1.7976931348623157E308", "", "3", "0",
                   "9007199254740993"});
    EXPECT_EQ(*r.integer("a"), 0);                     // empty int is 0
    EXPECT_EQ(*r.integer("b"), -17);
    EXPECT_EQ(*r.optional_integer("c"), std::nullopt);  // INT_MAX is unset
    EXPECT_EQ(*r.optional_integer("d"), std::nullopt);
    EXPECT_DOUBLE_EQ(*r.real("e"), 1.0e-4);           // Java exponent
    EXPECT_EQ(*r.optional_real("f"), std::nullopt);    // DBL_MAX is unset
    EXPECT_EQ(*r.optional_real("g"), std::nullopt);    // empty is unset
    EXPECT_TRUE(std::isinf(*r.real("h")));
    EXPECT_LT(*r.real("i"), 0);
    // A decimal has several unset forms: the largest int, the largest 64-bit integer and the
    // largest double, besides the empty field that the other optional reads also accept.
    EXPECT_EQ(*r.decimal("j"), std::nullopt);
    EXPECT_EQ(*r.decimal("k"), std::nullopt);
    EXPECT_EQ(*r.decimal("l"), 0.5);
    EXPECT_EQ(*r.decimal("m"), std::nullopt);
    EXPECT_FALSE(*r.boolean("n"));
    EXPECT_TRUE(*r.boolean("o"));
    EXPECT_FALSE(*r.boolean("p"));
    // The value is 2^53 + 1, which a double cannot hold; a detour through floating point would
    // give 9007199254740992.
    EXPECT_EQ(*r.long_integer("q"), 9007199254740993LL);  // 64-bit perm ids stay exact
    auto missing = r.integer("permId");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("permId"), std::string::npos);
}

TEST(TwsFieldReader, RefusesNonNumbers) {
    // The list holds what lenient parsers let through: surrounding spaces, trailing text, hex, a
    // bare exponent, and "nan" or "inf", although "Infinity" is a valid real.
    for (std::string bad : {"abc", "12x", " 1", "1 ", "+-1", "nan", "inf", "0x10", "1e", "--1"}) {
        FieldReader r({bad, bad, bad});
        EXPECT_FALSE(r.integer("i")) << bad;
        EXPECT_FALSE(r.real("d")) << bad;
        EXPECT_FALSE(r.decimal("q")) << bad;
    }
    FieldReader r({"2147483648", "99999999999999999999"});
    EXPECT_FALSE(r.integer("int"));       // out of int range
    EXPECT_FALSE(r.long_integer("long"));
}

TEST(TwsMessageReader, KeepsTheFirstFailureAndReadsNothingAfterIt) {
    FieldReader fields({"7", "x", "8", "text", "3", "a", "b"});
    MessageReader r(fields);
    EXPECT_EQ(r.integer("first"), 7);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.integer("second"), 0);  // "x": fails, zero value
    EXPECT_EQ(r.integer("third"), 0);   // not read: "8" would have been valid
    EXPECT_EQ(r.text("fourth"), "");
    // After a failure remaining() reports 0 even though fields are left, so a loop that runs until
    // the fields are used up stops.
    EXPECT_EQ(r.remaining(), 0u);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error()->message().find("second"), std::string::npos) << r.error()->message();
    r.fail(kestrix::Error::io("later"));
    EXPECT_NE(r.error()->message().find("second"), std::string::npos);
    // Of the seven fields, only "7" and the failing "x" were taken.
    EXPECT_EQ(fields.remaining(), 5u);  // the reads after the failure consumed nothing
}

// The count field itself is consumed first, so "2" leaves four fields, just enough for two items
// of two. In the last case 2147483647 * 8 does not fit in an int, so the bound has to hold without
// the product wrapping round to a small number.
TEST(TwsMessageReader, CountsAreBoundedByTheFieldsLeft) {
    struct Case {
        std::vector<std::string_view> fields;
        int per_item;
        int expected;  // -1: fails
    };
    const Case cases[] = {
        {{"2", "a", "b", "c", "d"}, 2, 2},
        {{"3", "a", "b", "c", "d"}, 2, -1},  // would need 6 fields
        {{"-1"}, 1, -1},
        {{"0"}, 5, 0},
        {{"2147483647", "a"}, 8, -1},
    };
    for (const auto& c : cases) {
        FieldReader fields(c.fields);
        MessageReader r(fields);
        // A refused count comes back as 0, so a loop over the items runs zero times and the
        // failure stays in the reader.
        int n = r.count("count", c.per_item);
        if (c.expected < 0) {
            EXPECT_EQ(n, 0) << c.fields[0];
            ASSERT_FALSE(r.ok()) << c.fields[0];
            EXPECT_NE(r.error()->message().find("out of range"), std::string::npos);
        } else {
            EXPECT_EQ(n, c.expected) << c.fields[0];
            EXPECT_TRUE(r.ok()) << c.fields[0];
        }
    }
}

TEST(TwsFieldReader, DecodesUnicodeEscapes) {
    EXPECT_EQ(decode_unicode_escapes("NESTL\\u00c9 SA"), "NESTL\xc3\x89 SA");
    EXPECT_EQ(decode_unicode_escapes("\\u20AC"), "\xe2\x82\xac");
    // The halves combine as 0x10000 + (0x3d << 10) + 0x200 = 0x1F600, one four-byte character.
    // Converting them separately would give invalid UTF-8.
    EXPECT_EQ(decode_unicode_escapes("\\ud83d\\ude00"), "\xf0\x9f\x98\x80");  // surrogate pair
    EXPECT_EQ(decode_unicode_escapes("\\ud83d x"), "\xef\xbf\xbd x");         // lone surrogate
    EXPECT_EQ(decode_unicode_escapes("C:\\path \\u12 \\uZZZZ"), "C:\\path \\u12 \\uZZZZ");
}
