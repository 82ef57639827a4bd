#include "core/dxtrade/auth.hpp"

#include <fmt/format.h>

#include "core/util/debug.hpp"
#include "core/dxtrade/browser.hpp"
#include "core/dxtrade/login_rules.hpp"
#include "core/util/text.hpp"

namespace kestrix::dxtrade {

net::ClientOptions browser_client_options(Millis request_timeout) {
    return net::ClientOptions{
        .user_agent = net::UserAgent{std::string(kUserAgent)},
        .timeout = net::RequestTimeout{request_timeout},
    };
}

Result<std::string> login(const net::HttpClient& http, std::string_view base_url, std::string_view username,
                          std::string_view password, CookieJar& jar) {
    // 1. The login page, fetched as a top-level navigation: it sets the first session cookies and carries
    //    the CSRF token. A page without a token is allowed.
    auto page = KX_TRY(net::into_result(http.get(base_url, navigation_headers())));
    jar.merge_from_response(page);
    std::string csrf_token = extract_csrf_token(page.body);

    // 2. The credential call, XHR-style, with the cookies of the page.
    std::string body = KX_TRY(login_body(username, password));
    auto headers = request_headers(RequestKind::Login, base_url, csrf_token, "", jar.to_header_string());
    auto answer = KX_TRY(net::into_result(http.post(fmt::format("{}/api/auth/login", base_url), headers, body)));
    jar.merge_from_response(answer);

    // 3. Only an explicit "successful": true is a login.
    KX_TRY(check_login_response(answer.body));
    return csrf_token;
}

Status switch_account(const net::HttpClient& http, std::string_view base_url, std::string_view csrf_token,
                      std::string_view account_id, CookieJar& jar) {
    auto url = fmt::format("{}/api/accounts/switch?accountId={}", base_url, encode_query_component(account_id));
    auto headers = request_headers(RequestKind::AccountSwitch, base_url, csrf_token, "", jar.to_header_string());
    auto outcome = http.post(url, headers);
    if (outcome) {
        jar.merge_from_response(*outcome);
        return {};
    }
    if (const auto* refused = outcome.error().response()) {
        jar.merge_from_response(*refused);
        KX_DIAG(DiagLevel::Progress, "[auth] switch_account got {} for account {}: {}\n", refused->status, account_id,
                escape_control(refused->body));
        return {};
    }
    return fail(Error::http(outcome.error().transport_text()).caused_by(outcome.error().to_error()));
}

}  // namespace kestrix::dxtrade
