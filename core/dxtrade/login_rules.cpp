#include "core/dxtrade/login_rules.hpp"

#include <nlohmann/json.hpp>

#include "core/dxtrade/replies.hpp"
#include "core/json_codec.hpp"

namespace kestrix::dxtrade {

std::string extract_csrf_token(std::string_view page) {
    auto name = page.find(R"(name="csrf")");
    if (name == std::string_view::npos) return {};
    constexpr std::string_view kContent = R"(content=")";
    auto content = page.find(kContent, name);
    if (content == std::string_view::npos) return {};
    auto start = content + kContent.size();
    auto end = page.find('"', start);
    if (end == std::string_view::npos) return {};
    return std::string(page.substr(start, end - start));
}

Result<std::string> login_body(std::string_view username, std::string_view password) {
    nlohmann::json body = nlohmann::json::object();
    body["password"] = std::string(password);
    body["username"] = std::string(username);
    try {
        return body.dump();
    } catch (const nlohmann::json::exception&) {
        return fail(Error::login("the stored user name or password is not valid UTF-8 text"));
    }
}

Status check_login_response(std::string_view body) {
    // The depth-capped reader: a hostile answer nested without end is an error, not a deep recursion.
    auto parsed = parse_json(body);
    if (!parsed) return fail(Error::io("Failed to read JSON: " + parsed.error().message()));
    const nlohmann::json& doc = parsed->root();
    // Anything but an object holding loginInfoTO.successful = true means "not successful".
    auto reply = read_json_value<LoginReply>(doc);
    if (reply && reply->loginInfoTO && reply->loginInfoTO->successful == true) return {};
    return fail(Error::login("Login failed: " + doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)));
}

}  // namespace kestrix::dxtrade
