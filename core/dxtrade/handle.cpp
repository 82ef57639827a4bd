#include "core/dxtrade/handle.hpp"

#include "core/debug.hpp"

namespace kestrix::dxtrade {

DxTradeHandle::DxTradeHandle(DxTradeHandleFields fields) : f_(std::move(fields)) {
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

}  // namespace kestrix::dxtrade
