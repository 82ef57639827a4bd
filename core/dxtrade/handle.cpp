#include "core/dxtrade/handle.hpp"

#include <algorithm>
#include <cctype>

#include "core/util/debug.hpp"

namespace kestrix::dxtrade {

DxTradeHandle::DxTradeHandle(DxTradeHandleFields fields) : f_(std::move(fields)) {
    // The accessors dereference these pointers unchecked, so absent ones get fresh objects.
    // http_client has no such default and must come from the caller.
    if (!f_.cookie_jar) f_.cookie_jar = std::make_shared<SharedCookieJar>();
    if (!f_.active_account) f_.active_account = std::make_shared<SharedAccountId>();
}

net::Headers DxTradeHandle::auth_headers() const {
    std::string cookies = f_.cookie_jar->with_locked([](const CookieJar& jar) { return jar.to_header_string(); });
    return request_headers(RequestKind::Authenticated, f_.base_url, f_.csrf_token, f_.tracking_id, cookies);
}

void DxTradeHandle::log_cookie_keys(const CookieJar& locked_jar) {
    log_line(DiagLevel::Progress, [&] { return cookie_keys_line(locked_jar); });
}

bool DxTradeHandle::connection_gone(const Error& failure) const {
    if (failure.kind() != Error::Kind::Http) return false;
    return failure.http_status() == 401 || failure.http_status() == 403;
}

bool DxTradeHandle::connection_gone_reply(std::string_view reply) const {
    auto first = reply.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || reply[first] != '<') return false;
    std::string head(reply.substr(first, 64));
    // tolower is undefined for negative values, hence the unsigned char parameter.
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    return head.starts_with("<!doctype html") || head.starts_with("<html");
}

}  // namespace kestrix::dxtrade
