#pragma once
// Time text on the decoding hot path.

#include <cstdint>
#include <string>

namespace kestrix::dxtrade {

// The same text as epoch_ms_to_iso ("%Y-%m-%dT%H:%M:%SZ", UTC, milliseconds dropped, empty when out of the
// calendar range), formatted directly for instants from 1970 to 9999 instead of through a stream; other
// instants go to epoch_ms_to_iso. Orders carry two such times each, so this is a measurable share of
// decoding an ORDERS message.
std::string iso_time_text(std::int64_t epoch_ms);

}  // namespace kestrix::dxtrade
