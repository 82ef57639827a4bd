// The one translation unit that includes CLI11 (it is slow to compile).
#include "cli/command_line.hpp"

#include <charconv>
#include <cmath>
#include <sstream>
#include <string>

#include <CLI/CLI.hpp>

#include "core/util/text.hpp"

namespace kestrix::cli {

// Strips one leading plus, then requires from_chars to consume the whole rest in base 10. "+5"
// gives 5 and "-3" gives -3. "5x" fails because reading stops before the x, and
// 9223372036854775808 fails because it does not fit. Zero and negatives are valid here, so callers
// that need more check it themselves, as parse_count does.
std::expected<std::int64_t, std::string> parse_quantity(std::string_view text) {
    // The sign is removed from a second view, so the error message below still quotes the text
    // exactly as it was typed.
    std::string_view v = text;
    // from_chars takes a leading '-' but not a '+'; accept "+5" but not "+-5".
    if (v.size() > 1 && v[0] == '+' && v[1] != '-') v.remove_prefix(1);
    std::int64_t value{};
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value, 10);
    if (v.empty() || ec != std::errc{} || end != v.data() + v.size())
        return std::unexpected("invalid value '" + std::string(text) + "': not a signed 64-bit integer");
    return value;
}

// Reads plain and exponent notation, so "2.5" and "1e3" (1000) both pass, while a leading '+' is
// refused because from_chars does not take one. `max` itself is allowed, and only values above it
// get the second message.
std::expected<double, std::string> parse_positive_number(std::string_view text, double max) {
    double value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    // from_chars also reads "inf" and "nan" without an error, so the finiteness test has to stand
    // beside the error code. The comparison with the end of the text refuses trailing characters
    // such as "10k".
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value) ||
        value <= 0.0)
        return std::unexpected("invalid value '" + std::string(text) + "': not a positive number");
    if (value > max) {
        char bound[32];
        // The fixed format writes the bound with all its digits: 1e9 appears as 1000000000, where
        // the shortest form would be 1e+09. Should the digits not fit the buffer, the range handed
        // to the string is empty and the message just ends without a number.
        auto [bound_end, bound_ec] = std::to_chars(bound, bound + sizeof bound, max, std::chars_format::fixed);
        return std::unexpected("invalid value '" + std::string(text) + "': more than the largest allowed, " +
                               std::string(bound, bound_ec == std::errc{} ? bound_end : bound));
    }
    return value;
}

// Leaves out the last character of version_line, since parse_command_line adds the line end
// itself. version_line must not be empty, or the subtraction would wrap round.
std::string version_text() { return std::string(version_line.data(), version_line.size() - 1); }

namespace {

// Everything the parser binds to, before it becomes a `Cli`.
struct Bindings {
    // The options hold references to these members, so a Bindings object must stay in place and
    // outlive the parse of the App it was given to. A member whose option is not on the command
    // line keeps its default.
    std::optional<std::string> config;
    std::optional<std::string> broker;
    bool no_session = false;
    // No option sets its `action`; parsed_command_line derives that from the nested subcommand
    // that was parsed.
    SessionArgs session;
    DoctorArgs doctor;
    TuiArgs tui;
    StatusArgs status;
    PositionsArgs positions;
    OrdersArgs orders;
    AccountsArgs accounts;
    OrderHistoryArgs order_history;
    LookupArgs lookup;
    LocateDestinationsArgs destinations;
    LocateListArgs list;
    LocateRequestArgs request;
    // The QUANTITY of `locate request` stays text during the parse; locate_action converts it into
    // request.quantity afterwards.
    std::string quantity_text;
    LocateAcceptArgs accept;
    LocateDeclineArgs decline;
    // Its `side` is not bound to an option; command() fills it in from whether buy or sell was
    // parsed.
    OrderArgs order;
    std::string tif = "DAY";  // the order's --tif as typed
    CancelArgs cancel;
    CloseArgs close;
    QuoteArgs quote;
    WatchArgs watch;
    EventsArgs events;
};

// Handles to the declared subcommands. The App owns what they point to, so they are valid only
// while that App lives. A pointer may be null after a build restricted to one name, which is why
// the dispatch code asks parsed() rather than using them directly.
struct Subcommands {
    CLI::App* status;
    CLI::App* positions;
    CLI::App* orders;
    CLI::App* accounts;
    CLI::App* probe_history;
    CLI::App* order_history;
    CLI::App* lookup;
    CLI::App* locate;
    CLI::App* destinations;
    CLI::App* list;
    CLI::App* request;
    CLI::App* accept;
    CLI::App* decline;
    CLI::App* buy;
    CLI::App* sell;
    CLI::App* cancel;
    CLI::App* close;
    CLI::App* quote;
    CLI::App* watch;
    CLI::App* events;
    CLI::App* session;
    CLI::App* session_start;
    CLI::App* session_status;
    CLI::App* session_stop;
    CLI::App* doctor;
    CLI::App* tui;
};

void add_json_flag(CLI::App* command, bool& json) {
    command->add_flag("--json", json, "Print the result as one JSON document");
}

// A number option or argument checked by parse_positive_number against `max` and stored in `target` (a
// double or an optional one).
template <class Target>
CLI::Option* add_positive(CLI::App* app, const std::string& name, Target& target, double max,
                          const std::string& help) {
    // The check runs before the storing function, and both call parse_positive_number with the
    // same `max`, so the dereference in the storing function cannot meet an error. If the two ever
    // used different rules, a refused text would be dereferenced. `target` is captured by
    // reference and stays untouched when the option is absent, which keeps defaults such as a wait
    // of 10 seconds.
    return app
        ->add_option_function<std::string>(
            name, [&target, max](const std::string& text) { target = *parse_positive_number(text, max); }, help)
        ->check(CLI::Validator(
            [max](const std::string& text) {
                auto v = parse_positive_number(text, max);
                // For CLI11 an empty string from a validator means that the value is accepted; any
                // other string is the error text to show.
                return v ? std::string{} : v.error();
            },
            ""))
        ->type_name("NUMBER");
}

// A --count value: a whole number above zero.
std::expected<std::int64_t, std::string> parse_count(std::string_view text) {
    // Uses parse_quantity for the reading, so "+5" is accepted here too. Its error text is
    // dropped: "abc", "0" and "-2" all get the one message about a positive whole number.
    auto v = parse_quantity(text);
    if (!v || *v <= 0) return std::unexpected("invalid value '" + std::string(text) + "': not a positive whole number");
    return *v;
}

// --duration of the stream commands.
void add_duration(CLI::App* command, std::optional<double>& target) {
    // add_positive names the value NUMBER in the help; the type_name call on the option it returns
    // replaces that with SECONDS.
    add_positive(command, "--duration", target, max_stream_seconds,
                 "End after that many seconds (default: run until interrupted)")
        ->type_name("SECONDS");
}

// buy and sell share their arguments; both bind to the one OrderArgs (only one subcommand is parsed).
CLI::App* add_order_command(CLI::App& app, const std::string& name, const std::string& help, OrderArgs& order,
                            std::string& tif) {
    // The returned handle is the only thing that tells a buy from a sell later on, because both
    // subcommands write into the same `order` and `tif`.
    CLI::App* cmd = app.add_subcommand(name, help);
    cmd->add_option("SYMBOL", order.symbol, "Symbol to trade")->required();
    add_positive(cmd, "QUANTITY", order.quantity, max_order_quantity,
                 "Quantity, at most 1000000000 (whole shares for Interactive Brokers)")->required();
    add_positive(cmd, "--limit", order.limit, max_order_price, "Limit price, at most 1000000 (with --stop: stop-limit)")->type_name("PRICE");
    add_positive(cmd, "--stop", order.stop, max_order_price, "Stop price, at most 1000000 (with --limit: stop-limit)")->type_name("PRICE");
    // The comparison ignores case, so "GTC" passes as well as "gtc". The text is turned into a
    // TimeInForce only in command(), after the parse.
    cmd->add_option("--tif", tif, "Time in force: day (default), gtc, ioc, fok")
        ->check(CLI::IsMember({"day", "gtc", "ioc", "fok"}, CLI::ignore_case))
        ->type_name("TIF");
    cmd->add_flag("-y,--yes", order.yes, "Send without asking for confirmation");
    cmd->add_flag("--dry-run", order.dry_run, "Show the order and the broker's pre-check; send nothing");
    add_positive(cmd, "--wait", order.wait_seconds, max_wait_seconds,
                 "Seconds to follow the order's fate (default 10, at most 86400)")
        ->type_name("SECONDS");
    add_json_flag(cmd, order.json);
    return cmd;
}

void add_order_history(CLI::App& app, Bindings& b, Subcommands& s) {
    s.order_history = app.add_subcommand("order-history", "Dump order history for a date range");
    s.order_history
        ->add_option("-a,--account", b.order_history.account,
                     "Account ID (if omitted, uses the default from config)")
        ->type_name("ACCOUNT");
    // Neither date nor the output format is checked here. They are passed on as typed, and an
    // omitted date stays empty rather than being filled with today's.
    s.order_history->add_option("-f,--from", b.order_history.from, "Start date (YYYY-MM-DD). Defaults to today")
        ->type_name("FROM");
    s.order_history->add_option("-t,--to", b.order_history.to, "End date (YYYY-MM-DD). Defaults to today")
        ->type_name("TO");
    // capture_default_str reads the bound string at this moment to show it as the default in the
    // help, so the member must already hold "table".
    s.order_history
        ->add_option("-o,--output", b.order_history.output, "Output format: table (default), csv, json")
        ->type_name("OUTPUT")->capture_default_str();
}

void add_locate(CLI::App& app, Bindings& b, Subcommands& s) {
    s.locate = app.add_subcommand("locate", "Short locate operations");
    // Makes a bare `locate` a parse error, which parse_command_line_declared answers with the help
    // of this group. It also lets locate_action assume that one of the five actions was parsed.
    s.locate->require_subcommand(1);
    s.destinations = s.locate->add_subcommand("destinations", "Show available short locate destinations");
    s.list = s.locate->add_subcommand("list", "Show current short locate requests");
    add_json_flag(s.destinations, b.destinations.json);
    add_json_flag(s.list, b.list.json);
    s.request = s.locate->add_subcommand("request", "Request a short locate quote");
    s.request->add_option("SYMBOL", b.request.symbol, "Symbol to locate")->required();
    // Running parse_quantity as a check makes a bad quantity an ordinary usage error, and lets
    // locate_action repeat the conversion without testing it. 0 and -5 pass, since only the format
    // and the 64-bit range matter here.
    auto strict_i64 = [](const std::string& text) -> std::string {
        auto q = parse_quantity(text);
        return q ? std::string{} : q.error();
    };
    s.request->add_option("QUANTITY", b.quantity_text, "Quantity of shares")
        ->required()
        ->check(CLI::Validator(strict_i64, ""))
        ->type_name("INT");
    s.request
        ->add_option("-d,--destination", b.request.destination,
                     "Destination (use 'locate destinations' to see options). If omitted, uses first available")
        ->type_name("DESTINATION");
    add_json_flag(s.request, b.request.json);
    s.accept = s.locate->add_subcommand("accept", "Accept a quoted short locate");
    s.accept->add_option("LOCATE_ID", b.accept.locate_id, "Locate request ID")->required();
    s.decline = s.locate->add_subcommand("decline", "Decline a quoted short locate");
    s.decline->add_option("LOCATE_ID", b.decline.locate_id, "Locate request ID")->required();
}

// The match is exact and case-sensitive. A subcommand that build declares but
// top_level_subcommands lacks would still work, only more slowly: the restricted parse would be
// built without it and fail, and the full parse would then read it. Such a name would also be
// treated as a misspelling by meant_subcommand.
bool is_top_level_name(std::string_view word) {
    for (auto name : top_level_subcommands)
        if (word == name) return true;
    return false;
}

// Declares the global options and the subcommands; with `only`, just the top-level subcommand of that name
// (none for an empty name). Pointers of the subcommands left out stay null.
Subcommands build(CLI::App& app, Bindings& b, std::optional<std::string_view> only = std::nullopt) {
    // Without `only` every name is wanted. An empty `only` matches none of them, which leaves just
    // the global options declared.
    const auto want = [&](std::string_view name) { return !only || *only == name; };
    app.set_version_flag("-V,--version", version_text());
    // Sets both the minimum and the maximum to one, so after a clean parse exactly one top-level
    // subcommand is marked as parsed. The fall-through cases in command() depend on this.
    app.require_subcommand(1);
    app.add_option("-c,--config", b.config, "Path to config file")->type_name("CONFIG");
    app.add_option("-b,--broker", b.broker, "Override broker type (dxtrade or ibkr)")->type_name("BROKER");
    app.add_flag("--no-session", b.no_session, "Connect for this command alone, even when a session is running");

    // The braces set every pointer to null, so those of subcommands skipped below can be tested by
    // parsed().
    Subcommands s{};
    if (want("status")) {
        s.status = app.add_subcommand("status", "Connect and show account status");
        add_json_flag(s.status, b.status.json);
    }
    if (want("positions")) {
        s.positions = app.add_subcommand("positions", "Connect and show open positions");
        add_json_flag(s.positions, b.positions.json);
    }
    if (want("orders")) {
        s.orders = app.add_subcommand("orders", "Connect and show pending orders");
        s.orders->add_flag("--ids", b.orders.ids, "Add a first column with the id that cancel takes");
        add_json_flag(s.orders, b.orders.json);
    }
    if (want("accounts")) {
        s.accounts = app.add_subcommand("accounts", "Show accounts");
        add_json_flag(s.accounts, b.accounts.json);
    }
    if (want("probe-history")) {
        s.probe_history = app.add_subcommand(
            "probe-history", "Probe trade journal and trade history endpoints (dumps raw JSON)");
    }
    if (want("order-history")) add_order_history(app, b, s);
    if (want("lookup")) {
        s.lookup = app.add_subcommand("lookup",
                                      "Look up a symbol and show instrument info (including ETB/HTB borrow status)");
        // Takes one word or more, with no upper limit; each word becomes one entry of `symbols`,
        // in the order typed.
        s.lookup->add_option("SYMBOLS", b.lookup.symbols, "Symbol(s) to look up")->required()->expected(1, -1);
        add_json_flag(s.lookup, b.lookup.json);
    }
    if (want("locate")) add_locate(app, b, s);
    if (want("buy")) s.buy = add_order_command(app, "buy", "Send a buy order (asks for confirmation)", b.order, b.tif);
    if (want("sell")) s.sell = add_order_command(app, "sell", "Send a sell order (asks for confirmation)", b.order, b.tif);
    if (want("cancel")) {
        s.cancel = app.add_subcommand("cancel", "Cancel a working order (asks for confirmation)");
        s.cancel->add_option("ORDER_ID", b.cancel.order_id, "Order ID as shown by 'orders --ids'")->required();
        s.cancel->add_flag("-y,--yes", b.cancel.yes, "Cancel without asking for confirmation");
        // The numbers in the help text are written by hand. The default itself lives in CancelArgs
        // and the limit in max_wait_seconds, so a change to either needs the text changed as well.
        add_positive(s.cancel, "--wait", b.cancel.wait_seconds, max_wait_seconds,
                     "Seconds to wait for the confirmation (default 10, at most 86400)")
            ->type_name("SECONDS");
        add_json_flag(s.cancel, b.cancel.json);
    }
    if (want("close")) {
        s.close = app.add_subcommand("close", "Close a position, or part of it (asks for confirmation)");
        s.close->add_option("SYMBOL", b.close.symbol, "Symbol of the position")->required();
        add_positive(s.close, "-q,--quantity", b.close.quantity, max_order_quantity,
                     "Quantity to close (default: the whole position; at most 1000000000)")
            ->type_name("QUANTITY");
        s.close->add_flag("-y,--yes", b.close.yes, "Close without asking for confirmation");
        add_positive(s.close, "--wait", b.close.wait_seconds, max_wait_seconds,
                     "Seconds to follow the close (default 10, at most 86400)")
            ->type_name("SECONDS");
        add_json_flag(s.close, b.close.json);
    }
    if (want("quote")) {
        s.quote = app.add_subcommand("quote", "Show bid, ask and last price of symbols");
        s.quote->add_option("SYMBOLS", b.quote.symbols, "Symbol(s) to quote")->required()->expected(1, -1);
        add_positive(s.quote, "--wait", b.quote.wait_seconds, max_wait_seconds,
                     "Seconds to wait for the quotes (default 5, at most 86400)")
            ->type_name("SECONDS");
        add_json_flag(s.quote, b.quote.json);
    }
    if (want("watch")) {
        s.watch = app.add_subcommand("watch", "Print quotes (and the book, the tape) of symbols as they come");
        s.watch->add_option("SYMBOLS", b.watch.symbols, "Symbol(s) to watch")->required()->expected(1, -1);
        s.watch->add_flag("--depth", b.watch.depth, "Also print the order book");
        s.watch->add_flag("--trades", b.watch.trades, "Also print the trades (time and sales)");
        // Declared directly rather than through add_json_flag because the help differs: this
        // command prints a stream of objects, not one document.
        s.watch->add_flag("--json", b.watch.json, "Print one JSON object per line");
        add_duration(s.watch, b.watch.duration_seconds);
        // Follows the same pattern as add_positive: the check refuses a bad text first, so the
        // storing function can dereference parse_count's result. Without the option `count` stays
        // empty, which means no limit.
        s.watch
            ->add_option_function<std::string>(
                "--count", [&b](const std::string& text) { b.watch.count = *parse_count(text); },
                "End after that many updates printed")
            ->check(CLI::Validator(
                [](const std::string& text) {
                    auto v = parse_count(text);
                    return v ? std::string{} : v.error();
                },
                ""))
            ->type_name("N");
    }
    if (want("events")) {
        s.events = app.add_subcommand(
            "events", "Print the account's events as they happen: orders, fills, positions, connection");
        s.events->add_flag("--json", b.events.json, "Print one JSON object per line");
        add_duration(s.events, b.events.duration_seconds);
    }
    if (want("session")) {
        s.session = app.add_subcommand("session", "Keep one connection open for the commands that follow");
        // Requires one of start, status and stop. parsed_command_line relies on it when it takes
        // stop for whatever is neither start nor status.
        s.session->require_subcommand(1);
        s.session_start = s.session->add_subcommand("start", "Connect once and serve commands in the background");
        s.session_start->add_flag("--foreground", b.session.foreground, "Stay attached (for a user service)");
        s.session_status = s.session->add_subcommand("status", "Show the running session");
        // The flags belong to the nested commands, so --json is accepted after `session status`
        // and --foreground after `session start`, though both end up in the same SessionArgs.
        add_json_flag(s.session_status, b.session.json);
        s.session_stop = s.session->add_subcommand("stop", "Stop the running session");
    }
    if (want("doctor")) {
        s.doctor = app.add_subcommand("doctor", "Check the set-up: configuration, keyring, broker, session");
        s.doctor->add_flag("--login", b.doctor.login, "Also log in with the stored credentials (DXtrade)");
        add_json_flag(s.doctor, b.doctor.json);
    }
    if (want("tui")) {
        s.tui = app.add_subcommand("tui", "Open the full-screen trading terminal (hotkeys send nothing until armed)");
        s.tui->add_option("SYMBOL", b.tui.symbol, "Active symbol at start (default: the first position)");
    }
    return s;
}

// The null test lets the same dispatch code serve a build with every subcommand and a build with
// just one.
bool parsed(const CLI::App* command) { return command != nullptr && command->parsed(); }

// Decline is the fall-through, valid because `locate` requires exactly one action. The arguments
// are moved out of `b`, so this may run only once per parse.
LocateAction locate_action(const Subcommands& s, Bindings& b) {
    if (parsed(s.destinations)) return b.destinations;
    if (parsed(s.list)) return b.list;
    if (parsed(s.request)) {
        b.request.quantity = *parse_quantity(b.quantity_text);  // already checked by the validator
        return std::move(b.request);
    }
    if (parsed(s.accept)) return std::move(b.accept);
    return std::move(b.decline);
}

// Turns the parsed subcommand into its variant alternative. Whatever matches no test is taken for
// `locate`, so session, doctor and tui must be handled before the call, as parsed_command_line
// does, and a new subcommand needs its own test above the last line. Strings and vectors are moved
// out of `b`, which must not be read again afterwards.
Command command(const Subcommands& s, Bindings& b) {
    if (parsed(s.status)) return b.status;
    if (parsed(s.positions)) return b.positions;
    if (parsed(s.orders)) return b.orders;
    if (parsed(s.accounts)) return b.accounts;
    if (parsed(s.probe_history)) return ProbeHistoryArgs{};
    if (parsed(s.order_history)) return std::move(b.order_history);
    if (parsed(s.lookup)) return std::move(b.lookup);
    if (parsed(s.buy) || parsed(s.sell)) {
        b.order.side = parsed(s.buy) ? Side::Buy : Side::Sell;
        // The option's check admitted only the four words.
        b.order.tif = parse_time_in_force(b.tif).value_or(TimeInForce::Day);
        return std::move(b.order);
    }
    if (parsed(s.cancel)) return std::move(b.cancel);
    if (parsed(s.close)) return std::move(b.close);
    if (parsed(s.quote)) return std::move(b.quote);
    if (parsed(s.watch)) return std::move(b.watch);
    if (parsed(s.events)) return b.events;
    return LocateArgs{locate_action(s, b)};
}

// The top-level subcommand a command line names: the first word that is one, when no later word is one too
// (an empty name when there is none).
std::optional<std::string_view> named_subcommand(int argc, const char* const* argv) {
    // A matching word may really be an option's value, as in `-b status positions`. With two
    // candidates the function does not choose but returns nullopt, and the caller goes straight to
    // the full parse. A single wrong candidate costs only a failed first parse.
    std::optional<std::string_view> named;
    for (int i = 1; i < argc; ++i) {
        if (!is_top_level_name(argv[i])) continue;
        if (named) return std::nullopt;
        named = argv[i];
    }
    // The empty name differs from nullopt: the caller still tries the short parse with only the
    // global options declared, which is enough for a line such as `--no-session --version`.
    return named ? named : std::string_view{};
}

// Call it only after a clean parse and while the App still exists, because `s` points into it.
// Both callers have at least one argument by then, so argv + 1 is a valid start for the copy.
std::expected<Cli, int> parsed_command_line(const Subcommands& s, Bindings& b, int argc, const char* const* argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::optional<SessionArgs> session;
    if (parsed(s.session)) {
        session = b.session;
        session->action = parsed(s.session_start)    ? SessionArgs::Action::Start
                          : parsed(s.session_status) ? SessionArgs::Action::Status
                                                     : SessionArgs::Action::Stop;
        // The variant has to hold something, so an empty StatusArgs fills `command`, which readers
        // ignore when `session`, `doctor` or `tui` is set. These initialisers go by position, so
        // they must follow the order of the fields in Cli.
        return Cli{std::move(b.config), std::move(b.broker), StatusArgs{}, b.no_session, session, std::move(args)};
    }
    if (parsed(s.doctor))
        return Cli{std::move(b.config), std::move(b.broker), StatusArgs{}, b.no_session, std::nullopt, std::move(args),
                   b.doctor};
    if (parsed(s.tui))
        return Cli{std::move(b.config), std::move(b.broker), StatusArgs{}, b.no_session, std::nullopt, std::move(args),
                   std::nullopt, std::move(b.tui)};
    return Cli{std::move(b.config), std::move(b.broker), command(s, b), b.no_session, std::nullopt, std::move(args)};
}

// The subcommand a misspelt first word most likely meant, when the line names none: the first word that
// is neither an option nor the value of -c/-b.
std::optional<std::string_view> meant_subcommand(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        // Steps over the option and its value together, so in `-b ibkr stauts` the word compared
        // is "stauts" and not "ibkr". The joined form `--config=FILE` is a single word and is
        // skipped by the dash test below.
        if (word == "-c" || word == "--config" || word == "-b" || word == "--broker") {
            ++i;
            continue;
        }
        if (word.starts_with("-")) continue;
        // The subcommand was spelt correctly, so the error lies elsewhere on the line and a
        // suggestion would mislead.
        if (is_top_level_name(word)) return std::nullopt;
        return nearest_name(word, {std::begin(top_level_subcommands), std::end(top_level_subcommands)});
    }
    return std::nullopt;
}

// The snapshot commands in their plain spelling, the lines a command through the session mostly is: global
// options first, each once, as separate words (-c/--config VALUE, -b/--broker VALUE, --no-session), then
// status, positions, orders or accounts and their flags, each once. A value is not empty, does not start
// with '-' and names no subcommand. nullopt for any other line: the parser reads those.
std::optional<Cli> parse_plain_command_line(int argc, const char* const* argv) {
    // Each return of nullopt hands the untouched line to the real parser, so this function never
    // reports an error itself. To stay correct it may accept only lines that the parser would read
    // with the same result; when extending it, refuse whatever is doubtful.
    Cli cli;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "--no-session") {
            if (cli.no_session) return std::nullopt;
            cli.no_session = true;
            continue;
        }
        // Picks the field to fill, so both options go through the same checks below. A null
        // pointer means the word is no global option, and the loop stops with `i` on the presumed
        // subcommand name.
        std::optional<std::string>* target = word == "-c" || word == "--config"   ? &cli.config
                                             : word == "-b" || word == "--broker" ? &cli.broker
                                                                                  : nullptr;
        if (target == nullptr) break;
        // Refuses a repeated option and one that ends the line without its value.
        if (target->has_value() || i + 1 == argc) return std::nullopt;
        const std::string_view value = argv[++i];
        if (value.empty() || value.front() == '-' || is_top_level_name(value)) return std::nullopt;
        *target = std::string(value);
    }
    // Only global options were given, with no subcommand after them.
    if (i == argc) return std::nullopt;
    const std::string_view name = argv[i];
    bool json = false, ids = false;
    for (int k = i + 1; k < argc; ++k) {
        const std::string_view word = argv[k];
        // The `!json` and `!ids` tests make a repeated flag fall through to the refusal. So do
        // --ids after anything but orders and a global option after the name, as in `status
        // --no-session`.
        if (word == "--json" && !json) json = true;
        else if (word == "--ids" && name == "orders" && !ids) ids = true;
        else return std::nullopt;
    }
    if (name == "status") cli.command = StatusArgs{json};
    else if (name == "positions") cli.command = PositionsArgs{json};
    else if (name == "orders") cli.command = OrdersArgs{json, ids};
    else if (name == "accounts") cli.command = AccountsArgs{json};
    else return std::nullopt;
    // The same copy parsed_command_line makes, so `args` does not depend on which route read the
    // line.
    cli.args.assign(argv + 1, argv + argc);
    return cli;
}

}  // namespace

// Tries three routes, cheapest first: the lone version flag, the hand-read snapshot lines, then
// CLI11. An unexpected result carries the exit status for the program, 0 when the requested text
// was printed, and by then the output has already been written to `io`.
std::expected<Cli, int> parse_command_line(int argc, const char* const* argv, Output io) {
    // The version asked alone is answered without the parser: declaring its options and the exception it
    // throws for the flag were most of what `--version` cost. Anything more on the line goes to the parser,
    // which prints the same line when it finds the flag. (The program answers it earlier still, before its
    // initialisers run: cli/main.cpp.)
    if (asks_version_alone(argc, argv)) {
        io.out << version_text() << '\n' << std::flush;
        return std::unexpected(0);
    }
    // The plain snapshot lines likewise: read by hand as the parser reads them, without declaring it.
    if (std::optional<Cli> plain = parse_plain_command_line(argc, argv)) return std::move(*plain);
    return parse_command_line_declared(argc, argv, io);
}

std::expected<Cli, int> parse_command_line_declared(int argc, const char* const* argv, Output io) {
    // Declaring every subcommand costs most of a short run's own time, so the command line is first parsed with
    // only the subcommand it names. That result is taken when it parses cleanly (or asks for the version);
    // help and every error come from a parse with everything declared, so what they print does not change.
    if (argc > 1) {
        if (auto named = named_subcommand(argc, argv)) {
            // App, bindings and handles are local to this block, so a failed first attempt leaves
            // no half-filled values behind for the full parse, which starts with fresh ones.
            CLI::App app{std::string(program_description), std::string(program_name)};
            Bindings b;
            Subcommands s = build(app, b, named);
            try {
                app.parse(argc, argv);
                return parsed_command_line(s, b, argc, argv);
            } catch (const CLI::CallForVersion& e) {
                // CallForVersion derives from ParseError, so its handler has to come first. A help
                // request falls into the general handler instead, because help printed from here
                // would list only the one declared subcommand.
                app.exit(e, io.out, io.err);
                return std::unexpected(0);
            } catch (const CLI::ParseError&) {
                // parsed again below
            }
        }
    }

    CLI::App app{std::string(program_description), std::string(program_name)};
    Bindings b;
    Subcommands s = build(app, b);

    // Nothing to run: show the whole help on the error stream.
    if (argc <= 1) {
        io.err << app.help();
        return std::unexpected(usage_exit_status);
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports help and version requests as exceptions too, told apart from real errors
        // by an exit code of 0. They go to the normal output, unlike usage errors.
        if (e.get_exit_code() == 0) {  // --help / --version
            app.exit(e, io.out, io.err);
            return std::unexpected(0);
        }
        // `locate` or `session` with nothing after it: its help (help() follows the parsed subcommand).
        for (CLI::App* group : {s.locate, s.session}) {
            // All conditions are needed to recognise a bare group: a word left over, as in `locate
            // foo`, must get the ordinary error message instead. Both pointers can be used without
            // a null test because this build declared every subcommand.
            if (group->parsed() && group->get_subcommands().empty() && group->remaining_size(true) == 0 &&
                dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
                io.err << app.help();
                return std::unexpected(usage_exit_status);
            }
        }
        // The parser's message quotes the argument it refused: shown with its control characters escaped.
        std::ostringstream message;
        // The message goes into a buffer whichever of the two streams exit() picks, so that it can
        // be escaped before it is shown.
        app.exit(e, message, message);
        io.err << escape_control_lines(message.str());
        if (auto meant = meant_subcommand(argc, argv)) io.err << "did you mean `" << *meant << "`?\n";
        return std::unexpected(usage_exit_status);
    }
    return parsed_command_line(s, b, argc, argv);
}

}  // namespace kestrix::cli
