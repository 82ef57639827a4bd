#pragma once
// One entry function per command. Each takes the connected session, its parsed arguments, the output
// pair and the protocol waits, and returns the process exit status (0 success, 1 failure it reported).
// A command writes its result to io.out and progress/errors to io.err; it never applies stream events to
// session.state. Commands that wait for events use the procedures in cli/stream.hpp.
//
// Where they live: reports (status, positions, orders, accounts) in cli/reports.cpp; order-history and
// probe-history in cli/cmd_history.cpp; lookup in cli/cmd_lookup.cpp; the locate actions in
// cli/cmd_locate.cpp.

#include "cli/command.hpp"
#include "cli/output.hpp"
#include "core/broker/broker.hpp"
#include "core/broker/timings.hpp"

namespace kestrix::cli {

int cmd_status(BrokerSession& session, const StatusArgs& args, Output io, const Timings& timings);
int cmd_positions(BrokerSession& session, const PositionsArgs& args, Output io, const Timings& timings);
int cmd_orders(BrokerSession& session, const OrdersArgs& args, Output io, const Timings& timings);
int cmd_accounts(BrokerSession& session, const AccountsArgs& args, Output io, const Timings& timings);

int cmd_probe_history(BrokerSession& session, const ProbeHistoryArgs& args, Output io, const Timings& timings);
int cmd_order_history(BrokerSession& session, const OrderHistoryArgs& args, Output io, const Timings& timings);

int cmd_lookup(BrokerSession& session, const LookupArgs& args, Output io, const Timings& timings);

int cmd_locate_destinations(BrokerSession& session, const LocateDestinationsArgs& args, Output io,
                            const Timings& timings);
int cmd_locate_list(BrokerSession& session, const LocateListArgs& args, Output io, const Timings& timings);
int cmd_locate_request(BrokerSession& session, const LocateRequestArgs& args, Output io, const Timings& timings);
int cmd_locate_accept(BrokerSession& session, const LocateAcceptArgs& args, Output io, const Timings& timings);
int cmd_locate_decline(BrokerSession& session, const LocateDeclineArgs& args, Output io, const Timings& timings);

// Trading (cli/cmd_trade.cpp) and quotes (cli/cmd_quote.cpp).
int cmd_order(BrokerSession& session, const OrderArgs& args, Output io, const Timings& timings);
int cmd_cancel(BrokerSession& session, const CancelArgs& args, Output io, const Timings& timings);
int cmd_close(BrokerSession& session, const CloseArgs& args, Output io, const Timings& timings);
int cmd_quote(BrokerSession& session, const QuoteArgs& args, Output io, const Timings& timings);

}  // namespace kestrix::cli
