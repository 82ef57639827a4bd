/*
 * Turns outgoing payloads into masked frames and a received byte stream back into whole messages.
 * feed() appends bytes to buf_, and next() parses frames from pos_ until a message is ready, the
 * bytes run out or the protocol is broken. One feed can hold several messages, so next() has to be
 * called until it stops returning a WsMessage. Fragments gather in message_ between calls, and the
 * first violation is stored and repeated by later calls.
 */
#include "core/net/ws_frame.hpp"

#include <fmt/format.h>

#include <optional>

#include "core/util/huge_pages.hpp"

namespace kestrix::net {
namespace {

// The largest length the 7-bit field holds by itself; 126 and 127 announce a longer length field.
constexpr std::size_t max_control_payload = 125;

bool is_control(std::uint8_t opcode) { return (opcode & 0x8) != 0; }

// Opcode 0 also gives nullopt, because a continuation has no kind of its own; next() tests for 0
// before treating nullopt as an unknown opcode.
std::optional<WsMessageKind> kind_of(std::uint8_t opcode) {
    switch (opcode) {
        case 0x1: return WsMessageKind::Text;
        case 0x2: return WsMessageKind::Binary;
        case 0x8: return WsMessageKind::Close;
        case 0x9: return WsMessageKind::Ping;
        case 0xA: return WsMessageKind::Pong;
        default: return std::nullopt;
    }
}

}  // namespace

std::string encode_client_frame(WsOpcode opcode, std::string_view payload, WsMask mask, bool fin) {
    std::string out;
    // 14 is the longest header: 2 fixed bytes, 8 length bytes and 4 mask bytes.
    out.reserve(payload.size() + 14);
    out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | static_cast<std::uint8_t>(opcode)));
    const std::uint64_t len = payload.size();
    if (len <= 125) {
        out.push_back(static_cast<char>(0x80 | len));
    } else if (len <= 0xFFFF) {
        // A 300-byte payload gives 0xFE 0x01 0x2C: the mask bit with 126, then 300 in big-endian
        // order.
        out.push_back(static_cast<char>(0x80 | 126));
        out.push_back(static_cast<char>((len >> 8) & 0xFF));
        out.push_back(static_cast<char>(len & 0xFF));
    } else {
        out.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((len >> shift) & 0xFF));
    }
    for (std::uint8_t m : mask) out.push_back(static_cast<char>(m));
    // The receiver repeats this XOR with the mask bytes sent just before, so the mask index has to
    // start at 0 in each frame.
    for (std::size_t i = 0; i < payload.size(); ++i) {
        out.push_back(static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ mask[i % 4]));
    }
    return out;
}

WsFrameDecoder::WsFrameDecoder(std::size_t max_message_size) : max_(max_message_size) {}

void WsFrameDecoder::feed(std::string_view bytes) {
    if (failed_) return;
    buf_.append(bytes);
}

std::size_t WsFrameDecoder::buffered() const { return buf_.size() - pos_ + message_.size(); }

WsDecodeResult WsFrameDecoder::next() {
    auto invalid = [this](std::string reason) -> WsDecodeResult {
        failed_ = true;
        failure_ = std::move(reason);
        buf_.clear();
        pos_ = 0;
        message_.clear();
        return WsInvalid{failure_};
    };
    // Consumed bytes are erased when parsing pauses, not after each message, so a run of small
    // messages does not shift the rest of the buffer every time.
    auto incomplete = [this]() -> WsDecodeResult {
        if (pos_ > 0) {
            buf_.erase(0, pos_);
            pos_ = 0;
        }
        return WsIncomplete{};
    };
    if (failed_) return WsInvalid{failure_};

    for (;;) {
        const std::size_t avail = buf_.size() - pos_;
        if (avail < 2) return incomplete();
        const auto* p = reinterpret_cast<const std::uint8_t*>(buf_.data() + pos_);
        const bool fin = (p[0] & 0x80) != 0;
        const std::uint8_t opcode = p[0] & 0x0F;
        const bool masked = (p[1] & 0x80) != 0;
        const std::uint8_t len7 = p[1] & 0x7F;

        // Header checks that need only the first two bytes.
        if ((p[0] & 0x70) != 0) return invalid("reserved bits set in a frame");
        if (opcode != 0 && !kind_of(opcode)) return invalid(fmt::format("unknown opcode {}", opcode));
        if (masked) return invalid("masked frame from the server");
        // Control frames skip the in_message_ checks because they may arrive between the fragments
        // of a data message.
        if (is_control(opcode)) {
            if (!fin) return invalid("fragmented control frame");
            if (len7 > max_control_payload) return invalid("control frame longer than 125 bytes");
        } else if (opcode == 0 && !in_message_) {
            return invalid("continuation frame without a started message");
        } else if (opcode != 0 && in_message_) {
            return invalid("new data frame inside a fragmented message");
        }

        // Payload length.
        const std::size_t header_len = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
        if (avail < header_len) return incomplete();
        std::uint64_t len = len7;
        if (len7 == 126) {
            len = (std::uint64_t{p[2]} << 8) | p[3];
        } else if (len7 == 127) {
            len = 0;
            for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
            if (len >> 63) return invalid("frame length with the most significant bit set");
        }

        // The size limit is checked on the declared length, before the payload is waited for.
        const std::uint64_t so_far = (!is_control(opcode) && in_message_) ? message_.size() : 0;
        // With a limit of 100 and 60 bytes already joined, a fragment declaring 50 is refused,
        // since 110 exceeds 100. Control frames are exempt: they hold at most 125 bytes and are
        // not added to message_.
        if (!is_control(opcode) && (len > max_ || so_far + len > max_)) {
            return invalid(fmt::format("message too big: {} bytes exceed the limit of {}", so_far + len, max_));
        }
        if (avail - header_len < len) {
            // Room for the whole frame at once, so a large message is not copied again each time the
            // buffer would grow.
            if (!is_control(opcode)) {
                const std::size_t had = buf_.capacity();
                buf_.reserve(pos_ + header_len + static_cast<std::size_t>(len));
                // Advice is given only when reserve() changed the capacity, not on each call while
                // the payload trickles in.
                if (buf_.capacity() != had) advise_huge_pages(buf_.data(), buf_.capacity());
            }
            return incomplete();
        }

        // This view points into buf_, so the payload must be copied or moved out before buf_ is
        // changed.
        std::string_view payload(buf_.data() + pos_ + header_len, static_cast<std::size_t>(len));
        pos_ += header_len + static_cast<std::size_t>(len);

        // WsIncomplete stands for "no message yet" here; if it is still set at the end of the
        // pass, the loop goes on to the next frame.
        WsDecodeResult out = WsIncomplete{};
        if (is_control(opcode)) {
            out = WsMessage{*kind_of(opcode), std::string(payload)};
        } else if (opcode != 0) {
            // Handing over the buffer requires the payload to be its tail: the erase drops
            // everything before the payload, and nothing after it may be lost.
            if (fin && pos_ == buf_.size() && buf_.size() > (64u << 10)) {
                // A large message that ends the buffered bytes: hand the buffer over instead of copying it.
                buf_.erase(0, pos_ - static_cast<std::size_t>(len));
                out = WsMessage{*kind_of(opcode), std::move(buf_)};
                buf_ = std::string();
                pos_ = 0;
            } else if (fin) {
                out = WsMessage{*kind_of(opcode), std::string(payload)};
            } else {
                in_message_ = true;
                // Continuation frames carry opcode 0, so the kind must be remembered from the
                // first fragment.
                message_kind_ = *kind_of(opcode);
                message_.assign(payload);
            }
        } else {
            message_.append(payload);
            if (fin) {
                in_message_ = false;
                out = WsMessage{message_kind_, std::move(message_)};
                // A moved-from string has unspecified contents; clearing it keeps buffered() and
                // the next size check right.
                message_.clear();
            }
        }
        if (pos_ == buf_.size()) {
            buf_.clear();
            pos_ = 0;
        }
        if (std::holds_alternative<WsMessage>(out)) return out;
    }
}

}  // namespace kestrix::net
