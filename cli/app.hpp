#pragma once
// The program from the command line to the exit status: parse, load the configuration, apply the broker
// override, connect, run one command.

#include "cli/command.hpp"
#include "cli/output.hpp"
#include "core/broker/broker.hpp"
#include "core/config/config.hpp"
#include "core/connectors/connectors.hpp"
#include "core/broker/timings.hpp"

namespace kestrix::cli {

// Everything after parsing, in order: load_config (failure: "Error loading config: {}", 1), the
// --broker override ("Unknown broker type '{}' (expected: dxtrade, ibkr)", 1), "Connecting to {} ({})...",
// connect with the configured broker type's entry of `connectors` (the program: the real connectors)
// ("Connection failed: {}", 1), then the command's own exit status.
int run(const Cli& cli, Output io, const Connectors& connectors = Connectors::real(),
        const Timings& timings = Timings::defaults());

// Runs one command against a broker connection. `events` makes the connection the first of a live
// connection of its own, which connects again with `reconnect` when it is lost (none: it stays lost).

int dispatch(BrokerConnection& broker, const Command& command, Output io, const Timings& timings);

// The whole program: parse_command_line, then run.
int run_program(int argc, const char* const* argv, Output io);

}  // namespace kestrix::cli
