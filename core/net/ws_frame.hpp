#pragma once
// WebSocket frame codec (RFC 6455), pure functions over bytes: no socket, no clock.
//
// The client side encodes masked frames; the decoder reads the server's unmasked frames. The decoder is fed
// bytes as they arrive and yields one complete message at a time, "incomplete" when it needs more bytes,
// or "invalid" when the stream breaks the protocol (after which it stays invalid: a WebSocket byte stream
// cannot be resynchronised).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace kestrix::net {

enum class WsOpcode : std::uint8_t {
    Continuation = 0x0,
    Text = 0x1,
    Binary = 0x2,
    Close = 0x8,
    Ping = 0x9,
    Pong = 0xA,
};

using WsMask = std::array<std::uint8_t, 4>;

// One client frame: FIN (unless `fin` is false), the opcode, the payload length in its shortest form
// (7 bits, 16 bits or 64 bits big-endian), the mask, and the payload XOR-ed with the mask.
std::string encode_client_frame(WsOpcode opcode, std::string_view payload, WsMask mask, bool fin = true);

enum class WsMessageKind { Text, Binary, Close, Ping, Pong };

// A whole message: data frames joined across continuations, or one control frame. A Close payload is
// the raw bytes (empty, or a 2-byte status code followed by a reason).
struct WsMessage {
    WsMessageKind kind = WsMessageKind::Text;
    std::string payload;
    bool operator==(const WsMessage&) const = default;
};

struct WsIncomplete {
    bool operator==(const WsIncomplete&) const = default;
};
struct WsInvalid {
    std::string reason;
    bool operator==(const WsInvalid&) const = default;
};
using WsDecodeResult = std::variant<WsMessage, WsIncomplete, WsInvalid>;

class WsFrameDecoder {
public:
    // A year of order history arrives as one message (about 70 MB for 100,000 orders).
    static constexpr std::size_t default_max_message_size = 256u * 1024u * 1024u;

    // `max_message_size` bounds a data message (the sum of its fragments); it is checked on the declared
    // frame lengths before their payload is buffered.
    explicit WsFrameDecoder(std::size_t max_message_size = default_max_message_size);

    // Appends received bytes.
    void feed(std::string_view bytes);

    // The next complete message, WsIncomplete when more bytes are needed (partial frames and partial
    // fragmented messages are kept for the next call), or WsInvalid on a protocol violation: reserved bits
    // set, unknown opcode, masked server frame, fragmented or oversized (> 125 bytes) control frame,
    // continuation without a started message, a new data frame inside a fragmented one, a 64-bit length
    // with the top bit set, or a message over the size limit.
    // Control frames between the fragments of a data message are returned as they come.
    WsDecodeResult next();

    // Bytes received but not yet returned as part of a message.
    std::size_t buffered() const;
    bool failed() const { return failed_; }

private:
    std::string buf_;        // undecoded bytes; decoding starts at pos_
    std::size_t pos_ = 0;
    std::size_t max_;
    bool in_message_ = false;  // a fragmented data message is being joined
    WsMessageKind message_kind_ = WsMessageKind::Text;
    std::string message_;      // fragments joined so far
    bool failed_ = false;
    std::string failure_;
};

}  // namespace kestrix::net
