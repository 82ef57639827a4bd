// The WebSocket frame codec and the opening handshake texts, without a network.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/net/ws_frame.hpp"
#include "core/net/ws_handshake.hpp"

namespace kestrix::net {
namespace {

using ::testing::HasSubstr;

// A server frame (unmasked) as the decoder receives it.
std::string server_frame(std::uint8_t first_byte, std::string_view payload) {
    // first_byte carries FIN, the reserved bits and the opcode as they go on the wire, so a test
    // can also build frames that break the protocol. 0x81 is a complete text, 0x01 opens a
    // fragmented one, and 0x80 is the final continuation.
    std::string out(1, static_cast<char>(first_byte));
    std::uint64_t n = payload.size();
    // The top bit of the second byte is the mask flag, so lengths under 126 leave it clear and the
    // frame counts as unmasked. 126 and 127 announce a 16-bit or 64-bit length instead: 300 bytes
    // become 126, 0x01, 0x2C.
    if (n < 126) {
        out.push_back(static_cast<char>(n));
    } else if (n < 65536) {
        out.push_back(126);
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xFF));
    } else {
        out.push_back(127);
        // Network byte order, highest byte first: 70000 is 0x11170 and goes out as five zero
        // bytes, then 01 11 70.
        for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>((n >> s) & 0xFF));
    }
    return out + std::string(payload);
}

// Drains the decoder until it needs more bytes. A WsInvalid is kept as the last element and ends
// the loop, because a failed decoder keeps returning WsInvalid and would otherwise never let it
// finish.
std::vector<WsDecodeResult> decode_all(WsFrameDecoder& d) {
    std::vector<WsDecodeResult> out;
    for (;;) {
        auto r = d.next();
        if (std::holds_alternative<WsIncomplete>(r)) return out;
        out.push_back(r);
        if (std::holds_alternative<WsInvalid>(r)) return out;
    }
}

TEST(NetWsCodec, EncodesMaskedClientFramesWithTheShortestLength) {
    const WsMask mask{0x11, 0x22, 0x33, 0x44};
    struct Case {
        std::size_t size;
        std::string header;  // after the first byte, before the mask
    };
    // The sizes sit on both sides of each switch in length form. The first header byte is 0x80
    // (masked) plus the length or marker, so 125 gives 0xFD and 126 gives 0xFE followed by 00 7E.
    // Headers holding zero bytes need the explicit count, since a plain literal would be cut at
    // the first one.
    for (const Case& c : {Case{0, "\x80"}, Case{125, "\xFD"}, Case{126, std::string("\xFE\x00\x7E", 3)},
                          Case{65535, "\xFE\xFF\xFF"},
                          Case{65536, std::string("\xFF\x00\x00\x00\x00\x00\x01\x00\x00", 9)}}) {
        SCOPED_TRACE(c.size);
        std::string payload(c.size, 'a');
        std::string frame = encode_client_frame(WsOpcode::Text, payload, mask);
        // Opcode byte, length header, four mask bytes, payload: for size 126 that is 1 + 3 + 4 +
        // 126 = 134.
        ASSERT_EQ(frame.size(), 1 + c.header.size() + 4 + c.size);
        EXPECT_EQ(static_cast<std::uint8_t>(frame[0]), 0x81);
        EXPECT_EQ(frame.substr(1, c.header.size()), c.header);
        EXPECT_EQ(frame.substr(1 + c.header.size(), 4), "\x11\x22\x33\x44");
        std::string unmasked = frame.substr(1 + c.header.size() + 4);
        // XOR with the same mask byte undoes the masking: 'a' (0x61) travels as 0x70 under 0x11
        // and comes back as 0x61.
        for (std::size_t i = 0; i < unmasked.size(); ++i) unmasked[i] = static_cast<char>(unmasked[i] ^ mask[i % 4]);
        EXPECT_EQ(unmasked, payload);
    }
    // An empty Close is 88 80 and the mask; a non-final frame has FIN clear.
    EXPECT_EQ(encode_client_frame(WsOpcode::Close, "", mask), std::string("\x88\x80\x11\x22\x33\x44", 6));
    EXPECT_EQ(static_cast<std::uint8_t>(encode_client_frame(WsOpcode::Text, "x", mask, false)[0]), 0x01);
}

TEST(NetWsCodec, DecodesTheSameMessagesWhateverTheSplit) {
    // One text is spread over the frames 0x01, 0x00 and 0x80 with a Ping after its first fragment.
    // The 300 and 70000 byte payloads bring in the 16-bit and 64-bit lengths, and the Close body
    // is status 1000 in two bytes.
    const std::string stream = server_frame(0x81, "hello") + server_frame(0x01, "frag") + server_frame(0x89, "p1") +
                               server_frame(0x00, "men") + server_frame(0x80, "ted") +
                               server_frame(0x82, std::string(300, '\0')) + server_frame(0x8A, "") +
                               server_frame(0x81, std::string(70000, 'z')) + server_frame(0x88, "\x03\xE8");
    // Nine frames give seven results: the three fragments yield one text, which appears only after
    // its last frame, so the Ping sent in between comes first.
    const std::vector<WsDecodeResult> expected{
        WsMessage{WsMessageKind::Text, "hello"},
        WsMessage{WsMessageKind::Ping, "p1"},
        WsMessage{WsMessageKind::Text, "fragmented"},
        WsMessage{WsMessageKind::Binary, std::string(300, '\0')},
        WsMessage{WsMessageKind::Pong, ""},
        WsMessage{WsMessageKind::Text, std::string(70000, 'z')},
        WsMessage{WsMessageKind::Close, "\x03\xE8"},
    };
    // Pieces of one byte cut through every header and length field, while the last size delivers
    // the whole stream in a single feed.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{4096}, stream.size()}) {
        SCOPED_TRACE(piece);
        WsFrameDecoder d;
        std::vector<WsDecodeResult> got;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            // substr shortens the last piece when fewer bytes remain, so no size has to divide the
            // stream evenly.
            d.feed(std::string_view(stream).substr(at, piece));
            auto more = decode_all(d);
            got.insert(got.end(), more.begin(), more.end());
        }
        EXPECT_EQ(got, expected);
        EXPECT_EQ(d.buffered(), 0u);
    }
}

TEST(NetWsCodec, RejectsProtocolViolationsAndStaysRejected) {
    struct Case {
        std::string what;
        std::string bytes;
        std::string reason;
    };
    // One byte over the limit used below, and only the ten header bytes are present.
    const std::string big_header = std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x00\x01", 10);  // 65537 bytes
    // Most cases break a single rule through the first byte: 0xC1 sets a reserved bit on a text,
    // 0x83 uses opcode 3, 0x09 is a Ping without FIN. In the last case both fragments fit the
    // limit alone, but 40000 + 30000 exceeds it, so the limit also covers the joined message.
    for (const Case& c : {
             Case{"reserved bit", server_frame(0xC1, "x"), "reserved bits"},
             Case{"unknown opcode", server_frame(0x83, "x"), "unknown opcode 3"},
             Case{"masked server frame", std::string("\x81\x81\x00\x00\x00\x00x", 7), "masked"},
             Case{"fragmented ping", server_frame(0x09, "x"), "fragmented control"},
             Case{"long ping", server_frame(0x89, std::string(126, 'p')), "control frame longer"},
             Case{"continuation first", server_frame(0x80, "x"), "continuation frame without"},
             Case{"text inside fragments", server_frame(0x01, "a") + server_frame(0x81, "b"), "new data frame"},
             Case{"top length bit", std::string("\x81\x7F\x80\x00\x00\x00\x00\x00\x00\x00", 10), "most significant"},
             // The limit is checked on the declared length, before any payload byte arrives.
             Case{"declared too big", big_header, "message too big: 65537 bytes exceed the limit of 65536"},
             Case{"fragments too big", server_frame(0x01, std::string(40000, 'a')) + server_frame(0x80, std::string(30000, 'b')),
                  "message too big: 70000 bytes"},
         }) {
        SCOPED_TRACE(c.what);
        WsFrameDecoder d(65536);
        d.feed(c.bytes);
        auto got = decode_all(d);
        // An empty list would mean the decoder was still waiting for bytes instead of rejecting
        // them.
        ASSERT_FALSE(got.empty());
        const auto* invalid = std::get_if<WsInvalid>(&got.back());
        ASSERT_NE(invalid, nullptr);
        EXPECT_THAT(invalid->reason, HasSubstr(c.reason));
        EXPECT_TRUE(d.failed());
        // A well-formed frame fed afterwards must not revive the decoder: the failure is
        // permanent.
        d.feed(server_frame(0x81, "ok"));
        EXPECT_TRUE(std::holds_alternative<WsInvalid>(d.next()));
    }
}

TEST(NetWsCodec, ParsesWebSocketUrls) {
    struct Case {
        std::string url;
        bool tls;
        std::string authority, host, port, target;
    };
    // The cases cover the default ports (443 and 80), a scheme in capitals, a missing path that
    // becomes "/", also in front of a bare query, and a fragment that is dropped. An IPv6 literal
    // keeps its brackets in the authority but loses them in the host.
    for (const Case& c : {
             Case{"wss://demo.example.com/client/connector?a=1&b=%2F", true, "demo.example.com", "demo.example.com",
                  "443", "/client/connector?a=1&b=%2F"},
             Case{"ws://127.0.0.1:8080/base/client/connector", false, "127.0.0.1:8080", "127.0.0.1", "8080",
                  "/base/client/connector"},
             Case{"WS://h", false, "h", "h", "80", "/"},
             Case{"ws://h?x=1", false, "h", "h", "80", "/?x=1"},
             Case{"wss://[::1]:9443/p#frag", true, "[::1]:9443", "::1", "9443", "/p"},
         }) {
        SCOPED_TRACE(c.url);
        auto u = parse_ws_url(c.url);
        ASSERT_TRUE(u) << u.error();
        EXPECT_EQ(u->tls, c.tls);
        EXPECT_EQ(u->authority, c.authority);
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->port, c.port);
        EXPECT_EQ(u->target, c.target);
    }
    // In turn: wrong scheme, single slash, no host twice, port above 65535, port not numeric, user
    // info, space in the target, unclosed bracket.
    for (std::string bad : {"https://h/", "ws:/h", "ws://", "ws://:80/", "ws://h:99999/", "ws://h:x/",
                            "ws://user@h/", "ws://h/a b", "ws://[::1/"}) {
        EXPECT_FALSE(parse_ws_url(bad)) << bad;
    }
}

TEST(NetWsCodec, UpgradeRequestAndAnswerCheck) {
    // The key/accept pair of the protocol's own example.
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    EXPECT_EQ(ws_accept_for(key), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // Base64 turns 16 bytes into six groups of four characters, padding included.
    EXPECT_EQ(new_ws_key().size(), 24u);
    EXPECT_NE(new_ws_key(), new_ws_key());

    auto url = parse_ws_url("wss://h.test:8443/client/connector?X=0");
    ASSERT_TRUE(url);
    // The whole text is compared, which pins the header order. An empty cookie still produces its
    // Cookie line, and Host keeps the explicit port.
    EXPECT_EQ(build_upgrade_request(*url, "", "https://h.test:8443", key),
              "GET /client/connector?X=0 HTTP/1.1\r\n"
              "Host: h.test:8443\r\n"
              "Cookie: \r\n"
              "Origin: https://h.test:8443\r\n"
              "Connection: Upgrade\r\n"
              "Upgrade: websocket\r\n"
              "Sec-WebSocket-Version: 13\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "\r\n");
    // A line break inside a value would start a header of its own, so the builder returns an error
    // instead of a request; a lone line feed is enough.
    EXPECT_FALSE(build_upgrade_request(*url, "a=1\r\nX: y", "o", key));
    EXPECT_FALSE(build_upgrade_request(*url, "", "o\n", key));

    // Header names and the upgrade token match in any letter case, Connection is searched as a
    // comma-separated list, and the unrelated Date header is ignored. The head is passed without
    // its closing blank line.
    const std::string good =
        "HTTP/1.1 101 Switching Protocols\r\nupgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n"
        "Date: x\r\nsec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
    EXPECT_TRUE(check_upgrade_answer(good, key));
    struct Case {
        std::string head;
        std::string reason;
    };
    // Apart from the refused status and the garbage, each head is a 101 answer with one required
    // header missing or wrong, and the reason has to name that header.
    for (const Case& c : {
             Case{"HTTP/1.1 403 Forbidden\r\nUpgrade: websocket", "upgrade refused: HTTP/1.1 403 Forbidden"},
             Case{"HTTP/1.1 101 OK\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=",
                  "Upgrade: websocket"},
             Case{"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=",
                  "Connection: upgrade"},
             Case{"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade", "without Sec-WebSocket-Accept"},
             Case{"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: x",
                  "Sec-WebSocket-Accept mismatch"},
             Case{"garbage", "upgrade refused"},
         }) {
        auto r = check_upgrade_answer(c.head, key);
        ASSERT_FALSE(r) << c.head;
        EXPECT_THAT(r.error(), HasSubstr(c.reason));
    }
}

}  // namespace
}  // namespace kestrix::net
