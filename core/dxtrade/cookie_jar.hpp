#pragma once
// The session cookies, kept by the connector itself: a plain name -> value map. No domain, path, expiry or
// flags are kept, and nothing is ever removed (a cookie the server blanks keeps its blank value), because
// the platform's session only needs every cookie it has set to be sent back on the next request.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/net/http.hpp"

namespace kestrix::dxtrade {

class CookieJar {
public:
    // Takes one Set-Cookie header value: the text before the first ";" split at the first "=", name and
    // value trimmed of white space. A value without "=" is ignored; an empty name or value is stored.
    void merge_set_cookie(std::string_view set_cookie);

    // Merges every Set-Cookie header (name matched without regard to case) of a response, in order:
    // a success or the answer carried by a status failure.
    void merge_headers(const net::Headers& headers);
    void merge_from_response(const net::HttpResponse& response) { merge_headers(response.headers); }

    // The Cookie header value: "name=value" entries joined with "; " (empty text for an empty jar).
    // Entry order is unspecified.
    std::string to_header_string() const;

    // The cookie names as they appear in the Cookie header; never the values.
    std::vector<std::string> names() const;

    bool empty() const { return cookies_.empty(); }
    std::size_t size() const { return cookies_.size(); }
    // The stored value, or nullptr when the name is absent.
    const std::string* find(std::string_view name) const;

private:
    std::unordered_map<std::string, std::string> cookies_;
};

// The names in a Cookie header text: split at every "; ", each piece up to its first "=" (the whole piece
// when there is none). An empty header gives one empty name.
std::vector<std::string> cookie_header_names(std::string_view cookie_header);

// Renders names in list form: ["a", "b"], each name in its debug form (quotes, backslashes and controls escaped).
std::string names_list_text(const std::vector<std::string>& names);

// The cookie diagnostic line "[sls] Cookie keys: [...] (len=N)": names only, never values.
std::string cookie_keys_line(const CookieJar& jar);

}  // namespace kestrix::dxtrade
