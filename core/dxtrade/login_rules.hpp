#pragma once
// The byte-level rules of the web login: the CSRF token on the login page, the login body and the check of
// the server's answer. Kept apart from the network calls so each rule is testable on its own.

#include <string>
#include <string_view>

#include "core/util/error.hpp"

namespace kestrix::dxtrade {

// The token of the login page: after the first `name="csrf"`, the text between the next `content="` and
// the following `"`, verbatim. Empty when any of the three is missing (a page without a token is allowed).
std::string extract_csrf_token(std::string_view page);

// The login body {"password":...,"username":...}: compact, keys in ascending order, JSON string escapes.
// Fails with Error::Login when a credential is not valid UTF-8 (it could not be sent as JSON text); the
// error names no credential.
Result<std::string> login_body(std::string_view username, std::string_view password);

// Checks the login answer: succeeds only when "/loginInfoTO/successful" is the JSON value true.
// Not JSON: Error::Io "Failed to read JSON: <reader's message>". Otherwise Error::Login "Login failed: "
// followed by the answer pretty-printed with two-space indentation and sorted keys.
Status check_login_response(std::string_view body);

}  // namespace kestrix::dxtrade
