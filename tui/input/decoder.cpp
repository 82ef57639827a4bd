#include "tui/input/decoder.hpp"

namespace kestrix::tui {

InputDecoder::InputDecoder(std::chrono::milliseconds esc_timeout) : esc_timeout_(esc_timeout) {}

// The decoding itself follows in the next change; until then nothing is decoded.
std::vector<InputEvent> InputDecoder::feed(std::string_view, Clock::time_point) { return {}; }
std::optional<InputDecoder::Clock::time_point> InputDecoder::deadline() const { return std::nullopt; }
std::vector<InputEvent> InputDecoder::expire(Clock::time_point) { return {}; }

}  // namespace kestrix::tui
