// Left out of the build once cli/cmd_history.cpp exists.
#include "cli/commands.hpp"
#include "cli/pending.hpp"

namespace kestrix::cli {
int cmd_probe_history(BrokerSession&, const ProbeHistoryArgs&, Output io, const Timings&) { return command_not_available(io, "probe-history"); }
int cmd_order_history(BrokerSession&, const OrderHistoryArgs&, Output io, const Timings&) { return command_not_available(io, "order-history"); }
}  // namespace kestrix::cli
