#include "cli/app.hpp"

#include <fmt/format.h>

#include "cli/command_line.hpp"
#include "cli/commands.hpp"
#include "cli/trade.hpp"
#include "core/dxtrade/connect.hpp"
#include "core/ibkr/connect.hpp"

namespace kestrix::cli {

Connectors Connectors::real() {
    return {[](const Config& c) { return dxtrade::connect(c); }, [](const Config& c) { return ibkr::connect(c); }};
}

int run(const Cli& cli, Output io, const Connectors& connectors, const Timings& timings) {
    Result<Config> loaded = Config::load(cli.config);
    if (!loaded) {
        io.err << fmt::format("Error loading config: {}\n", loaded.error().to_string());
        return 1;
    }
    Config& config = *loaded;

    // The override applies to this run only; the file is not changed. Checked after the load on purpose:
    // a broken configuration is the first thing to report.
    if (cli.broker) {
        std::optional<BrokerType> type = parse_broker_type(*cli.broker);
        if (!type) {
            io.err << fmt::format("Unknown broker type '{}' (expected: dxtrade, ibkr)\n", *cli.broker);
            return 1;
        }
        config.broker.broker_type = *type;
    }

    // Usage rules that depend on the broker are still usage errors: nothing is connected for them.
    if (auto problem = trading_usage_problem(cli.command, config.broker.broker_type == BrokerType::Ibkr)) {
        io.err << *problem << "\n";
        return usage_exit_status;
    }

    // base_url is shown for both broker types: it is what the file says.
    io.err << fmt::format("Connecting to {} ({})...\n", config.broker.base_url,
                          broker_type_name(config.broker.broker_type));
    io.err.flush();
    const ConnectFn& connect =
        config.broker.broker_type == BrokerType::Ibkr ? connectors.ibkr : connectors.dxtrade;
    Result<BrokerSession> session = connect(config);
    if (!session) {
        io.err << fmt::format("Connection failed: {}\n", session.error().to_string());
        return 1;
    }
    return dispatch(*session, cli.command, io, timings);
}

namespace {

int dispatch_locate(BrokerSession& session, const LocateArgs& locate, Output io, const Timings& timings) {
    return std::visit(
        [&](const auto& args) -> int {
            using A = std::decay_t<decltype(args)>;
            if constexpr (std::is_same_v<A, LocateDestinationsArgs>)
                return cmd_locate_destinations(session, args, io, timings);
            else if constexpr (std::is_same_v<A, LocateListArgs>)
                return cmd_locate_list(session, args, io, timings);
            else if constexpr (std::is_same_v<A, LocateRequestArgs>)
                return cmd_locate_request(session, args, io, timings);
            else if constexpr (std::is_same_v<A, LocateAcceptArgs>)
                return cmd_locate_accept(session, args, io, timings);
            else
                return cmd_locate_decline(session, args, io, timings);
        },
        locate.action);
}

}  // namespace

int dispatch(BrokerSession& session, const Command& command, Output io, const Timings& timings) {
    return std::visit(
        [&](const auto& args) -> int {
            using A = std::decay_t<decltype(args)>;
            if constexpr (std::is_same_v<A, StatusArgs>)
                return cmd_status(session, args, io, timings);
            else if constexpr (std::is_same_v<A, PositionsArgs>)
                return cmd_positions(session, args, io, timings);
            else if constexpr (std::is_same_v<A, OrdersArgs>)
                return cmd_orders(session, args, io, timings);
            else if constexpr (std::is_same_v<A, AccountsArgs>)
                return cmd_accounts(session, args, io, timings);
            else if constexpr (std::is_same_v<A, ProbeHistoryArgs>)
                return cmd_probe_history(session, args, io, timings);
            else if constexpr (std::is_same_v<A, OrderHistoryArgs>)
                return cmd_order_history(session, args, io, timings);
            else if constexpr (std::is_same_v<A, LookupArgs>)
                return cmd_lookup(session, args, io, timings);
            else if constexpr (std::is_same_v<A, OrderArgs>)
                return cmd_order(session, args, io, timings);
            else if constexpr (std::is_same_v<A, CancelArgs>)
                return cmd_cancel(session, args, io, timings);
            else if constexpr (std::is_same_v<A, CloseArgs>)
                return cmd_close(session, args, io, timings);
            else if constexpr (std::is_same_v<A, QuoteArgs>)
                return cmd_quote(session, args, io, timings);
            else
                return dispatch_locate(session, args, io, timings);
        },
        command);
}

int run_program(int argc, const char* const* argv, Output io) {
    std::expected<Cli, int> cli = parse_command_line(argc, argv, io);
    if (!cli) return cli.error();
    int status = run(*cli, io);
    io.out.flush();
    io.err.flush();
    return status;
}

}  // namespace kestrix::cli
