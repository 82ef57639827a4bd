// Left out of the build once cli/cmd_locate.cpp exists.
#include "cli/commands.hpp"
#include "cli/pending.hpp"

namespace kestrix::cli {
int cmd_locate_destinations(BrokerSession&, const LocateDestinationsArgs&, Output io, const Timings&) { return command_not_available(io, "locate destinations"); }
int cmd_locate_list(BrokerSession&, const LocateListArgs&, Output io, const Timings&) { return command_not_available(io, "locate list"); }
// No stream is started and no request is sent.
int cmd_locate_request(BrokerSession&, const LocateRequestArgs&, Output io, const Timings&) { return command_not_available(io, "locate request"); }
int cmd_locate_accept(BrokerSession&, const LocateAcceptArgs&, Output io, const Timings&) { return command_not_available(io, "locate accept"); }
int cmd_locate_decline(BrokerSession&, const LocateDeclineArgs&, Output io, const Timings&) { return command_not_available(io, "locate decline"); }
}  // namespace kestrix::cli
