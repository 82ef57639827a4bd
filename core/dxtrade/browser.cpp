/*
 * Builds the header lists and URL pieces for the connector's HTTP requests; it sends nothing and
 * keeps no state. One list is fixed and serves the page navigation, the other is assembled row by
 * row, with the request kind deciding which rows are left out. The base URL should be normalized
 * first, because callers append paths that start with a slash.
 */
#include "core/dxtrade/browser.hpp"

namespace kestrix::dxtrade {

std::string normalize_base_url(std::string_view configured) {
    while (!configured.empty() && configured.back() == '/') configured.remove_suffix(1);
    return std::string(configured);
}

HeaderList navigation_headers() {
    return {
        {"Accept",
         "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8"},
        {"Accept-Language", std::string(kAcceptLanguage)},
        {"Accept-Encoding", std::string(kAcceptEncoding)},
        {"Sec-CH-UA", std::string(kSecChUa)},
        {"Sec-CH-UA-Mobile", std::string(kSecChUaMobile)},
        {"Sec-CH-UA-Platform", std::string(kSecChUaPlatform)},
        {"Sec-Fetch-Dest", "document"},
        {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-Site", "none"},
        {"Sec-Fetch-User", "?1"},
        {"Upgrade-Insecure-Requests", "1"},
    };
}

HeaderList request_headers(RequestKind kind, std::string_view base_url, std::string_view csrf_token,
                           std::string_view tracking_id, std::string_view cookie_header) {
    HeaderList h;
    // Sixteen is the row count of the fullest kind, Authenticated, so the list does not reallocate
    // while it grows.
    h.reserve(16);
    h.push_back(net::Header{"Content-Type", std::string(kJsonContentType)});
    h.push_back(net::Header{"Accept", "*/*"});
    h.push_back(net::Header{"Accept-Language", std::string(kAcceptLanguage)});
    h.push_back(net::Header{"Accept-Encoding", std::string(kAcceptEncoding)});
    h.push_back(net::Header{"X-Requested-With", "XMLHttpRequest"});
    // For Login the csrf_token argument is ignored, even when the page supplied one.
    if (kind != RequestKind::Login) h.push_back(net::Header{"X-CSRF-Token", std::string(csrf_token)});
    if (kind == RequestKind::Authenticated) {
        h.push_back(net::Header{"X-Atmosphere-tracking-id", std::string(tracking_id)});
    }
    h.push_back(net::Header{"Sec-CH-UA", std::string(kSecChUa)});
    h.push_back(net::Header{"Sec-CH-UA-Mobile", std::string(kSecChUaMobile)});
    h.push_back(net::Header{"Sec-CH-UA-Platform", std::string(kSecChUaPlatform)});
    h.push_back(net::Header{"Sec-Fetch-Dest", "empty"});
    h.push_back(net::Header{"Sec-Fetch-Mode", "cors"});
    h.push_back(net::Header{"Sec-Fetch-Site", "same-origin"});
    h.push_back(net::Header{"Origin", std::string(base_url)});
    // Referer carries the slash and Origin does not; a base URL still ending in "/" would give
    // Referer two.
    h.push_back(net::Header{"Referer", std::string(base_url) + "/"});
    h.push_back(net::Header{"Cookie", std::string(cookie_header)});
    return h;
}

std::string encode_query_component(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    // The bytes are taken as unsigned because a negative char would make the shift below index
    // before the start of kHex.
    for (unsigned char c : value) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            // A space (0x20) becomes "%20", and a two-byte UTF-8 character becomes two escapes,
            // such as "%C3%A9".
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

}  // namespace kestrix::dxtrade
