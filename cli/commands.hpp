#pragma once
// One entry function per command. Each takes the broker connection, its parsed arguments, the output
// pair and the protocol waits, and returns the process exit status (0 success, 1 failure it reported).
// A command writes its result to io.out and progress/errors to io.err; it never applies stream events to
// broker.state. Commands that wait for events use the procedures in cli/stream.hpp.
//
// Where they live: reports (status, positions, orders, accounts) in cli/reports.cpp; order-history and
// probe-history in cli/cmd_history.cpp; lookup in cli/cmd_lookup.cpp; the locate actions in
// cli/cmd_locate.cpp.

#include "cli/command.hpp"
#include "cli/output.hpp"
#include "core/broker/broker.hpp"
#include "core/broker/timings.hpp"

namespace kestrix {
class LiveConnection;
}

namespace kestrix::cli {

int cmd_status(BrokerConnection& broker, const StatusArgs& args, Output io, const Timings& timings);
int cmd_positions(BrokerConnection& broker, const PositionsArgs& args, Output io, const Timings& timings);
int cmd_orders(BrokerConnection& broker, const OrdersArgs& args, Output io, const Timings& timings);
int cmd_accounts(BrokerConnection& broker, const AccountsArgs& args, Output io, const Timings& timings);

int cmd_probe_history(BrokerConnection& broker, const ProbeHistoryArgs& args, Output io, const Timings& timings);
int cmd_order_history(BrokerConnection& broker, const OrderHistoryArgs& args, Output io, const Timings& timings);

int cmd_lookup(BrokerConnection& broker, const LookupArgs& args, Output io, const Timings& timings);

int cmd_locate_destinations(BrokerConnection& broker, const LocateDestinationsArgs& args, Output io,
                            const Timings& timings);
int cmd_locate_list(BrokerConnection& broker, const LocateListArgs& args, Output io, const Timings& timings);
int cmd_locate_request(BrokerConnection& broker, const LocateRequestArgs& args, Output io, const Timings& timings);
int cmd_locate_accept(BrokerConnection& broker, const LocateAcceptArgs& args, Output io, const Timings& timings);
int cmd_locate_decline(BrokerConnection& broker, const LocateDeclineArgs& args, Output io, const Timings& timings);

// Trading (cli/cmd_trade.cpp) and quotes (cli/cmd_quote.cpp).
int cmd_order(BrokerConnection& broker, const OrderArgs& args, Output io, const Timings& timings);
int cmd_cancel(BrokerConnection& broker, const CancelArgs& args, Output io, const Timings& timings);
int cmd_close(BrokerConnection& broker, const CloseArgs& args, Output io, const Timings& timings);
int cmd_quote(BrokerConnection& broker, const QuoteArgs& args, Output io, const Timings& timings);

// The stream commands (cli/cmd_watch.cpp, cli/cmd_events.cpp): they run until told to stop (an
// InterruptScope's signal, the asking side gone), their --duration or --count. events follows a live
// connection across its reconnects.
int cmd_watch(BrokerConnection& broker, const WatchArgs& args, Output io, const Timings& timings);
int cmd_events(LiveConnection& live, const EventsArgs& args, Output io);

}  // namespace kestrix::cli
