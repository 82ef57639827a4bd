/*
 * Checks the JSON layer from four sides: parsing text into a document that also records duplicate
 * keys, reading and writing records through a field table, keeping a value as compact text, and
 * formatting numbers. Expected results are either literal texts or what the library's own parser
 * and dump produce for the same input. The Body record and its table feed the FieldTable tests, so
 * a change to either shifts the messages and output those tests compare in full.
 */
#include "core/domain/json_codec.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <fmt/format.h>

namespace kestrix {

// A record in the shape of a message body: required, defaulted, nested and lenient fields.
struct Body {
    std::string name;                       // required
    std::int64_t count = 7;                 // defaulted, null counts as missing
    std::optional<std::int32_t> small;
    std::optional<double> price;            // nan_as_none
    std::optional<std::string> code;        // string_or_number
    std::vector<Body> children;             // nested records, empty when missing
    std::optional<Json> raw;                // any value, unchanged
    std::optional<bool> secret;             // read, never written
};

// Stands outside the anonymous namespace because a specialization has to be declared in a
// namespace that encloses its template. The order of the entries is also the order in which
// write_json puts out the keys. Since children holds Body again, this one table serves the nested
// records as well.
template <>
struct JsonFields<Body> {
    static constexpr auto fields = std::tuple{
        field("name", &Body::name).required(),
        field("count", &Body::count).null_as_missing(),
        field("small", &Body::small),
        field("price", &Body::price, nan_as_none),
        field("code", &Body::code, string_or_number),
        field("children", &Body::children),
        field("raw", &Body::raw),
        field("secret", &Body::secret).read_only(),
    };
};

namespace {

using ::testing::HasSubstr;

TEST(ParseJson, BuildsTheSameTreeAsTheLibraryParser) {
    // The value of "e" is 2^64 - 1, which fits an unsigned 64-bit integer but no signed one, so a
    // parser that fell back to double would lose digits. In the third text the second "dup"
    // replaces a number with an object.
    const char* texts[] = {
        R"({"a":1,"b":[1,2.5,"x",null,true,{"c":{}}],"d":-5,"e":18446744073709551615})",
        R"([[],[[]],{"k":[{"k":1}]}])",
        R"({"dup":1,"dup":{"x":2},"z":"é"})",
        R"("plain")",
        "  42  ",
    };
    for (const char* text : texts) {
        auto doc = parse_json(text);
        ASSERT_TRUE(doc) << text << ": " << doc.error().to_string();
        // Tree equality compares numbers by value, so 1 and 1.0 pass here; only the dump
        // comparison that follows tells them apart.
        EXPECT_EQ(doc->root(), Json::parse(text)) << text;
        // integer/float distinction kept
        EXPECT_EQ(doc->root().dump(), Json::parse(text).dump()) << text;
    }
}

// Duplicates are looked up by object node, not by key path. Each repeated key is listed once
// however often it recurs: "b" occurs three times in "o" and the list is still just "b".
TEST(ParseJson, RecordsDuplicateKeysPerObject) {
    auto doc = parse_json(R"({"a":1,"a":2,"o":{"b":1,"c":2,"b":3,"b":4},"arr":[{"q":1,"q":2},{"q":1}]})");
    ASSERT_TRUE(doc);
    const Json& root = doc->root();
    ASSERT_NE(doc->duplicates(root), nullptr);
    EXPECT_THAT(*doc->duplicates(root), ::testing::ElementsAre("a"));
    EXPECT_EQ(root["a"], 2);  // the last value wins
    ASSERT_NE(doc->duplicates(root["o"]), nullptr);
    EXPECT_THAT(*doc->duplicates(root["o"]), ::testing::ElementsAre("b"));
    EXPECT_EQ(root["o"]["b"], 4);
    ASSERT_NE(doc->duplicates(root["arr"][0]), nullptr);
    // An object without repeats gives a null pointer rather than an empty list, so callers have to
    // test the pointer before reading it.
    EXPECT_EQ(doc->duplicates(root["arr"][1]), nullptr);
    // Survives a move of the document.
    JsonDocument moved = std::move(*doc);
    // The node is fetched again through the moved document instead of the older reference root,
    // which was taken from the document that has been moved from.
    EXPECT_NE(moved.duplicates(moved.root()["o"]), nullptr);
}

TEST(ParseJson, ReplacedSubtreeForgetsItsDuplicates) {
    // The first "a" object (with a duplicate) is replaced; objects created later must not inherit its record.
    std::string text = R"({"a":{"x":1,"x":2},"a":{"y":1})";
    // Doubled braces are fmt's escape, so i = 0 appends ,"k0":{"x":1}. Creating many objects after
    // the replacement makes it likely that one reuses the dropped object's memory, where a record
    // kept by address would wrongly turn up.
    for (int i = 0; i < 50; ++i) text += fmt::format(R"(,"k{}":{{"x":1}})", i);
    text += "}";
    auto doc = parse_json(text);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->duplicates(doc->root()["a"]), nullptr);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(doc->duplicates(doc->root()[fmt::format("k{}", i)]), nullptr);
}

TEST(ParseJson, ErrorsCarryTheReaderText) {
    struct Case { const char* text; const char* fragment; };
    // Only fragments are compared, since the rest of the wording comes from the library. 1E400 is
    // well-formed JSON but beyond the range of a double, and the byte 0xff cannot occur in UTF-8
    // at all.
    const Case cases[] = {
        {R"({"a":tru})", "parse error at line 1, column"},
        {R"({"a":1} x)", "expected end of input"},
        {"[1E400]", "out_of_range.406"},
        {"\"\xff\"", "ill-formed UTF-8 byte"},
        {"", "parse error"},
        {R"({"a":)", "parse error"},
    };
    for (const auto& c : cases) {
        auto doc = parse_json(c.text);
        ASSERT_FALSE(doc) << c.text;
        EXPECT_EQ(doc.error().kind(), Error::Kind::Json);
        EXPECT_THAT(doc.error().message(), HasSubstr(c.fragment)) << c.text;
    }
}

TEST(ParseJson, RefusesExcessiveNesting) {
    // Exactly max_json_depth levels must still parse, which pins the limit as inclusive.
    std::string ok = std::string(max_json_depth, '[') + std::string(max_json_depth, ']');
    EXPECT_TRUE(parse_json(ok));
    // The deep text is balanced, so nothing but its depth can make it fail, and the message has to
    // say so.
    std::string deep(200000, '[');
    auto doc = parse_json(deep + std::string(200000, ']'));
    ASSERT_FALSE(doc);
    EXPECT_THAT(doc.error().message(), HasSubstr("nested deeper"));
}

TEST(FieldTable, ReadsRequiredDefaultedNestedAndLenientFields) {
    // Shows the lenient cases side by side: null leaves count at 7, "NaN" leaves price empty, and
    // the number 12 becomes the text "12". Keys are case-sensitive, so "Name" is just another
    // unknown key and is skipped like "unknown". The value of small is the lowest a 32-bit integer
    // can hold.
    auto body = read_json<Body>(
        R"({"name":"n","count":null,"small":-2147483648,"price":"NaN","code":12,"Name":"ignored",
            "children":[{"name":"c1","count":3}],"raw":{"any":[1,"x"]},"unknown":{"deep":[1]},"secret":true})");
    ASSERT_TRUE(body) << body.error().to_string();
    EXPECT_EQ(body->name, "n");
    EXPECT_EQ(body->count, 7);
    EXPECT_EQ(body->small, INT32_MIN);
    EXPECT_FALSE(body->price);
    EXPECT_EQ(body->code, "12");
    ASSERT_EQ(body->children.size(), 1u);
    EXPECT_EQ(body->children[0].name, "c1");
    EXPECT_EQ(body->children[0].count, 3);
    EXPECT_EQ(body->raw, Json::parse(R"({"any":[1,"x"]})"));
    EXPECT_EQ(body->secret, true);
}

TEST(FieldTable, FailuresNameTheField) {
    struct Case { const char* text; const char* message; };
    // "Invalid type" means the wrong kind of JSON value, "invalid value" an integer outside the
    // range of the member: 9223372036854775808 is one above the 64-bit maximum, 2147483648 and
    // -2147483649 are one past either 32-bit end. Nested failures are prefixed from the outside
    // in, with elements counted from 0, so the second child gives "field `children`: element 1:
    // ...".
    const Case cases[] = {
        {R"({})", "missing field `name`"},
        {R"({"name":"a","name":"b"})", "duplicate field `name`"},
        {R"({"name":1})", "field `name`: invalid type: integer `1`, expected a string"},
        {R"({"name":"a","count":1.5})", "field `count`: invalid type: floating point `1.5`, expected an integer"},
        {R"({"name":"a","count":9223372036854775808})",
         "field `count`: invalid value: integer `9223372036854775808`, expected a 64-bit integer"},
        {R"({"name":"a","small":2147483648})",
         "field `small`: invalid value: integer `2147483648`, expected a 32-bit integer"},
        {R"({"name":"a","small":-2147483649})",
         "field `small`: invalid value: integer `-2147483649`, expected a 32-bit integer"},
        {R"({"name":"a","children":[{"name":"x"},{"name":"y","code":1,"code":2}]})",
         "field `children`: element 1: duplicate field `code`"},
        {R"({"name":"a","children":{}})", "field `children`: invalid type: an object, expected an array"},
        {R"({"name":"a","secret":"yes"})", R"(field `secret`: invalid type: string "yes", expected a boolean)"},
        {R"([])", "invalid type: an array, expected an object"},
    };
    for (const auto& c : cases) {
        auto body = read_json<Body>(c.text);
        ASSERT_FALSE(body) << c.text;
        EXPECT_EQ(body.error().kind(), Error::Kind::Json);
        EXPECT_EQ(body.error().message(), c.message) << c.text;
    }
}

// A repeated key is an error only when the table lists it for the record being read. Here "extra"
// is not listed, and the repeated "k" lies inside a raw value, where the last one wins.
TEST(FieldTable, UnlistedDuplicateKeysDoNotFail) {
    auto body = read_json<Body>(R"({"name":"a","extra":1,"extra":2,"raw":{"k":1,"k":2}})");
    ASSERT_TRUE(body) << body.error().to_string();
    EXPECT_EQ(body->raw, Json::parse(R"({"k":2})"));
}

TEST(FieldTable, ReadsSeveralRecordsFromOneDocument) {
    auto doc = parse_json(R"({"type":"X","body":[{"name":"a"},{"name":"b","name":"c"}],"other":{"name":"d"}})");
    ASSERT_TRUE(doc);
    // The document is passed along with the node because the duplicate records belong to the
    // document. The check covers the object being read, so the repeated name in element 1 does not
    // disturb element 0.
    auto first = read_json<Body>(*doc, doc->root()["body"][0]);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name, "a");
    auto second = read_json<Body>(*doc, doc->root()["body"][1]);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "duplicate field `name`");
    auto other = read_json<Body>(*doc, doc->root()["other"]);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->name, "d");
    // A tree built in code reads the same way.
    auto built = read_json_value<Body>(Json{{"name", "e"}, {"count", 2}});
    ASSERT_TRUE(built);
    // A tree built in code holds a key once, so this way of reading needs no document and has no
    // duplicates to report.
    EXPECT_EQ(built->count, 2);
}

TEST(FieldTable, WritesFieldsInTableOrderWithoutReadOnlyOnes) {
    Body b;
    b.name = "n";
    b.price = 100.0;
    b.code = "007";
    b.secret = true;
    Body child;
    child.name = "c";
    b.children.push_back(child);
    auto text = write_json(b);
    ASSERT_TRUE(text);
    // Empty optionals are written as null rather than left out, and an empty vector as []. The
    // read-only secret is missing from both levels although it was set on the parent. The price
    // keeps its ".0" and so reads back as a float, and "007" stays a quoted string.
    EXPECT_EQ(*text,
              R"({"name":"n","count":7,"small":null,"price":100.0,"code":"007","children":[{"name":"c","count":7,)"
              R"("small":null,"price":null,"code":null,"children":[],"raw":null}],"raw":null})");
}

TEST(FieldTable, LenientCodecsReadEveryJsonType) {
    struct Case { const char* value; std::optional<double> number; std::optional<std::string> text; };
    // Each value is read into both fields. The price takes JSON numbers only, so a quoted "12"
    // gives none instead of 12, and no kind of value is an error. The code keeps strings as they
    // are and turns other values into their compact dump, so [1, 2] becomes [1,2].
    const Case cases[] = {
        {"null", std::nullopt, std::nullopt},
        {"12", 12.0, "12"},
        {"-1.5", -1.5, "-1.5"},
        {"123456", 123456.0, "123456"},
        {R"("NaN")", std::nullopt, "NaN"},
        {R"("12")", std::nullopt, "12"},
        {"true", std::nullopt, "true"},
        {"[1, 2]", std::nullopt, "[1,2]"},
        {R"({"a": 1})", std::nullopt, R"({"a":1})"},
    };
    for (const auto& c : cases) {
        auto body = read_json<Body>(fmt::format(R"({{"name":"n","price":{0},"code":{0}}})", c.value));
        ASSERT_TRUE(body) << c.value;
        EXPECT_EQ(body->price, c.number) << c.value;
        EXPECT_EQ(body->code, c.text) << c.value;
    }
}

// A value kept as text must be the text the tree would dump, whether copied straight from the message or
// (keys out of order) put through a tree.
TEST(JsonValueText, TheCursorsTextIsTheTreesDump) {
    // Besides key order, the texts vary whitespace, escapes and number spelling: 1.50 has to come
    // out as 1.5 and 1e2 as 100.0. One text is split into two literals because a raw literal does
    // not interpret \xc3.
    for (const char* text : {
             R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})",
             R"({"b":1,"a":2})",                              // out of order: through a tree
             R"({"z":{"y":1,"x":2},"a":[{"k":1,"j":2}]})",    // out of order, nested
             R"( { "a" : [ 1 , 2 ] ,	"b" : { } , "c" : [ ] } )",
             R"({"p":1.50,"q":-0,"r":1e2,"s":-0.0,"t":1E-7,"u":9223372036854775807,"v":-9223372036854775807})",
             R"({"s":"\u00e9\/\n\t\"\\ \u001f caf\u00c3 )" "\xc3\xa9\"}",
             R"({"":1,"\u0000":2,"A":3,"a":4,"\u00e9":5})",
             R"(["x",{"b":[],"a":{}}])",
             R"("plain")", "12", "-3.25", "true", "null",
         }) {
        SCOPED_TRACE(text);
        JsonCursor c(text);
        std::string copied;
        ASSERT_TRUE(c.dump_value(copied));
        EXPECT_TRUE(c.end());
        EXPECT_EQ(copied, Json::parse(text).dump());
        // The two ways of making a JsonValueText must agree. from_compact_text is given text that
        // the line before has just shown to be in dump form.
        EXPECT_EQ(JsonValueText::from_compact_text(copied), json_value_text(Json::parse(text)));
    }
    // What the tree refuses stops the cursor, as its value() does.
    for (const char* text : {R"({"a":1,"a":2})", R"({"a":})", R"({"b":{"a":1,"a":2},"a":0})", R"([1,])"}) {
        // Two of the texts repeat a key and two lack a value where one is due. In the nested
        // repeat the outer keys are out of order as well, so the refusal must also hold on the way
        // through a tree.
        JsonCursor c(text);
        std::string copied;
        EXPECT_FALSE(c.dump_value(copied)) << text;
    }
    const JsonValueText object = json_value_text(Json::parse(R"({"b":1,"\u00e9":2,"B":{"a":1}})"));
    // The first key is the first in dump order, not in the order written: "B" sorts before "b",
    // and both before the non-ASCII key.
    EXPECT_EQ(object.first_key(), "B");
    EXPECT_EQ(json_value_text(Json::parse("{}")).first_key(), std::nullopt);
    EXPECT_EQ(json_value_text(Json::parse(R"(["a"])")).first_key(), std::nullopt);
    EXPECT_EQ(json_value(object), Json::parse(R"({"b":1,"\u00e9":2,"B":{"a":1}})"));
}

// The number form of the text writer (whole numbers below 10^15 from their integer, the rest by the tree
// writer's own shortest form) against the tree writer's dump, at the edges of the whole-number way and on
// random values of every magnitude.
TEST(JsonNumber, IsTheTreeWritersTextOfEveryValue) {
    // Covers both sides of the 10^15 limit. 1e15 - 1 is the largest whole number below it, while
    // nextafter gives 999999999999999.875, which is below it but not whole. -0.0 would lose its
    // sign if written from an integer, and infinities and NaN have no JSON number form, so the
    // dump writes null.
    std::vector<double> values = {0.0, -0.0, 1.0, -1.0, 10.0, 100.0, 1000.0, 1e14, 1e15, -1e15, 1e15 - 1,
                                  -(1e15 - 1), 1e15 + 2, 999999999999999.5, std::nextafter(1e15, 0.0), 1e16,
                                  9007199254740992.0, 0.5, 0.1, 1e-7, 5e-324, 1e300,
                                  std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(), std::nan("")};
    // A fixed seed keeps a failure repeatable.
    std::mt19937_64 rng(11);
    for (int i = 0; i < 20000; ++i) {
        values.push_back(static_cast<double>(rng() % 1'000'000'000'000'000));
        values.push_back(static_cast<double>(rng() % 100'000) * (rng() % 2 ? 1 : -1));
        values.push_back(static_cast<double>(rng() % 100'000) / 100.0);
        // Shifting by 11 leaves 53 random bits, as many as a double holds exactly; ldexp then
        // scales them by a power of two from -100 to 99.
        values.push_back(std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 200) - 100));
    }
    for (double v : values) {
        char text[json_number_room];
        char* end = put_json_number(text, v);
        // The text is the range up to the returned end, so the string is built from both pointers
        // and relies on no terminator.
        ASSERT_EQ(std::string(text, end), Json(v).dump()) << v;
    }
}

TEST(DumpJson, InvalidUtf8IsAnErrorNotACrash) {
    // The tree accepts the bad byte when it is built; the library objects only on dumping, by
    // throwing. dump_json has to turn that into an Error of kind Json.
    OrderedJson j = std::string("\xff");
    auto text = dump_json(j);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind(), Error::Kind::Json);
}

}  // namespace
}  // namespace kestrix
