#pragma once
// The DXtrade connector's one entry point.

#include "core/broker/broker.hpp"
#include "core/config/config.hpp"
#include "core/util/error.hpp"
#include "core/broker/timings.hpp"

namespace kestrix::dxtrade {

// Logs in, opens the WebSocket with its snapshot, selects the configured account, applies the live-account
// guard and makes sure a default stock route exists. Returns the session (state filled from the snapshot,
// shared handle, unstarted streamer) or the first failure; no partial session is returned. Blocks the
// calling thread for the whole sequence. The program always passes the default timings.
Result<BrokerConnection> connect(const Config& config, const Timings& timings = Timings::defaults());

}  // namespace kestrix::dxtrade
