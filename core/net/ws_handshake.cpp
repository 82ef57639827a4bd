/*
 * Performs the text side of the WebSocket opening handshake. A URL is split into connection and
 * request parts, a random key is made, and both go into the upgrade request; the server's answer
 * is then checked against that same key, so the caller has to keep it until the answer arrives.
 * The functions share no state. Failures come back as a reason string, except in the two key
 * functions, which return an empty string.
 */
#include "core/net/ws_handshake.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

namespace kestrix::net {
namespace {

constexpr std::string_view ws_guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Changes ASCII letters only and does not depend on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string base64(const unsigned char* data, std::size_t len) {
    // Each started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock also writes a
    // closing NUL. A 20-byte digest needs 4 * 7 + 1 = 29 bytes; the returned count of 28 leaves
    // the NUL out, and the resize cuts it off.
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

// Compares whole list elements, not substrings: "keep-alive, Upgrade" is tried as "keep-alive" and
// then as "Upgrade", which matches the token "upgrade".
bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        auto comma = list.find(',');
        if (iequals(trim(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

std::expected<WsUrl, std::string> parse_ws_url(std::string_view url) {
    auto bad = [&](std::string_view why) { return std::unexpected(fmt::format("invalid URL \"{}\": {}", url, why)); };
    // The loop variable is unsigned so that bytes from 0x80 up do not turn negative and count as
    // control characters. Refusing line breaks here also keeps them out of the target and
    // authority, which build_upgrade_request inserts unchanged.
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7f) return bad("white space or control character");
    }
    WsUrl out;
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return bad("no scheme");
    std::string_view scheme = url.substr(0, sep);
    if (iequals(scheme, "wss")) {
        out.tls = true;
    } else if (!iequals(scheme, "ws")) {
        return bad("scheme is not ws or wss");
    }
    std::string_view rest = url.substr(sep + 3);
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
    if (authority.find('@') != std::string_view::npos) return bad("user information is not supported");

    std::string_view host = authority;
    std::string_view port;
    // Brackets are handled first because an IPv6 address contains colons itself. "[::1]:8443"
    // gives the host "::1" and the port "8443".
    if (host.starts_with('[')) {
        auto close = host.find(']');
        if (close == std::string_view::npos) return bad("unclosed IPv6 literal");
        std::string_view after = host.substr(close + 1);
        host = host.substr(1, close - 1);
        if (!after.empty()) {
            if (after.front() != ':') return bad("text after the IPv6 literal");
            port = after.substr(1);
        }
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    if (host.empty()) return bad("empty host");
    if (port.empty()) {
        out.port = out.tls ? "443" : "80";
    } else {
        unsigned value = 0;
        auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // from_chars accepts no sign or leading space and reports overflow in ec. The end pointer
        // must reach the end of the text, which refuses "80x". The port is then stored as written,
        // not reformatted from the number.
        if (ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535) return bad("bad port");
        out.port = std::string(port);
    }
    out.authority = std::string(authority);
    out.host = std::string(host);
    // A query without a path gets the root path in front of it.
    out.target.reserve(target.size() + 1);
    if (target.empty() || target.starts_with('?')) out.target.push_back('/');
    out.target.append(target.data(), target.size());
    return out;
}

// SHA-1 gives 20 bytes, so the result has 28 characters. It is empty when the digest fails.
std::string ws_accept_for(std::string_view key) {
    std::string input = std::string(key) + std::string(ws_guid);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    if (EVP_Digest(input.data(), input.size(), digest.data(), &len, EVP_sha1(), nullptr) != 1) return {};
    return base64(digest.data(), len);
}

// The 16 bytes become 24 characters. Callers should test for an empty result before they build a
// request.
std::string new_ws_key() {
    std::array<unsigned char, 16> raw{};
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return {};
    return base64(raw.data(), raw.size());
}

std::expected<std::string, std::string> build_upgrade_request(const WsUrl& url, std::string_view cookie,
                                                              std::string_view origin, std::string_view key) {
    // The length is given explicitly because a view built from the bare literal would end at the
    // NUL and leave it out of the search.
    constexpr std::string_view breaks("\r\n\0", 3);
    if (cookie.find_first_of(breaks) != std::string_view::npos) return std::unexpected("Cookie contains a line break or NUL");
    if (origin.find_first_of(breaks) != std::string_view::npos) return std::unexpected("Origin contains a line break or NUL");
    // The URL parts need no test here when they come from parse_ws_url, which has already refused
    // control characters. The key is inserted as given.
    return fmt::format(
        "GET {} HTTP/1.1\r\n"
        "Host: {}\r\n"
        "Cookie: {}\r\n"
        "Origin: {}\r\n"
        "Connection: Upgrade\r\n"
        "Upgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: {}\r\n"
        "\r\n",
        url.target, url.authority, cookie, origin, key);
}

std::expected<void, std::string> check_upgrade_answer(std::string_view head, std::string_view key) {
    auto line_end = head.find("\r\n");
    std::string_view status_line = head.substr(0, line_end);
    // "HTTP/1.1 101 Switching Protocols"
    auto sp = status_line.find(' ');
    // Takes the three characters after the first space, "101" in the usual answer. Without a space
    // the code is empty and the answer is refused.
    std::string_view code = sp == std::string_view::npos ? std::string_view() : status_line.substr(sp + 1, 3);
    if (!status_line.starts_with("HTTP/") || code != "101") {
        // Quotes at most 200 characters of the status line, so a long answer cannot swell the
        // error text.
        return std::unexpected(fmt::format("upgrade refused: {}", status_line.substr(0, 200)));
    }
    bool upgrade_ok = false;
    bool connection_ok = false;
    std::string accept;
    bool accept_seen = false;
    std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    // Takes one line per pass and skips lines without a colon. When a header is repeated, the last
    // Upgrade and the last Sec-WebSocket-Accept count, whereas a match in any Connection line is
    // kept, since its tokens may be spread over several lines.
    while (!rest.empty()) {
        auto eol = rest.find("\r\n");
        std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = trim(line.substr(0, colon));
        std::string_view value = trim(line.substr(colon + 1));
        if (iequals(name, "Upgrade")) upgrade_ok = iequals(value, "websocket");
        if (iequals(name, "Connection")) connection_ok = connection_ok || has_token(value, "upgrade");
        if (iequals(name, "Sec-WebSocket-Accept")) {
            accept = std::string(value);
            accept_seen = true;
        }
    }
    if (!upgrade_ok) return std::unexpected("upgrade answer without \"Upgrade: websocket\"");
    if (!connection_ok) return std::unexpected("upgrade answer without \"Connection: upgrade\"");
    if (!accept_seen) return std::unexpected("upgrade answer without Sec-WebSocket-Accept");
    // Compared exactly, unlike the header names, because case is significant in Base64.
    if (accept != ws_accept_for(key)) return std::unexpected("Sec-WebSocket-Accept mismatch");
    return {};
}

}  // namespace kestrix::net
