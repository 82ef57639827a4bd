/*
 * Runs the WebSocket client against the loopback peer, partly over plain TCP and TLS alike. The
 * `mode` in the URL picks how the peer behaves once the connection is upgraded: echoing,
 * fragmenting, closing, vanishing or sending slowly. A read returns a message or a failure; a
 * timeout leaves the connection usable, while a dropped connection or an oversized message closes
 * it. Most tests therefore connect, set a read timeout and then read, so that a peer that stays
 * quiet fails the test and does not hang it.
 */
#include "core/net/websocket.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <chrono>
#include <thread>

#include "tests/unit/net/peer.hpp"

namespace kestrix::net {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::Peer;
using test::TlsPeer;

// Base options that tests adjust before connecting. The cookie and origin are the values the
// header test looks for, and 5 seconds is ample for a loopback connect; tests of the deadline
// itself lower it. An empty `ca` leaves the default trust store in use.
WsConnectOptions options_for(const std::string& url, std::optional<CaFile> ca = std::nullopt) {
    WsConnectOptions o;
    o.url = url;
    o.cookie = "a=1; b=2";
    o.origin = "https://platform.test";
    o.connect_timeout = Millis(5000);
    o.ca_file = std::move(ca);
    return o;
}

// Throws on failure because ASSERT cannot be used in a function that returns a value. The socket
// is moved out of the result, so the caller becomes its owner.
WebSocket connect_or_fail(const WsConnectOptions& o) {
    auto ws = WebSocket::connect(o);
    if (!ws) throw std::runtime_error("connect failed: " + ws.error().text());
    return std::move(*ws);
}

// The loopback peer over plain TCP or over TLS with a certificate the options trust.
class PlainOrTlsPeer {
public:
    // Fills exactly one of the two members, and that choice later decides between ws and wss.
    // Building the member in place starts the peer process.
    explicit PlainOrTlsPeer(bool tls) {
        if (tls) tls_.emplace();
        else plain_.emplace();
    }
    // Options for the WebSocket route in the given mode.
    WsConnectOptions options(const std::string& mode) const {
        // Must not be called after stop(): both members are empty then, and the plain branch would
        // reach through an empty optional.
        if (tls_) return options_for("wss://" + tls_->peer.authority() + "/ws?mode=" + mode, CaFile{tls_->cert.cert});
        return options_for("ws://" + plain_->authority() + "/ws?mode=" + mode);
    }
    // Ends whichever peer is running, even with a client still connected. Resetting the empty
    // member does nothing, so the mode need not be checked.
    void stop() {
        tls_.reset();
        plain_.reset();
    }

private:
    std::optional<TlsPeer> tls_;
    std::optional<Peer> plain_;
};

// Reads the next message, asserting it arrives without a failure.
WsMessage next_message(WebSocket& ws) {
    // A timeout counts as a failure here too, so tests that expect timeouts call read() directly.
    auto m = ws.read();
    if (!m) throw std::runtime_error("read failed: " + m.error().text());
    return *m;
}

TEST(NetWebSocket, UpgradeCarriesExactlyTheSevenHeadersInOrder) {
    Peer peer;
    // With an empty cookie the header must still be sent, with an empty value, so the list stays
    // at seven names.
    for (std::string cookie : {"a=1; b=2", ""}) {
        SCOPED_TRACE("cookie=" + cookie);
        auto o = options_for("ws://" + peer.authority() + "/ws?mode=echo&x=%2F");
        o.cookie = cookie;
        WebSocket ws = connect_or_fail(o);
        ws.set_read_timeout(Millis(5000));
        // In echo mode the peer's first message is the list of upgrade headers it received, as a
        // JSON array of pairs; echoing starts after that.
        WsMessage first = next_message(ws);
        ASSERT_EQ(first.kind, WsMessageKind::Text);
        auto headers = nlohmann::json::parse(first.payload);
        std::vector<std::string> names;
        for (const auto& h : headers) names.push_back(h.at(0));
        // Compares the complete list, so an additional header or another order fails the test.
        EXPECT_EQ(names, (std::vector<std::string>{"Host", "Cookie", "Origin", "Connection", "Upgrade",
                                                   "Sec-WebSocket-Version", "Sec-WebSocket-Key"}));
        EXPECT_EQ(headers.at(0).at(1), peer.authority());
        EXPECT_EQ(headers.at(1).at(1), cookie);
        EXPECT_EQ(headers.at(2).at(1), "https://platform.test");
        EXPECT_EQ(headers.at(3).at(1), "Upgrade");
        EXPECT_EQ(headers.at(4).at(1), "websocket");
        EXPECT_EQ(headers.at(5).at(1), "13");
        EXPECT_EQ(headers.at(6).at(1).get<std::string>().size(), 24u);  // 16 bytes in Base64

        // A long masked text (16-bit length) comes back intact.
        const std::string text(70000, 'q');
        ASSERT_TRUE(ws.send_text(text));
        EXPECT_EQ(next_message(ws), (WsMessage{WsMessageKind::Text, text}));
        ws.close();
        EXPECT_FALSE(ws.is_open());
        // After close() a read has to fail at once; it must not wait for the timeout.
        EXPECT_FALSE(ws.read());
    }
}

TEST(NetWebSocket, ConnectFailuresCarryTheClientText) {
    // This peer completes the exchange but answers with a wrong Sec-WebSocket-Accept, which the
    // client has to check against the key it sent.
    Peer bad_accept({"--bad-accept"});
    auto ws = WebSocket::connect(options_for("ws://" + bad_accept.authority() + "/ws"));
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().kind(), WsFailure::Kind::Failed);
    EXPECT_EQ(ws.error().to_error().to_string(), "WebSocket error: Sec-WebSocket-Accept mismatch");
    EXPECT_EQ(ws.error().transport(), std::nullopt) << "the connection worked; the answer was wrong";

    Peer silent({"--silent"});
    auto o_silent = options_for("ws://" + silent.authority() + "/ws");
    // The connect timeout also covers the wait for the upgrade answer: the TCP connection succeeds
    // here and nothing follows.
    o_silent.connect_timeout = Millis(300);
    auto no_answer = WebSocket::connect(o_silent);
    ASSERT_FALSE(no_answer);
    EXPECT_EQ(no_answer.error().text(), "timed out waiting for the upgrade answer");
    EXPECT_EQ(no_answer.error().to_error().transport(), TransportKind::TimedOut);

    testsupport::ReservedPort reserved;
    const std::string closed = std::to_string(reserved.port());
    auto refused = WebSocket::connect(options_for("ws://127.0.0.1:" + closed + "/ws"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), WsFailure::Kind::Failed);
    EXPECT_EQ(refused.error().text(), "Connection refused (connecting to 127.0.0.1:" + closed + ")");
    EXPECT_EQ(refused.error().to_error(), Error::websocket(refused.error().text()).with_transport(TransportKind::Refused));

    // A foreign scheme, a missing host, port 0 and user information in the address. They are
    // reported as BadRequest without a transport kind, which sets a wrong argument apart from a
    // failed connection.
    for (std::string url : {"http://127.0.0.1/ws", "ws://", "ws://h:0/", "ws://u@h/"}) {
        auto bad = WebSocket::connect(options_for(url));
        ASSERT_FALSE(bad) << url;
        EXPECT_EQ(bad.error().kind(), WsFailure::Kind::BadRequest) << url;
        EXPECT_EQ(bad.error().transport(), std::nullopt) << url;
    }
    auto o = options_for("ws://127.0.0.1:1/ws");
    o.cookie = "a=1\r\nX-Evil: 1";
    auto injected = WebSocket::connect(o);
    ASSERT_FALSE(injected);
    // BadRequest, not Failed, shows that the line break in the cookie was noticed before a
    // connection to port 1 was tried.
    EXPECT_EQ(injected.error().kind(), WsFailure::Kind::BadRequest);
}

TEST(NetWebSocket, JoinsFragmentsAroundControlFramesAndAnswersPingsOnRequest) {
    Peer peer;
    WebSocket ws = connect_or_fail(options_for("ws://" + peer.authority() + "/ws?mode=frag"));
    ws.set_read_timeout(Millis(5000));
    // The Ping between the fragments surfaces before the joined message.
    EXPECT_EQ(next_message(ws), (WsMessage{WsMessageKind::Ping, "p1"}));
    // The client hands pings to the caller and leaves the reply to it. Sending one between two
    // fragments must not disturb the message being joined.
    ASSERT_TRUE(ws.send_pong("p1"));
    EXPECT_EQ(next_message(ws), (WsMessage{WsMessageKind::Text, "fragmented"}));
    WsMessage ping = next_message(ws);
    EXPECT_EQ(ping, (WsMessage{WsMessageKind::Ping, "pp"}));
    ASSERT_TRUE(ws.send_pong(ping.payload));
    // The peer reports the pong it received, which proves that the payload went out unchanged.
    EXPECT_EQ(next_message(ws), (WsMessage{WsMessageKind::Text, "pong:pp"}));
}

TEST(NetWebSocket, CloseEndsReadingButStillAllowsTheAnsweringClose) {
    Peer peer;
    WebSocket ws = connect_or_fail(options_for("ws://" + peer.authority() + "/ws?mode=close"));
    ws.set_read_timeout(Millis(5000));
    // The Close frame is delivered once as an ordinary message; the read after it fails.
    EXPECT_EQ(next_message(ws), (WsMessage{WsMessageKind::Close, ""}));
    auto after = ws.read();
    ASSERT_FALSE(after);
    // The failure must not look like a timeout, or a loop that retries on timeouts would never
    // end.
    EXPECT_FALSE(after.error().timed_out());
    // Receiving a Close ends the reading side alone, so the closing handshake can still be
    // answered.
    EXPECT_TRUE(ws.send_close());
    ws.close();
}

// A peer that drops the connection without a Close frame (over TLS also without close_notify) ends the
// read as a closed connection, neither a timeout nor a TLS error, over plain TCP and over TLS.
TEST(NetWebSocket, PeerDroppingTheConnectionEndsTheRead) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        PlainOrTlsPeer peer(tls);
        WebSocket ws = connect_or_fail(peer.options("vanish"));
        ws.set_read_timeout(Millis(5000));
        auto m = ws.read();
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().kind(), WsFailure::Kind::Failed);
        EXPECT_EQ(m.error().text(), "connection closed without a Close frame");
        EXPECT_EQ(m.error().transport(), TransportKind::Closed);
        EXPECT_FALSE(ws.is_open());
        // Every later call fails the same way.
        EXPECT_EQ(ws.read().error().transport(), TransportKind::Closed);
    }
}

TEST(NetWebSocket, MessageOverTheLimitFailsTheRead) {
    Peer peer;
    auto o = options_for("ws://" + peer.authority() + "/ws?mode=big");
    // The limit belongs to the options and has to be set before connecting. The peer's message in
    // this mode is larger than 1000 bytes.
    o.max_message_size = 1000;
    WebSocket ws = connect_or_fail(o);
    ws.set_read_timeout(Millis(5000));
    auto m = ws.read();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind(), WsFailure::Kind::Failed);
    EXPECT_THAT(m.error().text(), HasSubstr("message too big"));
    // The connection is given up along with the message, so reading cannot resume in the middle of
    // it.
    EXPECT_FALSE(ws.is_open());
}

// The peer writes one frame in three pieces with pauses longer than the read timeout: the reads in between
// time out, the connection stays usable and the frame is joined, over plain TCP and over TLS.
TEST(NetWebSocket, FrameSplitAcrossReadTimeoutsIsKept) {
    struct Setup {
        std::string name;
        bool tls;
    };
    for (const Setup& s : {Setup{"ws", false}, Setup{"wss", true}}) {
        SCOPED_TRACE(s.name);
        PlainOrTlsPeer peer(s.tls);
        WsConnectOptions o = peer.options("split");
        WebSocket ws = connect_or_fail(o);
        // Shorter than the peer's pauses, so that reads run out while a frame is incomplete. What
        // has arrived by then must be kept for the next read.
        ws.set_read_timeout(Millis(150));
        int timeouts = 0;
        std::optional<WsMessage> got;
        // The cap makes a lost frame fail the test: 100 reads of 150 ms are about 15 seconds at
        // most.
        for (int i = 0; i < 100 && !got; ++i) {
            auto m = ws.read();
            if (m) {
                got = *m;
            } else {
                // Nothing but a timeout is acceptable on the way; another failure would mean that
                // the partial frame broke the connection.
                ASSERT_TRUE(m.error().timed_out()) << m.error().text();
                ++timeouts;
            }
        }
        // Three pieces have two pauses between them, and each pause outlasts at least one read.
        EXPECT_GE(timeouts, 2);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, (WsMessage{WsMessageKind::Text, std::string(300, 'x')}));
        ws.close();
    }
}

// A peer that announces a 200-byte frame and sends it a byte every 20 ms, never pausing as long as the
// read timeout: each read still ends within its timeout (the bound below only catches a read that waits for
// the whole frame), and the frame is joined once it is complete, over plain TCP and over TLS.
TEST(NetWebSocket, TrickledFrameCannotStretchARead) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        PlainOrTlsPeer peer(tls);
        WsConnectOptions o = peer.options("trickle");
        WebSocket ws = connect_or_fail(o);
        // The frame needs about 200 times 20 ms, or 4 seconds, to arrive. The bound of five
        // timeouts is 1 second, so a read that waits for the whole frame is clearly told apart,
        // with room left for a slow machine.
        const Millis timeout(200);
        ws.set_read_timeout(timeout);
        const auto start = std::chrono::steady_clock::now();
        auto first = ws.read();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5 * timeout);
        ASSERT_FALSE(first) << "the whole frame arrived within one read";
        ASSERT_TRUE(first.error().timed_out()) << first.error().text();
        EXPECT_TRUE(ws.is_open());

        std::optional<WsMessage> got;
        // Allows up to 300 reads of 200 ms, about a minute, far more than the 4 seconds the frame
        // takes.
        for (int i = 0; i < 300 && !got; ++i) {
            auto m = ws.read();
            if (m) got = *m;
            else ASSERT_TRUE(m.error().timed_out()) << m.error().text();
        }
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, (WsMessage{WsMessageKind::Text, std::string(200, 't')}));
        ws.close();
    }
}

// The same trickle from the first byte on: the TLS handshake and the upgrade answer end at the connect
// deadline instead of following the peer's pace.
TEST(NetWebSocket, TrickledHandshakeEndsAtTheConnectDeadline) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        testsupport::TempDir dir;
        // Made in both modes because the options name it as CA file either way; the peer is given
        // it for TLS alone.
        auto cert = testsupport::make_test_certificate(dir.path(), "server", "IP:127.0.0.1");
        std::vector<std::string> args{"--trickle"};
        if (tls) args.insert(args.end(), {"--cert", cert.cert, "--key", cert.key});
        Peer peer(args);
        auto o = options_for(std::string(tls ? "wss://" : "ws://") + peer.authority() + "/ws?mode=echo",
                             CaFile{cert.cert});
        o.connect_timeout = Millis(300);
        const auto start = std::chrono::steady_clock::now();
        auto ws = WebSocket::connect(o);
        // Five times 300 ms is 1.5 seconds. A deadline that started again with each byte received
        // would run past that.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5 * o.connect_timeout);
        ASSERT_FALSE(ws);
        // Checks the common part of the text alone, since the deadline can strike in the TLS
        // handshake or in the wait for the upgrade answer.
        EXPECT_THAT(ws.error().text(), HasSubstr("timed out"));
    }
}

TEST(NetWebSocket, TlsVerifiesCertificateAndHostName) {
    TlsPeer good;
    TlsPeer other_name("DNS:other.test");
    const std::string port = std::to_string(good.peer.port());
    struct Case {
        std::string what;
        std::string url;
        std::optional<CaFile> ca;
        std::string failure;  // empty: success
    };
    // The last two cases use the same peer and certificate and differ in the address form: an IP
    // address is compared with the certificate's IP entries and a host name with its DNS entries,
    // which gives two different texts.
    for (const Case& c : {
             Case{"trusted, IP name", "wss://127.0.0.1:" + port + "/ws", CaFile{good.cert.cert}, ""},
             Case{"trusted, DNS name with SNI", "wss://localhost:" + port + "/ws", CaFile{good.cert.cert}, ""},
             Case{"not in the system store", "wss://127.0.0.1:" + port + "/ws", std::nullopt, "certificate verify failed"},
             Case{"wrong IP address", "wss://" + other_name.peer.authority() + "/ws", CaFile{other_name.cert.cert},
                  "certificate verify failed: IP address mismatch"},
             Case{"wrong host name", "wss://localhost:" + std::to_string(other_name.peer.port()) + "/ws",
                  CaFile{other_name.cert.cert}, "certificate verify failed: hostname mismatch"},
         }) {
        SCOPED_TRACE(c.what);
        auto ws = WebSocket::connect(options_for(c.url, c.ca));
        if (c.failure.empty()) {
            ASSERT_TRUE(ws) << ws.error().text();
            ws->set_read_timeout(Millis(5000));
            EXPECT_EQ(next_message(*ws).kind, WsMessageKind::Text);  // the echo peer's header list
            ws->close();
        } else {
            ASSERT_FALSE(ws);
            EXPECT_THAT(ws.error().text(), StartsWith("TLS handshake failed: " + c.failure));
            // A rejected certificate is reported as a TLS failure, not as a refused or closed
            // connection.
            EXPECT_EQ(ws.error().transport(), TransportKind::Tls);
        }
    }
}

TEST(NetWebSocket, HonoursOpenSslTrustVariables) {
    TlsPeer peer;
    for (const auto& [variable, value] : test::trust_variables(peer)) {
        SCOPED_TRACE(variable);
        // Must be in place before connect(), as the options carry no CA file and the variable is
        // the sole source of trust for this certificate.
        testsupport::ScopedEnv trust(variable, value);
        auto ws = WebSocket::connect(options_for("wss://" + peer.peer.authority() + "/ws"));
        EXPECT_TRUE(ws) << ws.error().text();
    }
}

// Writing to a peer that has gone fails the send; it does not raise SIGPIPE (which would end the process).
TEST(NetWebSocket, SendingToAVanishedPeerFails) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        PlainOrTlsPeer peer(tls);
        WsConnectOptions o = peer.options("echo");
        WebSocket ws = connect_or_fail(o);
        // Stopped after the upgrade is complete, so it is the sending that meets the dead
        // connection and not the connecting.
        peer.stop();
        bool failed = false;
        // The first sends may still succeed, because the system accepts data before it learns that
        // the other end is gone. The loop gives that news up to 200 pauses of 5 ms, about a
        // second, to arrive.
        for (int i = 0; i < 200 && !failed; ++i) {
            failed = !ws.send_text(std::string(1000, 'x'));
            if (!failed) std::this_thread::sleep_for(Millis(5));
        }
        EXPECT_TRUE(failed);
        // A failed send has to mark the connection as closed, just as a failed read does; the
        // close() after it then acts on a socket already given up.
        EXPECT_FALSE(ws.is_open());
        ws.close();
    }
}

}  // namespace
}  // namespace kestrix::net
