#pragma once
// The Interactive Brokers connector's one entry point.

#include "core/broker/broker.hpp"
#include "core/config/config.hpp"
#include "core/util/error.hpp"
#include "core/broker/timings.hpp"

namespace kestrix::ibkr {

// Connects the TWS API client (configured client id plus the process-wide offset), reads the managed
// accounts, applies the live-account guard and fills the state with accounts, account summary, positions
// and open orders. Returns the session (filled state, shared handle, unstarted streamer) or the failure.
// The program always passes the default timings.
Result<BrokerConnection> connect(const Config& config, const Timings& timings = Timings::defaults());

}  // namespace kestrix::ibkr
