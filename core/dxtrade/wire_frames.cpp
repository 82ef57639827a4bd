#include "core/dxtrade/wire_frames.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "core/dxtrade/wire_envelope.hpp"

namespace kestrix::dxtrade {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// UTF-16 units contributed by one byte: a 4-byte lead makes a surrogate pair, continuation bytes belong
// to their lead.
std::size_t utf16_weight(unsigned char c) {
    if (is_continuation(c)) return 0;
    if (c >= 0xF0 && c <= 0xF7) return 2;
    return 1;
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

class FrameScanner {
public:
    explicit FrameScanner(std::string_view frame)
        // Successful prefixes consume what they count, so honest frames never come near this; it bounds
        // the work of prefixes that do not fit (each may count and parse up to its length).
        : frame_(frame), prefix_budget_(2 * frame.size() + 4096) {}

    AtmosphereFrame run() {
        std::size_t pos = 0;
        while (pos < frame_.size()) {
            if (auto end = take_prefixed(pos)) {
                pos = *end;
                if (pos < frame_.size() && frame_[pos] == '|') ++pos;
                continue;
            }
            const auto bar = frame_.find('|', pos);
            const auto end = bar == std::string_view::npos ? frame_.size() : bar;
            take_piece(frame_.substr(pos, end - pos));
            pos = end == frame_.size() ? end : end + 1;
        }
        return std::move(out_);
    }

private:
    // At `pos`: digits, '|', then an envelope of exactly that many UTF-16 units. Returns the position just
    // after what was consumed, or nullopt to let the split rule handle `pos`.
    std::optional<std::size_t> take_prefixed(std::size_t pos) {
        std::size_t digits_end = pos;
        while (digits_end < frame_.size() && is_digit(frame_[digits_end])) ++digits_end;
        if (digits_end == pos || digits_end >= frame_.size() || frame_[digits_end] != '|') return std::nullopt;

        std::size_t units = 0;
        const auto [ptr, ec] = std::from_chars(frame_.data() + pos, frame_.data() + digits_end, units);
        if (ec != std::errc{} || ptr != frame_.data() + digits_end) return std::nullopt;

        const std::size_t start = digits_end + 1;
        const std::string_view rest = frame_.substr(start);
        // Only an object can be an envelope; anything else (a tracking id, another length) is left to the
        // split rule without counting.
        const auto first = rest.find_first_not_of(" \t\r\n");
        if (first == std::string_view::npos || rest[first] != '{') return std::nullopt;
        if (units > rest.size() || units > prefix_budget_) return std::nullopt;
        prefix_budget_ -= units;

        const auto bytes = utf16_prefix_bytes(rest, units);
        if (!bytes) return std::nullopt;
        const std::string_view text = rest.substr(0, *bytes);
        if (auto message = decode_envelope_text(text)) {
            out_.messages.push_back(std::move(*message));
            return start + *bytes;
        }
        // The counted text is exactly the next split piece: the split rule would parse the same text and
        // drop it too, so skip it without parsing twice.
        const std::size_t after = start + *bytes;
        if (text.find('|') == std::string_view::npos && (after == frame_.size() || frame_[after] == '|'))
            return after;
        return std::nullopt;
    }

    void take_piece(std::string_view piece) {
        if (piece.empty() || all_digits(piece)) return;
        if (!out_.tracking_id && is_tracking_id(piece)) {
            out_.tracking_id = std::string(piece);
            return;
        }
        if (auto message = decode_envelope_text(piece)) out_.messages.push_back(std::move(*message));
    }

    std::string_view frame_;
    std::size_t prefix_budget_;
    AtmosphereFrame out_;
};

}  // namespace

std::optional<std::size_t> utf16_prefix_bytes(std::string_view text, std::size_t units) {
    std::size_t count = 0;
    std::size_t i = 0;
    while (count < units) {
        if (units - count >= 8 && text.size() - i >= 8) {  // eight ASCII bytes at once: the usual case
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, sizeof word);
            if ((word & 0x8080808080808080ull) == 0) {
                count += 8;
                i += 8;
                continue;
            }
        }
        if (i == text.size()) return std::nullopt;
        count += utf16_weight(static_cast<unsigned char>(text[i]));
        ++i;
    }
    while (i < text.size() && is_continuation(static_cast<unsigned char>(text[i]))) ++i;
    if (count != units) return std::nullopt;  // the count ends between the two halves of a surrogate pair
    return i;
}

bool is_tracking_id(std::string_view piece) {
    return piece.size() == 36 && std::all_of(piece.begin(), piece.end(), [](char c) {
               return c == '-' || is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

AtmosphereFrame parse_atmosphere_frame(std::string_view frame) { return FrameScanner(frame).run(); }

}  // namespace kestrix::dxtrade
