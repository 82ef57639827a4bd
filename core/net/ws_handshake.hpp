#pragma once
// The WebSocket opening handshake as pure functions over text: URL parsing, the upgrade request, and the
// check of the server's answer. The socket part (websocket.cpp) only moves these bytes.

#include <expected>
#include <string>
#include <string_view>

namespace kestrix::net {

struct WsUrl {
    bool tls = false;       // wss://
    std::string authority;  // text between "://" and the first "/" or "?": the Host header
    std::string host;       // connect target, brackets of an IPv6 literal removed
    std::string port;       // explicit port, or 80 / 443
    std::string target;     // path and query sent in the request line ("/" when the URL has none)
};

// Parses "ws://..." or "wss://..." (scheme case-insensitive). Fails with a reason for another scheme, an
// empty host, user information, a bad port, or white space and control characters.
std::expected<WsUrl, std::string> parse_ws_url(std::string_view url);

// base64(SHA-1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")).
std::string ws_accept_for(std::string_view key);

// 16 random bytes in standard Base64; empty when the random generator fails.
std::string new_ws_key();

// The upgrade request: request line, then Host, Cookie, Origin, Connection, Upgrade, Sec-WebSocket-Version,
// Sec-WebSocket-Key in that order, then the blank line. Fails when the cookie or origin contains CR, LF or
// NUL.
std::expected<std::string, std::string> build_upgrade_request(const WsUrl& url, std::string_view cookie,
                                                              std::string_view origin, std::string_view key);

// Checks the answer head (status line and headers, without the blank line): status 101, "Upgrade:
// websocket", a Connection header with the "upgrade" token, and Sec-WebSocket-Accept matching `key`. Header
// names and the two tokens are matched without regard to case.
std::expected<void, std::string> check_upgrade_answer(std::string_view head, std::string_view key);

}  // namespace kestrix::net
