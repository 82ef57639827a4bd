// The command-line surface of the real binary: help, version, usage errors and their exit statuses.
// None of these paths may read the configuration: the private HOME has no configuration file, so a run
// that tried to load it would report "Error loading config" and exit with 1 instead.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.hpp"

namespace kestrix::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The start of the message for a configuration that cannot be loaded. Its absence shows that a run
// stopped in the parser, its presence that the run got past it.
constexpr const char* config_error = "Error loading config";

// GoogleTest builds a new fixture for each test, so every test has its own empty home. No test
// here may write a configuration into it: the checks on config_error depend on the file being
// absent.
class CliSurface : public ::testing::Test {
protected:
    TempHome home;
};

TEST_F(CliSurface, NoArgumentsPrintsTheWholeHelpOnStandardErrorWithStatus2) {
    RunResult r = home.run({});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // An empty command line is a usage error: the help goes to standard error and the status is 2,
    // where an explicit --help gives standard output and 0.
    EXPECT_THAT(r.err, HasSubstr("Tallowin Trader CLI"));
    EXPECT_THAT(r.err, HasSubstr("Usage: kestrix-cli"));
    // Every program option and subcommand with its help text, subcommands in their fixed order.
    const std::vector<std::string> in_order = {
        "Path to config file",
        "Override broker type (dxtrade or ibkr)",
        "--no-session", "Connect for this command alone, even when a session is running",
        "status", "Connect and show account status",
        "positions", "Connect and show open positions",
        "orders", "Connect and show pending orders",
        "accounts", "Show accounts",
        "probe-history", "Probe trade journal and trade history endpoints (dumps raw JSON)",
        "order-history", "Dump order history for a date range",
        "lookup", "Look up a symbol and show instrument info (including ETB/HTB borrow status)",
        "locate", "Short locate operations",
        "session", "Keep one connection open for the commands that follow",
    };
    // Each search begins where the last match ended, so the texts must appear in the listed order.
    // "positions", for instance, counts only after the description of status, and an earlier
    // mention does not satisfy it.
    std::size_t at = 0;
    for (const auto& text : in_order) {
        std::size_t found = r.err.find(text, at);
        // Has to end the test: adding to npos would wrap around and restart the following searches
        // near the beginning of the text.
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text << "\n" << r.err;
        at = found + text.size();
    }
    EXPECT_THAT(r.err, HasSubstr("-c,--config CONFIG"));
    EXPECT_THAT(r.err, HasSubstr("-b,--broker BROKER"));
    EXPECT_THAT(r.err, Not(HasSubstr(config_error)));
}

TEST_F(CliSurface, LocateAlonePrintsTheLocateHelpOnStandardErrorWithStatus2) {
    RunResult r = home.run({"locate"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("Short locate operations"));
    // Each text is looked for in the whole output, so order is not checked. A short name can also
    // match inside a description, as "request" does in "Show current short locate requests"; the
    // descriptions are the stronger half of the check.
    for (const char* text : {"destinations", "Show available short locate destinations", "list",
                             "Show current short locate requests", "request", "Request a short locate quote",
                             "accept", "Accept a quoted short locate", "decline", "Decline a quoted short locate"})
        EXPECT_THAT(r.err, HasSubstr(text));
    EXPECT_THAT(r.err, Not(HasSubstr(config_error)));
}

TEST_F(CliSurface, SessionAlonePrintsTheSessionHelpOnStandardErrorWithStatus2) {
    RunResult r = home.run({"session"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // The match is case-sensitive, so "stop" is not satisfied by "Stop the running session" and
    // the subcommand's name must appear itself.
    for (const char* text : {"start", "Connect once and serve commands in the background", "status",
                             "Show the running session", "stop", "Stop the running session"})
        EXPECT_THAT(r.err, HasSubstr(text));
    EXPECT_THAT(r.err, Not(HasSubstr(config_error)));
}

TEST_F(CliSurface, HelpAndVersionGoToStandardOutputWithStatus0) {
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    // An option after a subcommand is that subcommand's own, so each help case looks for a text
    // from the help of the command it names. Help also wins over missing arguments: "lookup -h"
    // gives no symbol and ends with 0, while "lookup" alone is a usage error with 2.
    const std::vector<Case> cases = {
        {{"--help"}, "Tallowin Trader CLI"},
        {{"-h"}, "Usage: kestrix-cli"},
        {{"--version"}, "kestrix-cli 0.9.341 (17f9e1d6)\n"},
        {{"-V"}, "kestrix-cli 0.9.341 (17f9e1d6)\n"},
        {{"status", "-h"}, "Connect and show account status"},
        {{"order-history", "--help"}, "Output format: table (default), csv, json"},
        {{"lookup", "-h"}, "Symbol(s) to look up"},
        {{"locate", "request", "--help"}, "Quantity of shares"},
        {{"locate", "accept", "-h"}, "Locate request ID"},
    };
    for (const auto& c : cases) {
        RunResult r = home.run(c.args);
        // The first two words are enough to tell the cases apart in a failure message.
        std::string shown = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(r.status, 0) << shown;
        EXPECT_THAT(r.out, HasSubstr(c.expected)) << shown;
        EXPECT_EQ(r.err, "") << shown;
    }
    // The table above only looks for a substring. This comparison also rules out extra text around
    // the version line.
    EXPECT_EQ(home.run({"--version"}).out, "kestrix-cli 0.9.341 (17f9e1d6)\n");
}

TEST_F(CliSurface, SubcommandHelpShowsValueNamesAndDefaults) {
    // The value name follows the option names, and a default is joined to it, as in OUTPUT=table.
    RunResult history = home.run({"order-history", "--help"});
    for (const char* text : {"-a,--account ACCOUNT", "Account ID (if omitted, uses the default from config)",
                             "-f,--from FROM", "Start date (YYYY-MM-DD). Defaults to today", "-t,--to TO",
                             "End date (YYYY-MM-DD). Defaults to today", "-o,--output OUTPUT=table"})
        EXPECT_THAT(history.out, HasSubstr(text));
    RunResult request = home.run({"locate", "request", "--help"});
    for (const char* text :
         {"SYMBOL", "Symbol to locate", "QUANTITY", "-d,--destination DESTINATION",
          "Destination (use 'locate destinations' to see options). If omitted, uses first available"})
        EXPECT_THAT(request.out, HasSubstr(text));
}

TEST_F(CliSurface, UsageErrorsExitWith2WithoutReadingTheConfiguration) {
    struct Case {
        std::vector<std::string> args;
        std::string message;  // part of the parser's message
    };
    // An empty message matches any text, so "locate bogus" is checked for its status and streams
    // only. The quantities include forms that a lenient conversion would take: a hexadecimal
    // prefix, a leading space and a fraction. The two long ones lie one step outside the signed
    // 64-bit range, whose ends are 9223372036854775807 and -9223372036854775808.
    const std::vector<Case> cases = {
        {{"foo"}, "subcommand"},
        {{"status", "--bogus"}, "--bogus"},
        {{"status", "--config", "x.toml"}, "--config"},  // program options go before the subcommand
        {{"status", "-b", "ibkr"}, "-b"},
        {{"-c"}, "--config"},
        {{"lookup"}, "SYMBOLS"},
        {{"locate", "bogus"}, ""},
        {{"locate", "request"}, "SYMBOL"},
        {{"locate", "request", "XYZ"}, "QUANTITY"},
        {{"locate", "accept"}, "LOCATE_ID"},
        {{"locate", "decline"}, "LOCATE_ID"},
        {{"locate", "request", "XYZ", "10.5"}, "QUANTITY: invalid value '10.5': not a signed 64-bit integer"},
        {{"locate", "request", "XYZ", "ten"}, "invalid value 'ten'"},
        {{"locate", "request", "XYZ", "0x10"}, "invalid value '0x10'"},
        {{"locate", "request", "XYZ", " 12"}, "invalid value ' 12'"},
        {{"locate", "request", "XYZ", ""}, "invalid value ''"},
        {{"locate", "request", "XYZ", "+-5"}, "invalid value '+-5'"},
        {{"locate", "request", "XYZ", "9223372036854775808"}, "invalid value '9223372036854775808'"},
        {{"locate", "request", "XYZ", "-9223372036854775809"}, "invalid value '-9223372036854775809'"},
        {{"order-history", "--output"}, "--output"},
        {{"accounts", "extra"}, "extra"},
        // An argument the parser quotes back holds terminal controls: shown escaped.
        {{"accounts", "\x1b]0;owned\x07"}, "\\x1b]0;owned\\x07"},
        {{"locate", "request", "XYZ", "\x1b[31m5"}, "invalid value '\\x1b[31m5'"},
    };
    for (const auto& c : cases) {
        RunResult r = home.run(c.args);
        std::string shown;
        // The brackets keep empty arguments and leading spaces visible, as in
        // [locate][request][XYZ][ 12].
        for (const auto& a : c.args) shown += "[" + a + "]";
        // Status 2 separates a usage error from a failed configuration load, which ends with 1.
        EXPECT_EQ(r.status, 2) << shown << "\n" << r.err;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_THAT(r.err, HasSubstr(c.message)) << shown;
        EXPECT_THAT(r.err, Not(HasSubstr(config_error))) << shown;
        // Checked for every case, not just the two with control characters: no raw escape or bell
        // byte may reach the terminal through an error message.
        EXPECT_EQ(r.err.find_first_of("\x1b\x07"), std::string::npos) << shown;
    }
}

// Quantities the parser accepts go on to the configuration load (here: missing, so status 1); the
// command itself decides about zero and negative values.
TEST_F(CliSurface, SignedDecimalQuantitiesPassTheParser) {
    // The last two values are the exact ends of the signed 64-bit range; the usage-error test
    // refuses the next value beyond each. A sign and leading zeros are accepted too.
    for (const char* q : {"0", "-5", "+7", "010", "9223372036854775807", "-9223372036854775808"}) {
        RunResult r = home.run({"locate", "request", "XYZ", q});
        // Status 1 together with the configuration message proves that the parser let the quantity
        // through, since a refusal would have ended with 2.
        EXPECT_EQ(r.status, 1) << q << "\n" << r.err;
        EXPECT_THAT(r.err, HasSubstr(config_error)) << q;
    }
}

}  // namespace
}  // namespace kestrix::e2e
