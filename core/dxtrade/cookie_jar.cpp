#include "core/dxtrade/cookie_jar.hpp"

#include <fmt/format.h>

#include "core/util/text.hpp"

#include <strings.h>

namespace kestrix::dxtrade {
namespace {

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\v\f";
    auto b = s.find_first_not_of(ws);
    // Text of white space alone ends here; substr with npos as its start would throw.
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

bool iequals(std::string_view a, std::string_view b) {
    // Sizes are compared first, which keeps strncasecmp inside both views; they need not end in a
    // null byte.
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

void CookieJar::merge_set_cookie(std::string_view set_cookie) {
    auto pair = set_cookie.substr(0, set_cookie.find(';'));
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) return;
    // A repeated name replaces the earlier value. "sid=a=b; Path=/" stores "a=b" under "sid".
    cookies_.insert_or_assign(std::string(trim(pair.substr(0, eq))), std::string(trim(pair.substr(eq + 1))));
}

void CookieJar::merge_headers(const net::Headers& headers) {
    for (const auto& h : headers) {
        if (iequals(h.name, "set-cookie")) merge_set_cookie(h.value);
    }
}

std::string CookieJar::to_header_string() const {
    std::string out;
    for (const auto& [name, value] : cookies_) {
        if (!out.empty()) out += "; ";
        out += name;
        out += '=';
        out += value;
    }
    return out;
}

std::vector<std::string> CookieJar::names() const { return cookie_header_names(to_header_string()); }

const std::string* CookieJar::find(std::string_view name) const {
    auto it = cookies_.find(std::string(name));
    // The pointer leads into the map, so a later merge of the same name changes the text behind
    // it.
    return it == cookies_.end() ? nullptr : &it->second;
}

std::vector<std::string> cookie_header_names(std::string_view header) {
    std::vector<std::string> names;
    while (true) {
        // Merging cuts at the first ";", so no stored entry contains this separator. For "a=1;
        // b=2", sep is 3 and dropping 5 characters leaves "b=2".
        auto sep = header.find("; ");
        auto piece = header.substr(0, sep);
        names.emplace_back(piece.substr(0, piece.find('=')));
        if (sep == std::string_view::npos) break;
        header.remove_prefix(sep + 2);
    }
    return names;
}

std::string names_list_text(const std::vector<std::string>& names) { return debug_form(names); }

std::string cookie_keys_line(const CookieJar& jar) {
    auto header = jar.to_header_string();
    return fmt::format("[sls] Cookie keys: {} (len={})", names_list_text(cookie_header_names(header)),
                       header.size());
}

}  // namespace kestrix::dxtrade
