#include "cli/app.hpp"

#include <fmt/format.h>

#include "cli/cmd_doctor.hpp"
#include "cli/command_line.hpp"
#include "cli/commands.hpp"
#include "cli/interrupt.hpp"
#include "cli/process_end.hpp"
#include "cli/session/session.hpp"
#include "cli/session/socket.hpp"
#include "cli/terminal_launch.hpp"
#include "cli/trade.hpp"
#include "core/live/live_connection.hpp"
#include "core/util/text.hpp"

namespace kestrix::cli {

namespace {

bool streams(const Command& command) {
    return std::holds_alternative<WatchArgs>(command) || std::holds_alternative<EventsArgs>(command);
}

// events on a connection made for it: the connection becomes the first of a live connection that follows
// the account across reconnects (each made with `reconnect`).
int events_on(BrokerConnection& broker, LiveConnection::Connect reconnect, const EventsArgs& args, Output io) {
    auto first = std::make_shared<std::optional<BrokerConnection>>(std::move(broker));
    auto live = LiveConnection::open([first, reconnect]() -> Result<BrokerConnection> {
        if (*first) {
            BrokerConnection made = std::move(**first);
            first->reset();
            return made;
        }
        return reconnect();
    });
    if (!live) {
        io.err << fmt::format("Connection failed: {}\n", escape_control_lines(live.error().to_string()));
        return 1;
    }
    return cmd_events(**live, args, io);
}

}  // namespace

int run(const Cli& cli, Output io, const Connectors& connectors, const Timings& timings) {
    // doctor reads the file its own way (a broken file is one of its findings) and connects by itself.
    if (cli.doctor) return cmd_doctor(cli, *cli.doctor, io);
    // The terminal reads the configuration itself, with the same options.
    if (cli.tui) return exec_terminal(cli.args, io);
    Result<Config> loaded = load_config(cli.config);
    if (!loaded) {
        io.err << fmt::format("Error loading config: {}\n", escape_control(loaded.error().to_string()));
        return 1;
    }
    Config& config = *loaded;

    // The override applies to this run only; the file is not changed. Checked after the load on purpose:
    // a broken configuration is the first thing to report.
    if (cli.broker) {
        std::optional<BrokerType> type = parse_broker_type(*cli.broker);
        if (!type) {
            io.err << fmt::format("Unknown broker type '{}' (expected: dxtrade, ibkr)\n", escape_control(*cli.broker));
            return 1;
        }
        config.broker.broker_type = *type;
    }

    // The session is found by the file's canonical path: every spelling of the same file finds it.
    std::optional<std::string> config_path = cli.config;
    if (!config_path) config_path = default_config_path().value_or(std::string());
    session::Target target{config, session::canonical_path(*config_path).value_or(*config_path)};
    const ConnectFn& connect = connectors.of(target.config.broker.broker_type);
    if (cli.session) {
        switch (cli.session->action) {
            case SessionArgs::Action::Start:
                return session::start(target, cli.session->foreground, io, connect, timings);
            case SessionArgs::Action::Status: return session::status(target, cli.session->json, io);
            case SessionArgs::Action::Stop: return session::stop(target, io);
        }
    }

    // Usage rules that depend on the broker are still usage errors: nothing is connected for them.
    if (auto problem = trading_usage_problem(cli.command, capabilities_of(config.broker.broker_type))) {
        io.err << *problem << "\n";
        return usage_exit_status;
    }

    if (!cli.no_session && session::serves(cli.command)) {
        // A stream through the session ends on Ctrl+C like one-shot: the session is told by the closed link.
        std::optional<InterruptScope> interrupt;
        if (streams(cli.command)) interrupt.emplace();
        if (std::optional<int> status =
                session::run_remote(target, cli.command, cli.args, io, interrupt ? &InterruptScope::flag() : nullptr))
            return *status;
    }

    // base_url is shown for both broker types: it is what the file says.
    io.err << fmt::format("Connecting to {} ({})...\n", escape_control(config.broker.base_url),
                          broker_type_name(config.broker.broker_type));
    io.err.flush();
    Result<BrokerConnection> broker = connect(config);
    if (!broker) {
        // A login failure shows the platform's answer as an indented document: its lines are kept.
        io.err << fmt::format("Connection failed: {}\n", escape_control_lines(broker.error().to_string()));
        return 1;
    }
    // Connected: from now on Ctrl+C and SIGTERM end a stream command with its own clean-up.
    std::optional<InterruptScope> interrupt;
    if (streams(cli.command)) interrupt.emplace();
    if (const auto* events = std::get_if<EventsArgs>(&cli.command))
        return events_on(*broker, [connect, config] { return connect(config); }, *events, io);
    // One command on a connection of its own: the process ends with it (the session starts and stops above).
    end_process_after_command();
    return dispatch(*broker, cli.command, io, timings);
}

namespace {

// One call operator per alternative: a command without an overload does not compile.
template <class... Handlers>
struct Overloads : Handlers... {
    using Handlers::operator()...;
};

int dispatch_locate(BrokerConnection& broker, const LocateArgs& locate, Output io, const Timings& timings) {
    return std::visit(
        Overloads{
            [&](const LocateDestinationsArgs& a) { return cmd_locate_destinations(broker, a, io, timings); },
            [&](const LocateListArgs& a) { return cmd_locate_list(broker, a, io, timings); },
            [&](const LocateRequestArgs& a) { return cmd_locate_request(broker, a, io, timings); },
            [&](const LocateAcceptArgs& a) { return cmd_locate_accept(broker, a, io, timings); },
            [&](const LocateDeclineArgs& a) { return cmd_locate_decline(broker, a, io, timings); },
        },
        locate.action);
}

}  // namespace

int dispatch(BrokerConnection& broker, const Command& command, Output io, const Timings& timings) {
    return std::visit(
        Overloads{
            [&](const StatusArgs& a) { return cmd_status(broker, a, io, timings); },
            [&](const PositionsArgs& a) { return cmd_positions(broker, a, io, timings); },
            [&](const OrdersArgs& a) { return cmd_orders(broker, a, io, timings); },
            [&](const AccountsArgs& a) { return cmd_accounts(broker, a, io, timings); },
            [&](const ProbeHistoryArgs& a) { return cmd_probe_history(broker, a, io, timings); },
            [&](const OrderHistoryArgs& a) { return cmd_order_history(broker, a, io, timings); },
            [&](const LookupArgs& a) { return cmd_lookup(broker, a, io, timings); },
            [&](const LocateArgs& a) { return dispatch_locate(broker, a, io, timings); },
            [&](const OrderArgs& a) { return cmd_order(broker, a, io, timings); },
            [&](const CancelArgs& a) { return cmd_cancel(broker, a, io, timings); },
            [&](const CloseArgs& a) { return cmd_close(broker, a, io, timings); },
            [&](const QuoteArgs& a) { return cmd_quote(broker, a, io, timings); },
            [&](const WatchArgs& a) { return cmd_watch(broker, a, io, timings); },
            [&](const EventsArgs& a) {
                return events_on(
                    broker, [] { return Result<BrokerConnection>(fail(Error::io("the connection was lost"))); }, a,
                    io);
            },
        },
        command);
}

int run_program(int argc, const char* const* argv, Output io) {
    // The error side of the result is already an exit status, so it is returned as it is.
    std::expected<Cli, int> cli = parse_command_line(argc, argv, io);
    if (!cli) return cli.error();
    int status = run(*cli, io);
    io.out.flush();
    io.err.flush();
    return status;
}

}  // namespace kestrix::cli
