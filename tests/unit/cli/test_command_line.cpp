// What the parser makes of a command line (the exit statuses and texts of the real binary are checked by
// the end-to-end tests).
#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "cli/command_line.hpp"

namespace kestrix::cli {
namespace {

// What one parse left behind: the parsed command line, or the exit status when the parser ended
// the run, with the text it wrote to each stream.
struct Parsed {
    std::expected<Cli, int> cli;
    std::string out;
    std::string err;
};

Parsed parse(std::vector<std::string> args) {
    // parse_command_line expects the program name at argv[0], as main gets it, so tests list only
    // the words after it.
    args.insert(args.begin(), "kestrix-cli");
    std::vector<const char*> argv;
    // The pointers lead into args, so they are taken only after the program name has been
    // inserted; an insertion later could move the strings. The array has no closing null, and the
    // count passed below marks its end.
    for (const auto& a : args) argv.push_back(a.c_str());
    std::ostringstream out, err;
    auto cli = parse_command_line(static_cast<int>(argv.size()), argv.data(), {out, err});
    return {std::move(cli), out.str(), err.str()};
}

TEST(CliCommandLine, ProgramOptionsAndSubcommands) {
    // Covers a long option joined by '=' and a short one with its value as a separate word; the
    // case below joins the value directly to -c.
    Parsed p = parse({"--config=/tmp/x.toml", "-b", "ibkr", "status"});
    ASSERT_TRUE(p.cli.has_value()) << p.err;
    EXPECT_EQ(p.cli->config, "/tmp/x.toml");
    EXPECT_EQ(p.cli->broker, "ibkr");
    EXPECT_TRUE(std::holds_alternative<StatusArgs>(p.cli->command));

    p = parse({"-c~/k.toml", "accounts"});  // taken literally
    ASSERT_TRUE(p.cli.has_value());
    EXPECT_EQ(p.cli->config, "~/k.toml");
    EXPECT_FALSE(p.cli->broker.has_value());
    EXPECT_TRUE(std::holds_alternative<AccountsArgs>(p.cli->command));

    // The numbers are positions in the Command variant, so reordering its alternatives breaks this
    // check even when parsing still works.
    for (auto [name, index] : {std::pair{"status", 0}, {"positions", 1}, {"orders", 2}, {"accounts", 3},
                               {"probe-history", 4}}) {
        Parsed q = parse({name});
        ASSERT_TRUE(q.cli.has_value()) << name;
        EXPECT_EQ(q.cli->command.index(), static_cast<std::size_t>(index)) << name;
    }
}

TEST(CliCommandLine, OrderHistoryOptionsAndDefault) {
    Parsed p = parse({"order-history"});
    ASSERT_TRUE(p.cli.has_value());
    auto h = std::get<OrderHistoryArgs>(p.cli->command);
    // Options that were not given stay unset, so the command can tell them from an empty value;
    // only output has a default.
    EXPECT_FALSE(h.account || h.from || h.to);
    EXPECT_EQ(h.output, "table");

    // Neither "2024-02-30" nor "x" is a date and "CSV" is in capitals, yet the parse succeeds: all
    // three are passed on as typed.
    p = parse({"order-history", "-a", "ACC", "--from", "2024-02-30", "-t", "x", "-o", "CSV"});
    ASSERT_TRUE(p.cli.has_value());
    h = std::get<OrderHistoryArgs>(p.cli->command);
    EXPECT_EQ(h.account, "ACC");
    EXPECT_EQ(h.from, "2024-02-30");  // dates are the command's business
    EXPECT_EQ(h.to, "x");
    EXPECT_EQ(h.output, "CSV");
}

TEST(CliCommandLine, LookupTakesOneOrMoreSymbolsAsTyped) {
    Parsed p = parse({"lookup", "aapl", "Spy"});
    ASSERT_TRUE(p.cli.has_value());
    EXPECT_EQ(std::get<LookupArgs>(p.cli->command).symbols, (std::vector<std::string>{"aapl", "Spy"}));
}

TEST(CliCommandLine, LocateActions) {
    // "-5" has to be read as the quantity although it starts with a dash like an option. Its sign
    // is kept here, not rejected.
    Parsed p = parse({"locate", "request", "xyz", "-5", "-d", "DEST"});
    ASSERT_TRUE(p.cli.has_value()) << p.err;
    auto r = std::get<LocateRequestArgs>(std::get<LocateArgs>(p.cli->command).action);
    EXPECT_EQ(r.symbol, "xyz");
    EXPECT_EQ(r.quantity, -5);
    EXPECT_EQ(r.destination, "DEST");

    p = parse({"locate", "request", "XYZ", "100"});
    ASSERT_TRUE(p.cli.has_value());
    // Reassigned from the new parse, so the empty destination below is not left over from the
    // first request.
    r = std::get<LocateRequestArgs>(std::get<LocateArgs>(p.cli->command).action);
    EXPECT_EQ(r.quantity, 100);
    EXPECT_FALSE(r.destination.has_value());

    // The remaining actions sit two variants deep: the command holds LocateArgs, whose action
    // holds the struct for the word after "locate".
    p = parse({"locate", "accept", "L-1"});
    ASSERT_TRUE(p.cli.has_value());
    EXPECT_EQ(std::get<LocateAcceptArgs>(std::get<LocateArgs>(p.cli->command).action).locate_id, "L-1");
    p = parse({"locate", "decline", "L-2"});
    ASSERT_TRUE(p.cli.has_value());
    EXPECT_EQ(std::get<LocateDeclineArgs>(std::get<LocateArgs>(p.cli->command).action).locate_id, "L-2");
    p = parse({"locate", "destinations"});
    ASSERT_TRUE(p.cli.has_value());
    EXPECT_TRUE(std::holds_alternative<LocateDestinationsArgs>(std::get<LocateArgs>(p.cli->command).action));
    p = parse({"locate", "list"});
    ASSERT_TRUE(p.cli.has_value());
    EXPECT_TRUE(std::holds_alternative<LocateListArgs>(std::get<LocateArgs>(p.cli->command).action));
}

// The --json flag of each report (and --ids of orders), read from the parsed arguments: off unless given.
bool json_flag(const Command& command) {
    return std::visit(
        [](const auto& args) {
            using A = std::decay_t<decltype(args)>;
            // LocateArgs is taken first because its flag belongs to the chosen action, which needs
            // a second visit. The other commands are asked directly for a json member.
            if constexpr (std::is_same_v<A, LocateArgs>)
                return std::visit(
                    [](const auto& action) {
                        // An action without a json member yields false instead of failing to
                        // compile, so accept and decline need no case of their own.
                        if constexpr (requires { action.json; }) return action.json;
                        else return false;
                    },
                    args.action);
            else if constexpr (requires { args.json; }) return args.json;
            else return false;
        },
        command);
}

TEST(CliCommandLine, JsonAndIdsFlags) {
    const std::vector<std::vector<std::string>> commands = {
        {"status"}, {"positions"}, {"orders"}, {"accounts"}, {"lookup", "a", "b"},
        {"locate", "destinations"}, {"locate", "list"}, {"locate", "request", "X", "5"}};
    // Copied on purpose: each line is parsed as it stands and then once more with --json appended,
    // which shows that the flag alone makes the difference.
    for (auto args : commands) {
        Parsed plain = parse(args);
        ASSERT_TRUE(plain.cli.has_value()) << args[0] << plain.err;
        EXPECT_FALSE(json_flag(plain.cli->command)) << args[0];
        args.push_back("--json");
        Parsed json = parse(args);
        ASSERT_TRUE(json.cli.has_value()) << args[0] << json.err;
        EXPECT_TRUE(json_flag(json.cli->command)) << args[0];
    }
    // The flag may come before positional arguments.
    Parsed p = parse({"lookup", "--json", "aapl", "Spy"});
    ASSERT_TRUE(p.cli.has_value()) << p.err;
    EXPECT_EQ(std::get<LookupArgs>(p.cli->command).symbols, (std::vector<std::string>{"aapl", "Spy"}));
    EXPECT_TRUE(std::get<LookupArgs>(p.cli->command).json);

    // The two flags of orders are independent: neither is on by default, and --ids does not switch
    // on --json.
    EXPECT_FALSE(std::get<OrdersArgs>(parse({"orders"}).cli->command).ids);
    p = parse({"orders", "--ids"});
    ASSERT_TRUE(p.cli.has_value()) << p.err;
    EXPECT_TRUE(std::get<OrdersArgs>(p.cli->command).ids);
    EXPECT_FALSE(std::get<OrdersArgs>(p.cli->command).json);

    // Only where it is offered.
    for (auto args : std::vector<std::vector<std::string>>{
             {"status", "--ids"}, {"probe-history", "--json"}, {"locate", "accept", "L", "--json"}})
        EXPECT_EQ(parse(args).cli, std::unexpected(2)) << args[0];
}

TEST(CliCommandLine, ParseEndingTheRunGivesItsStatus) {
    // An empty command line is a usage error with status 2, while asking for the version is a
    // normal end with status 0.
    EXPECT_EQ(parse({}).cli, std::unexpected(2));
    EXPECT_EQ(parse({"--version"}).cli, std::unexpected(0));
    // The same option is accepted before the subcommand; after it, --config counts as an error.
    EXPECT_EQ(parse({"status", "--config", "x"}).cli, std::unexpected(2));
    // Exponent notation is not an integer here, so "1e3" is refused rather than read as 1 or 1000.
    Parsed p = parse({"locate", "request", "X", "1e3"});
    EXPECT_EQ(p.cli, std::unexpected(2));
    EXPECT_NE(p.err.find("QUANTITY: invalid value '1e3': not a signed 64-bit integer"), std::string::npos) << p.err;
}

// A misspelt subcommand is still a usage error, and the message names the one that was most likely meant.
// The version asked alone is answered before the parser is built; the parser answers it with other words
// on the line. Both print the same line, with nothing on the error stream.
TEST(CliCommandLine, VersionAloneAndAmongOtherWordsPrintsTheSameLine) {
    // Built from the program's own constants, so a new version number needs no change in this
    // test.
    const std::string line = std::string(program_name) + " " + std::string(program_version) + "\n";
    // The flag is tried alone, before and after other words, repeated, and with a value attached;
    // each form must end with status 0 and the identical line.
    for (auto args : std::vector<std::vector<std::string>>{{"--version"},
                                                           {"-V"},
                                                           {"-V", "status"},
                                                           {"-b", "ibkr", "--version"},
                                                           {"--version", "--version"},
                                                           {"--no-session", "-V"},
                                                           {"--version=1"}}) {
        Parsed p = parse(args);
        EXPECT_EQ(p.cli, std::unexpected(0)) << args.back();
        EXPECT_EQ(p.out, line) << args.back();
        EXPECT_EQ(p.err, "") << args.back();
    }
    // Not the flag: usage errors as before.
    for (auto args : std::vector<std::vector<std::string>>{{"--versions"}, {"-v"}})
        EXPECT_EQ(parse(args).cli, std::unexpected(2)) << args[0];
}

TEST(CliCommandLine, MisspeltSubcommandSaysWhichWasMeant) {
    // The second member is the hint expected in the error text, and nullptr means that no hint may
    // appear. "banana" resembles no subcommand closely enough to get one.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"stauts"}, "did you mean `status`?"},
        {{"-c", "x.toml", "positons", "--json"}, "did you mean `positions`?"},
        {{"-b", "ibkr", "doctr"}, "did you mean `doctor`?"},
        {{"sesion", "start"}, "did you mean `session`?"},
        {{"banana"}, nullptr},
        {{"-c", "stauts"}, nullptr},  // the file's name, not a subcommand
    };
    for (const auto& [args, meant] : cases) {
        Parsed p = parse(args);
        // A hint never turns the mistake into a run: the status stays 2 whether or not a
        // subcommand is suggested.
        EXPECT_EQ(p.cli, std::unexpected(2)) << args[0];
        if (meant)
            EXPECT_NE(p.err.find(meant), std::string::npos) << p.err;
        else
            EXPECT_EQ(p.err.find("did you mean"), std::string::npos) << p.err;
    }
}

TEST(CliCommandLine, DoctorTakesLoginAndJson) {
    Parsed p = parse({"-c", "/x.toml", "doctor", "--login", "--json"});
    ASSERT_TRUE(p.cli.has_value()) << p.err;
    // doctor is an optional of its own in Cli, beside the command variant. It is asserted before
    // it is dereferenced, and the last check shows it empty for another subcommand.
    ASSERT_TRUE(p.cli->doctor.has_value());
    EXPECT_TRUE(p.cli->doctor->login);
    EXPECT_TRUE(p.cli->doctor->json);
    EXPECT_FALSE(parse({"status"}).cli->doctor.has_value());
}

TEST(CliCommandLine, TuiTakesAnOptionalSymbolAndKeepsTheWholeLineForTheTerminal) {
    Parsed p = parse({"-c", "/x.toml", "-b", "ibkr", "tui", "aapl"});
    ASSERT_TRUE(p.cli.has_value()) << p.err;
    ASSERT_TRUE(p.cli->tui.has_value());
    EXPECT_EQ(p.cli->tui->symbol, "aapl");
    // args holds every word as given but leaves out the program name, program options included.
    EXPECT_EQ(p.cli->args, (std::vector<std::string>{"-c", "/x.toml", "-b", "ibkr", "tui", "aapl"}));
    p = parse({"tui"});
    ASSERT_TRUE(p.cli.has_value()) << p.err;
    ASSERT_TRUE(p.cli->tui.has_value());
    // Without a symbol tui itself is still present and only its symbol is empty, so the two cases
    // must be asked separately.
    EXPECT_FALSE(p.cli->tui->symbol);
    EXPECT_FALSE(parse({"status"}).cli->tui.has_value());
    EXPECT_EQ(parse({"tui", "AAPL", "MSFT"}).cli, std::unexpected(2));
}

// A command line is read with only the subcommand it names declared; words that name another subcommand, and
// help and errors, must come out as with every subcommand declared.
TEST(CliCommandLine, WordsNamingOtherCommandsHelpAndErrorsReadAsWithEveryCommandDeclared) {
    // The first "status" is the value of -c, so the command is the next free word, orders. Picking
    // the first word that matches a subcommand name would go wrong here.
    Parsed p = parse({"-c", "status", "orders"});
    ASSERT_TRUE(p.cli.has_value()) << p.err;
    EXPECT_EQ(p.cli->config, "status");
    EXPECT_TRUE(std::holds_alternative<OrdersArgs>(p.cli->command));
    // After lookup, the names of other subcommands are plain symbols. The next two cases do the
    // same for an order id and for an option's value.
    p = parse({"lookup", "orders", "status"});
    ASSERT_TRUE(p.cli.has_value()) << p.err;
    EXPECT_EQ(std::get<LookupArgs>(p.cli->command).symbols, (std::vector<std::string>{"orders", "status"}));
    p = parse({"cancel", "session"});
    ASSERT_TRUE(p.cli.has_value()) << p.err;
    EXPECT_EQ(std::get<CancelArgs>(p.cli->command).order_id, "session");
    p = parse({"order-history", "-a", "quote"});
    ASSERT_TRUE(p.cli.has_value()) << p.err;
    EXPECT_EQ(std::get<OrderHistoryArgs>(p.cli->command).account, "quote");

    // Help for one subcommand ends the run with status 0 and goes to the output stream, unlike the
    // usage errors below, whose text is expected on the error stream.
    p = parse({"status", "--help"});
    EXPECT_EQ(p.cli, std::unexpected(0));
    EXPECT_NE(p.out.find("--json"), std::string::npos) << p.out;
    p = parse({"status", "--bogus"});
    EXPECT_EQ(p.cli, std::unexpected(2));
    EXPECT_EQ(p.err, "The following argument was not expected: --bogus\nRun with --help for more information.\n");
    // A word that names no subcommand gives the same message as a missing one, and it is compared
    // whole, so a hint added to it would fail here.
    p = parse({"nothing"});
    EXPECT_EQ(p.cli, std::unexpected(2));
    EXPECT_EQ(p.err, "A subcommand is required\nRun with --help for more information.\n");
    // Help for the whole program has to list subcommands that the line did not name, also when
    // program options come before it.
    for (auto args : std::vector<std::vector<std::string>>{{"--help"}, {"-b", "ibkr", "--help"}}) {
        p = parse(args);
        EXPECT_EQ(p.cli, std::unexpected(0));
        for (const char* name : {"status", "order-history", "locate", "quote", "session"})
            EXPECT_NE(p.out.find(std::string("  ") + name), std::string::npos) << name;
    }
    // The list the named subcommand is looked up in is the list --help shows, in its order.
    p = parse({"--help"});
    const auto listed = p.out.find("Subcommands:\n");
    ASSERT_NE(listed, std::string::npos) << p.out;
    // 13 is the length of "Subcommands:\n", so reading starts at the first entry.
    std::istringstream lines(p.out.substr(listed + 13));
    std::vector<std::string> names;
    // Stops at the first line without the two-space indent, which ends the list. In "  status
    // ..." the search from position 2 finds the space at 8, so 8 - 2 = 6 characters are taken:
    // "status".
    for (std::string line; std::getline(lines, line) && line.starts_with("  ");)
        names.push_back(line.substr(2, line.find(' ', 2) - 2));
    // Compares order as well as content, so a subcommand added to only one of the two lists, or
    // placed differently, fails.
    EXPECT_EQ(names, std::vector<std::string>(std::begin(top_level_subcommands), std::end(top_level_subcommands)));

    p = parse({"-V", "status"});
    EXPECT_EQ(p.cli, std::unexpected(0));
    EXPECT_EQ(p.out.rfind("kestrix-cli ", 0), 0u) << p.out;
}

// The plain lines of the snapshot commands are read by hand, the rest by the parser: every line, taken by
// hand or not, comes out as the parser declared in full reads it, texts and exit statuses included.
TEST(CliCommandLine, PlainSnapshotLinesReadAsTheDeclaredParserReadsThem) {
    // Reduces a command to its json and ids flags, in that order, so that two parses can be
    // compared without equality on every argument type. A flag that the command does not have
    // reads as false.
    auto flags = [](const Command& c) {
        return std::visit(
            [](const auto& a) -> std::pair<bool, bool> {
                using A = std::decay_t<decltype(a)>;
                if constexpr (std::is_same_v<A, OrdersArgs>) return {a.json, a.ids};
                else if constexpr (requires { a.json; }) return {a.json, false};
                else return {false, false};
            },
            c);
    };
    // Many lines differ from a plain one in a single detail: a repeated flag, an option after the
    // subcommand, an empty value or one that looks like an option. A new plain form belongs here
    // together with its near misses.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"status"}, {"positions", "--json"}, {"orders"}, {"orders", "--ids"}, {"orders", "--json", "--ids"},
             {"orders", "--ids", "--json"}, {"accounts", "--json"}, {"--no-session", "status"},
             {"-c", "/x.toml", "-b", "ibkr", "status", "--json"}, {"--broker", "dxtrade", "--config", "k", "positions"},
             {"-b", "nonsense", "--no-session", "-c", "a b", "accounts"},
             // near the plain form: the parser decides
             {"status", "--json", "--json"}, {"positions", "--ids"}, {"orders", "--ids", "--ids"}, {"status", "--JSON"},
             {"status", "extra"}, {"status", "-c", "/x"}, {"-c", "status", "status"}, {"-c", "status", "orders"},
             {"-c", "", "status"}, {"-c", "-x", "status"}, {"-c", "--no-session", "status"}, {"--config=/x", "status"},
             {"-c/x", "status"}, {"-c", "a", "-c", "b", "status"}, {"-b", "ibkr", "--broker", "ibkr", "status"},
             {"--no-session", "--no-session", "status"}, {"-c"}, {"-c", "x"}, {"--no-session"}, {"statuss"},
             {"status", "--help"}, {"status", "--version"}, {"status", "--"}, {"--", "status"}, {"status", "-"},
         }) {
        // Made before the program name is inserted, so a failure message shows just the words from
        // the table.
        const std::string line = ::testing::PrintToString(args);
        args.insert(args.begin(), "kestrix-cli");
        std::vector<const char*> argv;
        for (const auto& a : args) argv.push_back(a.c_str());
        // Each parser gets its own pair of streams; sharing them would make the text comparison
        // meaningless.
        std::ostringstream out, err, declared_out, declared_err;
        auto cli = parse_command_line(static_cast<int>(argv.size()), argv.data(), {out, err});
        auto declared =
            parse_command_line_declared(static_cast<int>(argv.size()), argv.data(), {declared_out, declared_err});
        EXPECT_EQ(out.str(), declared_out.str()) << line;
        EXPECT_EQ(err.str(), declared_err.str()) << line;
        // Fatal, because the lines below read the value or the error of both results on the
        // strength of the first one's state.
        ASSERT_EQ(cli.has_value(), declared.has_value()) << line;
        // When both parsers ended the run there is no Cli to compare, so the status is the last
        // thing checked and the loop moves on.
        if (!cli) {
            EXPECT_EQ(cli.error(), declared.error()) << line;
            continue;
        }
        EXPECT_EQ(cli->config, declared->config) << line;
        EXPECT_EQ(cli->broker, declared->broker) << line;
        EXPECT_EQ(cli->no_session, declared->no_session) << line;
        EXPECT_EQ(cli->session.has_value(), declared->session.has_value()) << line;
        EXPECT_EQ(cli->doctor.has_value(), declared->doctor.has_value()) << line;
        EXPECT_EQ(cli->args, declared->args) << line;
        // The index shows only that the same subcommand was chosen; its flags are compared on the
        // next line.
        EXPECT_EQ(cli->command.index(), declared->command.index()) << line;
        EXPECT_EQ(flags(cli->command), flags(declared->command)) << line;
    }
}

TEST(CliCommandLine, QuantityIsAStrictDecimalSigned64BitInteger) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    // "010" is ten, not octal eight, and a leading plus is allowed. The last two entries are the
    // exact ends of the signed 64-bit range.
    const std::pair<const char*, std::int64_t> good[] = {
        {"0", 0}, {"100", 100}, {"-5", -5}, {"+7", 7}, {"010", 10},
        {"9223372036854775807", max}, {"-9223372036854775808", min},
    };
    for (auto [text, value] : good) EXPECT_EQ(parse_quantity(text), value) << text;
    // Both limits are overstepped by exactly one, to catch a value that wraps or is clamped.
    // Spaces on either side, a sign without digits, a hexadecimal prefix and digits from another
    // script are refused too.
    for (const char* text : {"", "-", "+", "+-5", "10.5", "ten", "0x10", " 12", "12 ", "1e3",
                             "9223372036854775808", "-9223372036854775809", "99999999999999999999", "١٢"}) {
        auto q = parse_quantity(text);
        // Fatal, since reading error() from a result that holds a value is undefined.
        ASSERT_FALSE(q.has_value()) << text;
        EXPECT_EQ(q.error(), std::string("invalid value '") + text + "': not a signed 64-bit integer");
    }
}

}  // namespace
}  // namespace kestrix::cli

namespace kestrix::cli {
namespace {

TEST(CliCommandLine, SessionActionsAndNoSession) {
    // One session command line with the action and the two flags expected from it. Both flags are
    // checked in each case, so one that switches the other on is noticed.
    struct Case {
        std::vector<std::string> args;
        SessionArgs::Action action;
        bool foreground;
        bool json;
    };
    for (const Case& c : std::vector<Case>{{{"session", "start"}, SessionArgs::Action::Start, false, false},
                                           {{"session", "start", "--foreground"}, SessionArgs::Action::Start, true, false},
                                           {{"session", "status"}, SessionArgs::Action::Status, false, false},
                                           {{"session", "status", "--json"}, SessionArgs::Action::Status, false, true},
                                           {{"-c", "/x.toml", "session", "stop"}, SessionArgs::Action::Stop, false, false}}) {
        Parsed p = parse(c.args);
        ASSERT_TRUE(p.cli.has_value()) << p.err;
        // Like doctor and tui, session is an optional beside the command variant, and it must be
        // present before its fields are read.
        ASSERT_TRUE(p.cli->session.has_value()) << c.args[1];
        EXPECT_EQ(p.cli->session->action, c.action);
        EXPECT_EQ(p.cli->session->foreground, c.foreground);
        EXPECT_EQ(p.cli->session->json, c.json);
    }
    // The command line as given travels with the parsed command (the session parses it again).
    Parsed served = parse({"--no-session", "-b", "ibkr", "buy", "AAPL", "1"});
    ASSERT_TRUE(served.cli.has_value()) << served.err;
    EXPECT_TRUE(served.cli->no_session);
    EXPECT_FALSE(served.cli->session.has_value());
    // --no-session is recorded as a flag and also stays among the words, so parsing args again
    // gives the same meaning.
    EXPECT_EQ(served.cli->args, (std::vector<std::string>{"--no-session", "-b", "ibkr", "buy", "AAPL", "1"}));
    EXPECT_FALSE(parse({"status"}).cli->no_session);

    // `session` alone shows its help; an unknown action and a flag of another action are usage errors.
    Parsed bare = parse({"session"});
    // Here the help is the answer to an incomplete line, so it arrives on the error stream with
    // status 2, whereas --help writes to the output stream with 0.
    EXPECT_EQ(bare.cli, std::unexpected(2));
    EXPECT_NE(bare.err.find("start"), std::string::npos) << bare.err;
    EXPECT_EQ(parse({"session", "restart"}).cli, std::unexpected(2));
    // --json belongs to status and --foreground to start; given to another action each is refused,
    // not ignored.
    EXPECT_EQ(parse({"session", "stop", "--json"}).cli, std::unexpected(2));
    EXPECT_EQ(parse({"session", "status", "--foreground"}).cli, std::unexpected(2));
}

}  // namespace
}  // namespace kestrix::cli
