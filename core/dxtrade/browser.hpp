#pragma once
// How the connector presents itself to the web platform: a desktop Chrome 133 on Linux. The server is built
// for a browser and checks the client hints, so the header sets below go out exactly in this order.

#include <string>
#include <string_view>

#include "core/net/http.hpp"

namespace kestrix::dxtrade {

// (header name, value) pairs, applied to a request in list order.
using HeaderList = net::Headers;

inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/133.0.0.0 Safari/537.36";
inline constexpr std::string_view kSecChUa =
    R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")";
inline constexpr std::string_view kSecChUaMobile = "?0";
inline constexpr std::string_view kSecChUaPlatform = R"("Linux")";
inline constexpr std::string_view kAcceptLanguage = "en-US,en;q=0.9";
inline constexpr std::string_view kAcceptEncoding = "gzip, deflate, br, zstd";
inline constexpr std::string_view kJsonContentType = "application/json; charset=UTF-8";

// The configured base URL with every trailing "/" removed.
std::string normalize_base_url(std::string_view configured);

// Headers of the login-page request (a top-level navigation), besides the client's User-Agent.
HeaderList navigation_headers();

// Which column of the XHR request header set to build. Each leaves out the rows it does not carry and
// keeps the order of the rest.
enum class RequestKind {
    Login,          // no X-CSRF-Token, no X-Atmosphere-tracking-id
    AccountSwitch,  // no X-Atmosphere-tracking-id
    Authenticated,  // all sixteen rows
};

// The XHR request header set. Empty values still produce their header (sent with an empty value).
HeaderList request_headers(RequestKind kind, std::string_view base_url, std::string_view csrf_token,
                           std::string_view tracking_id, std::string_view cookie_header);

// Percent-encodes a query component: letters, digits, "-", "." and "_" pass, every other byte is %XX.
std::string encode_query_component(std::string_view value);

}  // namespace kestrix::dxtrade
