// lookup: upper-casing, the block per symbol, failures per symbol, and the borrow line rules.
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "tests/unit/cli_requests/scripted.hpp"

namespace kestrix::cli::testing {
namespace {

using ordered = nlohmann::ordered_json;

// Runs cmd_lookup against a scripted broker handle and pins its text output, its JSON output, its
// error lines and the order of its requests. A test first fills the handle's suggestions and
// instruments, keyed by the upper-cased symbol, then runs the command and compares the Harness's
// out and err streams. A symbol without a suggestions entry counts as not found. One with
// suggestions but no instruments entry makes the details request fail with the HTTP 404 seen in
// the expected errors.
Instrument with_fields(std::map<std::string, std::string> fields) {
    Instrument i;
    i.additionalFields = std::move(fields);
    return i;
}

// The failing symbols sit between the good ones, so a lookup that stopped at the first failure
// would lose the later blocks.
TEST(Lookup, PrintsOneBlockPerSymbolAndGoesOnAfterFailures) {
    Harness h;
    // Two matches are returned but just the first is used: nothing of AAPLW may reach the output.
    // The 0.01 here is not printed in the text form either; the price increment shown comes from
    // the instrument.
    h.handle->suggestions["AAPL"] = std::vector<SymbolSuggest>{
        {"5001", "AAPL", "Apple Inc.", "STOCK", "NASDAQ", 0.01}, {"9", "AAPLW", "other", "STOCK", "X", {}}};
    Instrument aapl = with_fields({{"EASY_TO_BORROW", "true"}});
    aapl.quantityIncrement = 1.0;
    aapl.priceIncrement = 0.0001;
    aapl.multiplier = 100.0;
    // A value of false still prints its line, as "No". An unset one prints no line, as NONAME's
    // block shows.
    aapl.open = false;
    h.handle->instruments["AAPL"] = aapl;
    h.handle->suggestions["BAD"] = fail(Error::http("HTTP 500 from x: down"));
    h.handle->suggestions["NONAME"] = std::vector<SymbolSuggest>(1);  // no name, no details either
    // The details request succeeds with an empty instrument, so the Borrow line appears as "--".
    // GHOST, whose request fails, gets no Borrow line at all.
    h.handle->instruments["NONAME"] = Instrument{};

    LookupArgs args{{"bad", "aapl", "none", "noname", "ghost"}};
    h.handle->suggestions["GHOST"] = std::vector<SymbolSuggest>{{"1", "GHOST", {}, "STOCK", {}, {}}};

    // The result is 0 although three of the five symbols report a failure.
    EXPECT_EQ(cmd_lookup(h.session, args, h.io(), h.timings), 0);
    // A blank line goes out before each symbol but the first, whether or not that symbol prints a
    // block. BAD comes first and prints nothing, so the output opens with AAPL's blank line; NONE
    // adds one of its own, which leaves two before NONAME.
    EXPECT_EQ(h.out.str(),
              "\n"
              "=== AAPL ===\n"
              "Description: Apple Inc.\n"
              "Type:        STOCK\n"
              "Exchange:    NASDAQ\n"
              "Borrow:      ETB (Easy to Borrow)\n"
              "Qty Incr:    1\n"
              "Price Incr:  0.0001\n"
              "Multiplier:  100\n"
              "Market Open: No\n"
              "\n"
              "\n"
              "=== NONAME ===\n"
              "Borrow:      --\n"
              "\n"
              "=== GHOST ===\n"
              "Type:        STOCK\n");
    // Errors name the upper-cased symbol. GHOST is in both streams: its search data is printed
    // even though its details failed.
    EXPECT_EQ(h.err.str(),
              "Symbol search failed for 'BAD': HTTP error: HTTP 500 from x: down\n"
              "No results for 'NONE'\n"
              "Instrument info failed for 'GHOST': HTTP error: HTTP 404 from test: unknown\n");
    // Requests run one symbol at a time, in argument order. A failed or empty search is not
    // followed by an info request, hence none for BAD and NONE.
    EXPECT_EQ(h.handle->calls, (std::vector<std::string>{"search BAD", "search AAPL", "info AAPL", "search NONE",
                                                          "search NONAME", "info NONAME", "search GHOST", "info GHOST"}));
}

TEST(Lookup, BorrowLineTakesTheFirstKnownKeyAndOnlyTheListedSpellings) {
    // The keys rank EASY_TO_BORROW, easyToBorrow, easy_to_borrow. Just "true", "1" and "Y" mean
    // ETB, and "false", "0" and "N" mean HTB, with case significant. Another value is shown as it
    // stands with "(raw)", so a present but empty value prints nothing before that mark, while a
    // missing key prints "--".
    struct Case { std::optional<std::map<std::string, std::string>> fields; const char* line; } cases[] = {
        {std::nullopt, "Borrow:      --\n"},
        {std::map<std::string, std::string>{{"OTHER", "true"}}, "Borrow:      --\n"},
        {std::map<std::string, std::string>{{"EASY_TO_BORROW", "1"}}, "Borrow:      ETB (Easy to Borrow)\n"},
        {std::map<std::string, std::string>{{"EASY_TO_BORROW", "Y"}}, "Borrow:      ETB (Easy to Borrow)\n"},
        {std::map<std::string, std::string>{{"easyToBorrow", "false"}}, "Borrow:      HTB (Hard to Borrow)\n"},
        {std::map<std::string, std::string>{{"easy_to_borrow", "0"}}, "Borrow:      HTB (Hard to Borrow)\n"},
        {std::map<std::string, std::string>{{"easy_to_borrow", "N"}}, "Borrow:      HTB (Hard to Borrow)\n"},
        {std::map<std::string, std::string>{{"EASY_TO_BORROW", "Yes"}}, "Borrow:      Yes (raw)\n"},
        {std::map<std::string, std::string>{{"EASY_TO_BORROW", "TRUE"}}, "Borrow:      TRUE (raw)\n"},
        {std::map<std::string, std::string>{{"EASY_TO_BORROW", ""}}, "Borrow:       (raw)\n"},
        {std::map<std::string, std::string>{{"easyToBorrow", "false"}, {"EASY_TO_BORROW", "true"}},
         "Borrow:      ETB (Easy to Borrow)\n"},
        {std::map<std::string, std::string>{{"easy_to_borrow", "true"}, {"easyToBorrow", "N"}},
         "Borrow:      HTB (Hard to Borrow)\n"},
    };
    for (const auto& c : cases) {
        // A new Harness for each case keeps the output of earlier cases out of the comparison.
        Harness h;
        // The match carries a name and nothing else, so the block is just the heading and the
        // Borrow line.
        h.handle->suggestions["X"] = std::vector<SymbolSuggest>{{{}, std::string("X"), {}, {}, {}, {}}};
        Instrument i;
        i.additionalFields = c.fields;
        h.handle->instruments["X"] = i;
        cmd_lookup(h.session, LookupArgs{{"x"}}, h.io(), h.timings);
        EXPECT_EQ(h.out.str(), std::string("=== X ===\n") + c.line);
    }
}

// Unlike the text form, JSON output skips failed symbols without a trace on standard output, so a
// reader cannot pair elements with arguments by position and must use "symbol".
TEST(LookupJson, OneElementPerSymbolFoundWithTheBorrowWordAndTheInstrument) {
    Harness h;
    h.handle->suggestions["AAPL"] = std::vector<SymbolSuggest>{
        {"5001", "AAPL", "Apple Inc.", "STOCK", "NASDAQ", 0.01}, {"9", "AAPLW", "other", "STOCK", "X", {}}};
    Instrument aapl;
    aapl.additionalFields = std::map<std::string, std::string>{{"EASY_TO_BORROW", "true"}};
    aapl.quantityIncrement = 1.0;
    aapl.multiplier = std::numeric_limits<double>::quiet_NaN();  // not a number: left out
    aapl.open = false;
    aapl.precision = 2;
    h.handle->instruments["AAPL"] = aapl;
    h.handle->suggestions["BAD"] = fail(Error::http("HTTP 500 from x: down"));
    h.handle->suggestions["GHOST"] = std::vector<SymbolSuggest>{{{}, "GHOST", {}, "STOCK", {}, {}}};  // no details
    // The match still counts as found. The details are requested under the symbol itself, and the
    // element has no "name".
    h.handle->suggestions["HTB"] = std::vector<SymbolSuggest>{SymbolSuggest{}};  // a result without any field
    Instrument htb;
    htb.additionalFields = std::map<std::string, std::string>{{"easy_to_borrow", "N"}};
    h.handle->instruments["HTB"] = htb;
    h.handle->suggestions["ODD"] = std::vector<SymbolSuggest>{{{}, "ODD", {}, {}, {}, {}}};
    Instrument odd;
    // An unlisted spelling goes into "borrow" unchanged, without the "(raw)" mark of the text
    // form.
    odd.additionalFields = std::map<std::string, std::string>{{"easyToBorrow", "maybe"}};
    h.handle->instruments["ODD"] = odd;

    // The second member, true, selects JSON output.
    LookupArgs args{{"bad", "aapl", "none", "ghost", "htb", "odd"}, true};
    EXPECT_EQ(cmd_lookup(h.session, args, h.io(), h.timings), 0);
    // ordered_json keeps insertion order and compares it, so this checks the order of keys as well
    // as their values. Unset members are left out rather than written as null, and GHOST has
    // neither "borrow" nor "instrument" because its details failed.
    EXPECT_EQ(json_document(h.out),
              ordered::array({
                  ordered{{"symbol", "AAPL"},
                          {"id", "5001"},
                          {"name", "AAPL"},
                          {"description", "Apple Inc."},
                          {"type", "STOCK"},
                          {"exchange", "NASDAQ"},
                          {"tickSize", 0.01},
                          {"borrow", "ETB"},
                          {"instrument",
                           {{"precision", 2},
                            {"quantityIncrement", 1.0},
                            {"open", false},
                            {"additionalFields", {{"EASY_TO_BORROW", "true"}}}}}},
                  ordered{{"symbol", "GHOST"}, {"name", "GHOST"}, {"type", "STOCK"}},
                  ordered{{"symbol", "HTB"},
                          {"borrow", "HTB"},
                          {"instrument", {{"additionalFields", {{"easy_to_borrow", "N"}}}}}},
                  ordered{{"symbol", "ODD"},
                          {"name", "ODD"},
                          {"borrow", "maybe"},
                          {"instrument", {{"additionalFields", {{"easyToBorrow", "maybe"}}}}}},
              }));
    // The same failures as the text form, on standard error only.
    EXPECT_EQ(h.err.str(),
              "Symbol search failed for 'BAD': HTTP error: HTTP 500 from x: down\n"
              "No results for 'NONE'\n"
              "Instrument info failed for 'GHOST': HTTP error: HTTP 404 from test: unknown\n");

    // With nothing found the output is still a valid document, an empty array, and the result is
    // still 0.
    Harness none;
    EXPECT_EQ(cmd_lookup(none.session, LookupArgs{{"zzz"}, true}, none.io(), none.timings), 0);
    EXPECT_EQ(none.out.str(), "[]\n");
}

}  // namespace
}  // namespace kestrix::cli::testing
