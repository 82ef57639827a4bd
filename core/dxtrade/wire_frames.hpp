#pragma once
// Atmosphere text frames: splitting one frame into the tracking identifier and decoded messages.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dxtrade/wire_decode.hpp"

namespace kestrix::dxtrade {

// What one text frame carries: the Atmosphere tracking identifier when the frame holds one, and the
// decoded messages in the order their pieces appear.
struct AtmosphereFrame {
    std::optional<std::string> tracking_id;
    std::vector<DxTradeMessage> messages;
};

// Decodes one text frame. Never fails: a piece that is not a valid envelope is dropped, a body that does
// not decode becomes `Unhandled`.
//
// Pieces are separated by '|'. A piece of digits is a length prefix; when the text that follows its '|'
// holds that many UTF-16 code units (as the server's Java side counts them) and those form one valid
// envelope, the envelope is taken whole, even when it contains '|', and another length may follow it
// directly. When a prefix does not fit, the frame is split at every '|' instead: digit-only pieces are
// skipped, the first 36-character hexadecimal/hyphen piece is the tracking identifier, and every other
// non-empty piece is parsed as one envelope. Work per frame stays linear in its size.
AtmosphereFrame parse_atmosphere_frame(std::string_view frame);

// The number of bytes at the start of `text` that hold exactly `units` UTF-16 code units (a character
// beyond U+FFFF counts two), or nullopt when the text is shorter or the count ends inside a character.
// Malformed UTF-8 counts one unit per byte that is not a continuation byte.
std::optional<std::size_t> utf16_prefix_bytes(std::string_view text, std::size_t units);

// True for a 36-character text of hyphens, digits and the letters A-F/a-f (an Atmosphere tracking id).
bool is_tracking_id(std::string_view piece);

}  // namespace kestrix::dxtrade
