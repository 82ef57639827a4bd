// lookup, locate and order-history of the real binary against the simulated DXtrade platform, with the
// credentials in a real (private) keyring. Runs inside tests/with-keyring.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/dxtrade_e2e.hpp"

namespace kestrix::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each test starts with a simulator on the fixture's scenario and a configuration file that still
// holds the credentials. A derived fixture only has to override scenario().
class DxRequests : public DxTradeE2e {
protected:
    virtual const char* scenario() const { return "sim/dxtrade/scenarios/test_requests.json"; }

    // Runs after the object is fully built, which is why scenario() can be overridden: from a
    // constructor the call would reach this class's version. The base SetUp has to be called by
    // hand because this one replaces it.
    void SetUp() override {
        DxTradeE2e::SetUp();
        start_sim_on_file(scenario());
        write_config("[account]\nid = \"D1001\"\n", kDemoCredentialLines);
    }
};

// The first run moves the credentials from the file into this process's fresh keyring (through the
// DXtrade connector module, which the program reaches the store by) and rewrites the file without them.
TEST_F(DxRequests, CredentialsInTheFileMoveToTheKeyringAndOutOfTheFile) {
    auto r = run({"accounts"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string after = testsupport::read_file(config_);
    EXPECT_THAT(after, HasSubstr("base_url = "));
    EXPECT_THAT(after, Not(HasSubstr("username")));
    EXPECT_THAT(after, Not(HasSubstr("demo-password")));
    for (const auto& [entry, secret] : {std::pair{"username", "demo"}, std::pair{"password", "demo-password"}}) {
        const std::string cmd = std::string("secret-tool lookup service kestrix username ") + entry;
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
        ASSERT_NE(pipe, nullptr);
        // fread reports how many bytes came and the buffer shrinks to that, 4 for "demo", so the
        // comparison is exact. A missing entry gives no bytes and fails it.
        std::string stored(256, '\0');
        stored.resize(std::fread(stored.data(), 1, stored.size(), pipe.get()));
        EXPECT_EQ(stored, secret) << entry;
    }
}

TEST_F(DxRequests, LookupShowsBorrowStatusAndGoesOnAfterFailures) {
    // The symbols are typed in lower case and reported in upper case. Three of the eight go wrong
    // in different ways, yet the exit status is 0 and the later symbols are still shown.
    auto r = run({"lookup", "aapl", "gme", "odd", "noflag", "nothing", "badshape", "ghost", "lower"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Compared whole, because the blank lines matter: one goes out before every symbol but the
    // first, so NOTHING and BADSHAPE leave only theirs, making three in a row before GHOST. A line
    // can be absent, as ODD's price increment is, while NOFLAG's borrow status shows as --.
    EXPECT_EQ(r.out,
              "=== AAPL ===\nDescription: Apple Inc. Common Stock\nType:        STOCK\nExchange:    NASDAQ\n"
              "Borrow:      ETB (Easy to Borrow)\nQty Incr:    1\nPrice Incr:  0.01\nMultiplier:  1\nMarket Open: Yes\n"
              "\n"
              "=== GME ===\nDescription: GameStop Corp.\nType:        STOCK\nExchange:    NYSE\n"
              "Borrow:      HTB (Hard to Borrow)\nQty Incr:    1\nPrice Incr:  0.0001\nMultiplier:  100\nMarket Open: No\n"
              "\n"
              "=== ODD ===\nDescription: Odd Borrow Flag Inc.\nType:        STOCK\nExchange:    NYSE\n"
              "Borrow:      Yes (raw)\nQty Incr:    0.5\n"
              "\n"
              "=== NOFLAG ===\nDescription: No Borrow Flag Inc.\nType:        ETF\n"
              "Borrow:      --\n"
              "\n"   // nothing
              "\n"   // badshape
              "\n"
              "=== GHOST ===\nDescription: Found by search, unknown to details\n"
              "\n"
              "=== LOWER ===\nDescription: Lower Key Inc.\nType:        STOCK\nBorrow:      HTB (Hard to Borrow)\n");
    EXPECT_THAT(r.err, HasSubstr("No results for 'NOTHING'\n"));
    EXPECT_THAT(r.err, HasSubstr("Symbol search failed for 'BADSHAPE': IO error: Failed to read JSON: field `root`: "));
    // GHOST fails at the second step, after the search, which is why standard output still has its
    // heading and the description the search gave.
    EXPECT_THAT(r.err, HasSubstr("Instrument info failed for 'GHOST': HTTP error: HTTP 404 from "));
}

TEST_F(DxRequests, LocateFlowFromDestinationsToAcceptAndDecline) {
    auto dest = run({"locate", "destinations"});
    ASSERT_EQ(dest.status, 0) << dest.err;
    EXPECT_EQ(dest.out, "=== Short Locate Destinations ===\n  LOCATEA\n  LOCATEB\n");

    auto list = run({"locate", "list"});
    ASSERT_EQ(list.status, 0) << list.err;
    // The total is the 400 shares available times 0.0850, 34.00, and not the 500 requested.
    EXPECT_THAT(list.out, HasSubstr("123456789012 GME           500     Quoted          400       0.0850      34.00\n"));
    EXPECT_THAT(list.out, HasSubstr("7001         AMC           100    Pending           --           --         --\n"));

    // A quote: the result block with the hints.
    auto quoted = run({"locate", "request", "spy", "200"});
    ASSERT_EQ(quoted.status, 0) << quoted.err;
    EXPECT_THAT(quoted.err, HasSubstr("Using destination: LOCATEA\nRequesting short locate: SPY x 200 shares via LOCATEA...\n"));
    EXPECT_THAT(quoted.err, HasSubstr("Waiting for quote (up to 30s)...\n"));
    std::smatch id;
    // The id is not known beforehand, so it is read from the output; the accept step needs it,
    // hence the ASSERT. The match refers into quoted.out, which must stay unchanged as long as id
    // is used.
    ASSERT_TRUE(std::regex_search(quoted.out, id, std::regex("ID:          ([0-9]+)\n"))) << quoted.out;
    // 200 shares at 0.0125 make the 2.50. The tail from "Expires:" on is taken from the output
    // itself, so the equality proves only what comes before it.
    EXPECT_EQ(quoted.out, "=== Short Locate Result ===\nID:          " + id[1].str() +
                              "\nSymbol:      SPY\nRequested:   200 shares\nStatus:      Quoted\n"
                              "Available:   200 shares\nRate/Share:  $0.0125\nTotal Cost:  $2.50\n" +
                              quoted.out.substr(quoted.out.find("Expires:")));
    EXPECT_THAT(quoted.out, HasSubstr("\n\nTo accept:  kestrix-cli locate accept " + id[1].str() +
                                      "\nTo decline: kestrix-cli locate decline " + id[1].str() + "\n"));

    // No quote: the block ends after the status.
    auto pending = run({"locate", "request", "AMC", "50", "-d", "LOCATEB"});
    ASSERT_EQ(pending.status, 0) << pending.err;
    EXPECT_THAT(pending.err, HasSubstr("Requesting short locate: AMC x 50 shares via LOCATEB...\n"));
    // regex_match has to cover the whole output, so an extra price line or hint after the status
    // would fail.
    EXPECT_TRUE(std::regex_match(pending.out, std::regex("=== Short Locate Result ===\nID:          [0-9]+\nSymbol:      AMC\n"
                                                         "Requested:   50 shares\nStatus:      Pending\n")))
        << pending.out;

    // Refused by the broker on the HTTP answer.
    auto refused = run({"locate", "request", "nope", "5"});
    // A refusal in the HTTP answer fails the command, unlike the rejection on the stream in the
    // next test, which still prints a result.
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("Request failed: HTTP error: REJECTED: Short locate for NOPE rejected by broker "
                                       "(Symbol not shortable)\n"));
    EXPECT_EQ(refused.out, "");

    auto accepted = run({"locate", "accept", id[1].str()});
    EXPECT_EQ(accepted.status, 0) << accepted.err;
    EXPECT_EQ(accepted.out, "Locate " + id[1].str() + " accepted.\n");

    // Fifteen digits do not fit in 32 bits (at most 4294967295), so this shows that large ids pass
    // through unchanged.
    auto declined = run({"locate", "decline", "123456789012345"});
    EXPECT_EQ(declined.status, 0) << declined.err;
    EXPECT_EQ(declined.out, "Locate 123456789012345 declined.\n");

    // 7001 is the AMC locate listed as Pending above: it has no quote, so there is no offer to
    // decline.
    auto not_open = run({"locate", "decline", "7001"});
    EXPECT_EQ(not_open.status, 1);
    EXPECT_THAT(not_open.err, HasSubstr("Failed to decline locate 7001: HTTP error: REJECTED: Short locate decline (7001) "
                                        "rejected by broker (Short locate order 7001 has no open offer)\n"));
}

TEST_F(DxRequests, LocateRejectedOnTheStreamAndRefusedQuantity) {
    // A rejection that arrives on the stream counts as an outcome and not an error: exit status 0
    // and a result block with status Failed.
    auto rejected = run({"locate", "request", "bynd", "10"});
    ASSERT_EQ(rejected.status, 0) << rejected.err;
    EXPECT_TRUE(std::regex_match(rejected.out, std::regex("=== Short Locate Result ===\nID:          [0-9]+\nSymbol:      BYND\n"
                                                          "Requested:   10 shares\nStatus:      Failed\n")))
        << rejected.out;

    auto zero = run({"locate", "request", "gme", "0"});
    EXPECT_EQ(zero.status, 1);
    EXPECT_THAT(zero.err, HasSubstr("Quantity must be a positive number.\n"));
}

// Quantities have one decimal and prices four. A missing value leaves its field empty and keeps
// its commas, so every row has eleven columns: MID has four empty fields between 5.0 and 90003.
const char* const kCsv =
    "time,symbol,side,type,status,qty,limit_price,fill_price,filled_qty,tif,order_chain_id\n"
    "2024-03-08T05:00:00.123Z,FIRST,BUY,LIMIT,COMPLETED,100.0,182.2500,182.1000,100.0,DAY,90002\n"
    "2024-03-09T15:00:00.000Z,MID,BUY,STOP_MARKET,CANCELED,5.0,,,,,90003\n"
    "2024-03-11T14:00:00.000Z,AFTER,SELL,LIMIT,COMPLETED,3.0,12.5000,12.5100,3.0,GTC,90004\n"
    "2024-03-13T03:59:59.000Z,LAST,BUY,MARKET,COMPLETED,7.0,,,,,90005\n";

// The days are Eastern time. 8 March starts at 05:00 UTC (UTC-5), but clocks go forward on 10
// March, so 12 March ends at 03:59:59.999 UTC on the 13th (UTC-4). A fixed offset would get one of
// the two ends wrong by an hour.
TEST_F(DxRequests, OrderHistoryAcrossTheSpringChangeAsCsv) {
    auto r = run({"order-history", "--from", "2024-03-08", "--to", "2024-03-12", "-o", "csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Requesting order history: 2024-03-08 05:00:00 UTC to 2024-03-13 03:59:59.999 UTC (ET)\n"
                                 "4 orders found.\n"));
    EXPECT_EQ(r.out, kCsv);
}

TEST_F(DxRequests, OrderHistoryAsTableAndJson) {
    auto table = run({"order-history", "-f", "2024-03-08", "-t", "2024-03-12", "-o", "table", "-a", "D1001"});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_THAT(table.err, HasSubstr("Switched to account D1001\n"));
    // The table shortens what the CSV gives in full: times without fraction or zone, prices with
    // two decimals (182.25 for 182.2500). STOP_MARKET is wider than its column and pushes the rest
    // of its row to the right; it is not cut.
    EXPECT_EQ(table.out,
              "Time                 Symbol     Side     Type      Qty      Limit       Fill   Filled     Status\n" +
                  std::string(96, '-') + "\n" +
                  "2024-03-08T05:00:00  FIRST       BUY    LIMIT    100.0     182.25     182.10    100.0  COMPLETED\n"
                  "2024-03-09T15:00:00  MID         BUY STOP_MARKET      5.0         --         --       --   CANCELED\n"
                  "2024-03-11T14:00:00  AFTER      SELL    LIMIT      3.0      12.50      12.51      3.0  COMPLETED\n"
                  "2024-03-13T03:59:59  LAST        BUY   MARKET      7.0         --         --       --  COMPLETED\n");

    auto json = run({"order-history", "--from", "2024-03-08", "--to", "2024-03-12", "--output", "json"});
    ASSERT_EQ(json.status, 0) << json.err;
    auto parsed = nlohmann::json::parse(json.out);
    ASSERT_EQ(parsed.size(), 4u);
    EXPECT_EQ(parsed[0]["instrument"], "FIRST");
    EXPECT_EQ(parsed[3]["orderChainId"], "90005");
    EXPECT_EQ(parsed[0].dump(2).substr(0, 4), "{\n  ");
    // The parsed copy says nothing of the layout, so the raw text is checked for the two-space
    // indent and the final newline.
    EXPECT_TRUE(json.out.starts_with("[\n  {\n    \"")) << json.out.substr(0, 40);
    EXPECT_TRUE(json.out.ends_with("\n  }\n]\n"));
}

TEST_F(DxRequests, OrderHistoryEmptyRangeAndUnusableDates) {
    // A range without orders is an answer, not a failure: the exit status is 0, and the notice
    // goes to standard error, apart from the exported data.
    auto empty = run({"order-history", "--from", "2020-01-01", "--to", "2020-01-02"});
    ASSERT_EQ(empty.status, 0) << empty.err;
    EXPECT_THAT(empty.err, HasSubstr("No orders found for the specified date range.\n"));
    EXPECT_EQ(empty.out, "");

    // 2024 is a leap year, so February has 29 days: the text has the right form and only the day
    // is out of range. The next date fails on a character that is no digit.
    auto from = run({"order-history", "--from", "2024-02-30"});
    EXPECT_EQ(from.status, 1);
    EXPECT_THAT(from.err, HasSubstr("Invalid date '2024-02-30': input is out of range (expected YYYY-MM-DD)\n"));
    auto to = run({"order-history", "--to", "2024-3-x"});
    EXPECT_EQ(to.status, 1);
    EXPECT_THAT(to.err, HasSubstr("Invalid date '2024-3-x': input contains invalid characters\n"));
    EXPECT_EQ(from.out + to.out, "");
}

// A platform whose texts carry terminal controls: a title change (OSC ... BEL), a colour change (CSI 31 m)
// and the one-character CSI U+009B in an account code, an account id, the currency, an asset type, a symbol
// and an order's status; arguments echoed back carry them too. Every report and message shows them escaped,
// the columns laid out on the escaped text.
class DxHostileReports : public DxRequests {
protected:
    const char* scenario() const override { return "sim/dxtrade/scenarios/test_hostile_reports.json"; }
};

TEST_F(DxHostileReports, BrokerTextsAndEchoedArgumentsReachTheTerminalEscaped) {
    // Finds control bytes other than newline, DEL, and U+009B as its UTF-8 pair C2 9B. The cast
    // matters where char is signed: the byte C2 would be -62 there, below 0x20, and ordinary UTF-8
    // text would count as control characters. 9B is looked for only in the pair because it also
    // occurs inside other characters.
    auto raw_control = [](const std::string& text) {
        return std::any_of(text.begin(), text.end(), [](char c) {
                   return (static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == '\x7f';
               }) ||
               text.find("\xc2\x9b") != std::string::npos;
    };
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // a part of standard output
        std::string err;  // a part of standard error
    };
    // The doubled backslashes stand for visible text: an escape byte must come out as the four
    // characters \x1b. In the last row the argument is put in upper case before it is escaped,
    // giving \x1b[31MX; the other way round it would begin with \X1B.
    const Case cases[] = {
        {{"status"}, 0, "Account:  D1001 (DEMO\\x1b]0;owned\\x07)\nType:     Paper\nCurrency: USD\\x1b[31m\n", ""},
        {{"positions"}, 0, "----\n\\x1b[31mAAPL     10.0      1800.00       180.00\n", ""},
        {{"orders"}, 0, "----\n\\x1b[31mNVDA    BUY    LIMIT     30.0     115.50 WORKING\\x1b]0;owned\\x07\n", ""},
        {{"accounts"}, 0,
         "=== Accounts ===\n  D1001 (DEMO\\x1b]0;owned\\x07) - Paper STOCK\\x1b[31m *\n"
         "  D2002\\x1b[31m (\\u009b2J) - Paper \n",
         ""},
        {{"order-history", "--from", "\x1b]0;owned\x07"}, 1, "",
         "Invalid date '\\x1b]0;owned\\x07': input contains invalid characters (expected YYYY-MM-DD)\n"},
        {{"lookup", "\x1b[31mx"}, 0, "", "No results for '\\x1b[31MX'\n"},
    };
    for (const Case& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << r.err;
        EXPECT_THAT(r.out, HasSubstr(c.out)) << c.args[0];
        EXPECT_THAT(r.err, HasSubstr(c.err)) << c.args[0];
        // The expected parts cover known places; these two checks sweep the whole of both streams
        // for a control character that got through anywhere else.
        EXPECT_FALSE(raw_control(r.out)) << c.args[0] << ": " << r.out;
        EXPECT_FALSE(raw_control(r.err)) << c.args[0] << ": " << r.err;
    }
}

// An account with a year of generated orders (sim/dxtrade/generated.py gives each record's values), sent
// as one ORDERS message of about 19 MB, more than a 16 MiB message limit would take; the platform closes
// the stream once the history is out, so the command ends without waiting out its whole collection time.
class DxYearHistory : public DxRequests {
protected:
    const char* scenario() const override { return "sim/dxtrade/scenarios/test_year_history.json"; }
};

TEST_F(DxYearHistory, ThirtyThousandOrdersInOneMessageExportAsCsv) {
    auto r = run({"order-history", "--from", "2024-01-01", "--to", "2024-12-31", "-o", "csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("30000 orders found.\n"));
    EXPECT_THAT(r.err, Not(HasSubstr("incomplete")));
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // The header plus 30000 orders. This is an ASSERT because the indexes below, up to 30000,
    // would otherwise read past the end.
    ASSERT_EQ(lines.size(), 30001u);
    EXPECT_EQ(lines[0], "time,symbol,side,type,status,qty,limit_price,fill_price,filled_qty,tif,order_chain_id");
    // Orders 0, 2 (a sale), 14999 and 29999 of the generated history, oldest first.
    EXPECT_EQ(lines[1], "2024-01-02T14:30:01Z,AAPL,BUY,LIMIT,COMPLETED,10.0,2.0000,2.0000,10.0,DAY,80000000");
    // With the header at 0, order n is line n + 1. Orders lie 15 minutes apart, so order 2 comes
    // 30 minutes after 14:30:01. A sale has a negative qty, while its filled_qty stays positive.
    EXPECT_EQ(lines[3], "2024-01-02T15:00:01Z,NVDA,SELL,LIMIT,REJECTED,-30.0,160.3800,160.3800,30.0,DAY,80000002");
    EXPECT_EQ(lines[15000], "2024-06-06T20:15:01Z,QQQ,SELL,MARKET,WORKING,-500.0,616.8100,616.8100,500.0,DAY,80014999");
    // 29999 steps of 15 minutes are 312 days, 11 hours and 45 minutes, which from 2 January
    // 14:30:01 reaches 10 November 02:15:01.
    EXPECT_EQ(lines[30000], "2024-11-10T02:15:01Z,QQQ,SELL,MARKET,WORKING,-500.0,412.8100,412.8100,500.0,DAY,80029999");
}

}  // namespace
}  // namespace kestrix::e2e
