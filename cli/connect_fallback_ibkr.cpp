// Stands in for the Interactive Brokers connector in builds that do not have it (left out of the build once it exists).
#include "core/ibkr/connect.hpp"

namespace kestrix::ibkr {
Result<BrokerSession> connect(const Config&, const Timings&) { return fail(Error::config("the Interactive Brokers connector is not available in this build")); }
}  // namespace kestrix::ibkr
