// Left out of the build once cli/cmd_lookup.cpp exists.
#include "cli/commands.hpp"
#include "cli/pending.hpp"

namespace kestrix::cli {
int cmd_lookup(BrokerSession&, const LookupArgs&, Output io, const Timings&) { return command_not_available(io, "lookup"); }
}  // namespace kestrix::cli
