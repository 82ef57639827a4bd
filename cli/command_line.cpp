// The one translation unit that includes CLI11 (it is slow to compile).
#include "cli/command_line.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include <CLI/CLI.hpp>

namespace kestrix::cli {

std::expected<std::int64_t, std::string> parse_quantity(std::string_view text) {
    std::string_view v = text;
    // from_chars takes a leading '-' but not a '+'; accept "+5" but not "+-5".
    if (v.size() > 1 && v[0] == '+' && v[1] != '-') v.remove_prefix(1);
    std::int64_t value{};
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value, 10);
    if (v.empty() || ec != std::errc{} || end != v.data() + v.size())
        return std::unexpected("invalid value '" + std::string(text) + "': not a signed 64-bit integer");
    return value;
}

std::expected<double, std::string> parse_positive_number(std::string_view text) {
    double value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value) ||
        value <= 0.0)
        return std::unexpected("invalid value '" + std::string(text) + "': not a positive number");
    return value;
}

namespace {

// Everything the parser binds to, before it becomes a `Cli`.
struct Bindings {
    std::optional<std::string> config;
    std::optional<std::string> broker;
    bool no_session = false;
    SessionArgs session;
    StatusArgs status;
    PositionsArgs positions;
    OrdersArgs orders;
    AccountsArgs accounts;
    OrderHistoryArgs order_history;
    LookupArgs lookup;
    LocateDestinationsArgs destinations;
    LocateListArgs list;
    LocateRequestArgs request;
    std::string quantity_text;
    LocateAcceptArgs accept;
    LocateDeclineArgs decline;
    OrderArgs order;
    CancelArgs cancel;
    CloseArgs close;
    QuoteArgs quote;
};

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
    CLI::App* session;
    CLI::App* session_start;
    CLI::App* session_status;
    CLI::App* session_stop;
};

void add_json_flag(CLI::App* command, bool& json) {
    command->add_flag("--json", json, "Print the result as one JSON document");
}

// A number option or argument checked by parse_positive_number and stored in `target` (a double or an
// optional one).
template <class Target>
CLI::Option* add_positive(CLI::App* app, const std::string& name, Target& target, const std::string& help) {
    return app
        ->add_option_function<std::string>(
            name, [&target](const std::string& text) { target = *parse_positive_number(text); }, help)
        ->check(CLI::Validator(
            [](const std::string& text) {
                auto v = parse_positive_number(text);
                return v ? std::string{} : v.error();
            },
            ""))
        ->type_name("NUMBER");
}

// buy and sell share their arguments; both bind to the one OrderArgs (only one subcommand is parsed).
CLI::App* add_order_command(CLI::App& app, const std::string& name, const std::string& help, OrderArgs& order) {
    CLI::App* cmd = app.add_subcommand(name, help);
    cmd->add_option("SYMBOL", order.symbol, "Symbol to trade")->required();
    add_positive(cmd, "QUANTITY", order.quantity, "Quantity (whole shares for Interactive Brokers)")->required();
    add_positive(cmd, "--limit", order.limit, "Limit price (with --stop: stop-limit)")->type_name("PRICE");
    add_positive(cmd, "--stop", order.stop, "Stop price (with --limit: stop-limit)")->type_name("PRICE");
    cmd->add_option("--tif", order.tif, "Time in force: day (default), gtc, ioc, fok")
        ->check(CLI::IsMember({"day", "gtc", "ioc", "fok"}, CLI::ignore_case))
        ->type_name("TIF");
    cmd->add_flag("-y,--yes", order.yes, "Send without asking for confirmation");
    cmd->add_flag("--dry-run", order.dry_run, "Show the order and the broker's pre-check; send nothing");
    add_positive(cmd, "--wait", order.wait_seconds, "Seconds to follow the order's fate (default 10)")
        ->type_name("SECONDS");
    add_json_flag(cmd, order.json);
    return cmd;
}

Subcommands build(CLI::App& app, Bindings& b) {
    app.set_version_flag("-V,--version", std::string(program_name) + " " + std::string(program_version));
    app.require_subcommand(1);
    app.add_option("-c,--config", b.config, "Path to config file")->type_name("CONFIG");
    app.add_option("-b,--broker", b.broker, "Override broker type (dxtrade or ibkr)")->type_name("BROKER");
    app.add_flag("--no-session", b.no_session, "Connect for this command alone, even when a session is running");

    Subcommands s{};
    s.status = app.add_subcommand("status", "Connect and show account status");
    s.positions = app.add_subcommand("positions", "Connect and show open positions");
    s.orders = app.add_subcommand("orders", "Connect and show pending orders");
    s.accounts = app.add_subcommand("accounts", "Show accounts");
    add_json_flag(s.status, b.status.json);
    add_json_flag(s.positions, b.positions.json);
    s.orders->add_flag("--ids", b.orders.ids, "Add a first column with the id that cancel takes");
    add_json_flag(s.orders, b.orders.json);
    add_json_flag(s.accounts, b.accounts.json);
    s.probe_history = app.add_subcommand(
        "probe-history", "Probe trade journal and trade history endpoints (dumps raw JSON)");

    s.order_history = app.add_subcommand("order-history", "Dump order history for a date range");
    s.order_history
        ->add_option("-a,--account", b.order_history.account,
                     "Account ID (if omitted, uses the default from config)")
        ->type_name("ACCOUNT");
    s.order_history->add_option("-f,--from", b.order_history.from, "Start date (YYYY-MM-DD). Defaults to today")
        ->type_name("FROM");
    s.order_history->add_option("-t,--to", b.order_history.to, "End date (YYYY-MM-DD). Defaults to today")
        ->type_name("TO");
    s.order_history
        ->add_option("-o,--output", b.order_history.output, "Output format: table (default), csv, json")
        ->type_name("OUTPUT")->capture_default_str();

    s.lookup = app.add_subcommand("lookup",
                                  "Look up a symbol and show instrument info (including ETB/HTB borrow status)");
    s.lookup->add_option("SYMBOLS", b.lookup.symbols, "Symbol(s) to look up")->required()->expected(1, -1);
    add_json_flag(s.lookup, b.lookup.json);

    s.locate = app.add_subcommand("locate", "Short locate operations");
    s.locate->require_subcommand(1);
    s.destinations = s.locate->add_subcommand("destinations", "Show available short locate destinations");
    s.list = s.locate->add_subcommand("list", "Show current short locate requests");
    add_json_flag(s.destinations, b.destinations.json);
    add_json_flag(s.list, b.list.json);
    s.request = s.locate->add_subcommand("request", "Request a short locate quote");
    s.request->add_option("SYMBOL", b.request.symbol, "Symbol to locate")->required();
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

    s.buy = add_order_command(app, "buy", "Send a buy order (asks for confirmation)", b.order);
    s.sell = add_order_command(app, "sell", "Send a sell order (asks for confirmation)", b.order);
    s.cancel = app.add_subcommand("cancel", "Cancel a working order (asks for confirmation)");
    s.cancel->add_option("ORDER_ID", b.cancel.order_id, "Order ID as shown by 'orders --ids'")->required();
    s.cancel->add_flag("-y,--yes", b.cancel.yes, "Cancel without asking for confirmation");
    add_positive(s.cancel, "--wait", b.cancel.wait_seconds, "Seconds to wait for the confirmation (default 10)")
        ->type_name("SECONDS");
    add_json_flag(s.cancel, b.cancel.json);
    s.close = app.add_subcommand("close", "Close a position, or part of it (asks for confirmation)");
    s.close->add_option("SYMBOL", b.close.symbol, "Symbol of the position")->required();
    add_positive(s.close, "-q,--quantity", b.close.quantity, "Quantity to close (default: the whole position)")
        ->type_name("QUANTITY");
    s.close->add_flag("-y,--yes", b.close.yes, "Close without asking for confirmation");
    add_positive(s.close, "--wait", b.close.wait_seconds, "Seconds to follow the close (default 10)")
        ->type_name("SECONDS");
    add_json_flag(s.close, b.close.json);
    s.quote = app.add_subcommand("quote", "Show bid, ask and last price of symbols");
    s.quote->add_option("SYMBOLS", b.quote.symbols, "Symbol(s) to quote")->required()->expected(1, -1);
    add_positive(s.quote, "--wait", b.quote.wait_seconds, "Seconds to wait for the quotes (default 5)")
        ->type_name("SECONDS");
    add_json_flag(s.quote, b.quote.json);

    s.session = app.add_subcommand("session", "Keep one connection open for the commands that follow");
    s.session->require_subcommand(1);
    s.session_start = s.session->add_subcommand("start", "Connect once and serve commands in the background");
    s.session_start->add_flag("--foreground", b.session.foreground, "Stay attached (for a user service)");
    s.session_status = s.session->add_subcommand("status", "Show the running session");
    add_json_flag(s.session_status, b.session.json);
    s.session_stop = s.session->add_subcommand("stop", "Stop the running session");
    return s;
}

LocateAction locate_action(const Subcommands& s, Bindings& b) {
    if (s.destinations->parsed()) return b.destinations;
    if (s.list->parsed()) return b.list;
    if (s.request->parsed()) {
        b.request.quantity = *parse_quantity(b.quantity_text);  // already checked by the validator
        return std::move(b.request);
    }
    if (s.accept->parsed()) return std::move(b.accept);
    return std::move(b.decline);
}

Command command(const Subcommands& s, Bindings& b) {
    if (s.status->parsed()) return b.status;
    if (s.positions->parsed()) return b.positions;
    if (s.orders->parsed()) return b.orders;
    if (s.accounts->parsed()) return b.accounts;
    if (s.probe_history->parsed()) return ProbeHistoryArgs{};
    if (s.order_history->parsed()) return std::move(b.order_history);
    if (s.lookup->parsed()) return std::move(b.lookup);
    if (s.buy->parsed() || s.sell->parsed()) {
        b.order.side = s.buy->parsed() ? "BUY" : "SELL";
        for (char& c : b.order.tif) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        return std::move(b.order);
    }
    if (s.cancel->parsed()) return std::move(b.cancel);
    if (s.close->parsed()) return std::move(b.close);
    if (s.quote->parsed()) return std::move(b.quote);
    return LocateArgs{locate_action(s, b)};
}

}  // namespace

std::expected<Cli, int> parse_command_line(int argc, const char* const* argv, Output io) {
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
        if (e.get_exit_code() == 0) {  // --help / --version
            app.exit(e, io.out, io.err);
            return std::unexpected(0);
        }
        // `locate` or `session` with nothing after it: its help (help() follows the parsed subcommand).
        for (CLI::App* group : {s.locate, s.session}) {
            if (group->parsed() && group->get_subcommands().empty() && group->remaining_size(true) == 0 &&
                dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
                io.err << app.help();
                return std::unexpected(usage_exit_status);
            }
        }
        app.exit(e, io.err, io.err);
        return std::unexpected(usage_exit_status);
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    std::optional<SessionArgs> session;
    if (s.session->parsed()) {
        session = b.session;
        session->action = s.session_start->parsed()    ? SessionArgs::Action::Start
                          : s.session_status->parsed() ? SessionArgs::Action::Status
                                                       : SessionArgs::Action::Stop;
        return Cli{std::move(b.config), std::move(b.broker), StatusArgs{}, b.no_session, session, std::move(args)};
    }
    return Cli{std::move(b.config), std::move(b.broker), command(s, b), b.no_session, std::nullopt, std::move(args)};
}

}  // namespace kestrix::cli
