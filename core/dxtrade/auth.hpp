#pragma once
// The web session: login like a browser (login page, CSRF token, JSON login call) and the account switch.
// Both work on a jar the caller owns or has locked; neither takes a lock itself.

#include <string>
#include <string_view>

#include "core/dxtrade/cookie_jar.hpp"
#include "core/util/error.hpp"
#include "core/net/http.hpp"

namespace kestrix::dxtrade {

// The one HTTP client of a session: the browser user agent and one overall deadline per request.
net::ClientOptions browser_client_options(Millis request_timeout);

// Logs in: GET the login page at `base_url` (navigation headers), take its CSRF token, POST
// "{base_url}/api/auth/login" with the credentials, and check the answer. Cookies of both answers are
// merged into `jar`. Returns the CSRF token (empty when the page has none). Failures: the converted HTTP
// error, Error::Io for an answer that is not JSON, Error::Login when the server refuses.
Result<std::string> login(const net::HttpClient& http, std::string_view base_url, std::string_view username,
                          std::string_view password, CookieJar& jar);

// Asks the server to make `account_id` the active account of the web session:
// POST "{base_url}/api/accounts/switch?accountId={id}" with no body. Cookies of the answer are merged. A
// refusal (status >= 400) is reported on standard error and is not a failure; only a transport failure is.
Status switch_account(const net::HttpClient& http, std::string_view base_url, std::string_view csrf_token,
                      std::string_view account_id, CookieJar& jar);

}  // namespace kestrix::dxtrade
