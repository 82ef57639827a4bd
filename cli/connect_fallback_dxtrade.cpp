// Stands in for the DXtrade connector in builds that do not have it (left out of the build once it exists).
#include "core/dxtrade/connect.hpp"

namespace kestrix::dxtrade {
Result<BrokerSession> connect(const Config&, const Timings&) { return fail(Error::config("the DXtrade connector is not available in this build")); }
}  // namespace kestrix::dxtrade
