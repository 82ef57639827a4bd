#include "core/dxtrade/login_rules.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/dxtrade/replies.hpp"
#include "core/domain/json_codec.hpp"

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

namespace {

// A dumped document with the C1 controls U+0080..U+009F inside its strings written as JSON escapes
// ("\u0085"): the dump escapes C0 controls itself, and the text is shown on a terminal.
std::string escape_c1(std::string dumped) {
    std::string out;
    out.reserve(dumped.size());
    for (std::size_t i = 0; i < dumped.size(); ++i) {
        auto second = i + 1 < dumped.size() ? static_cast<unsigned char>(dumped[i + 1]) : 0;
        if (static_cast<unsigned char>(dumped[i]) == 0xC2 && second >= 0x80 && second <= 0x9f) {
            out += fmt::format("\\u{:04x}", second);
            ++i;
        } else {
            out += dumped[i];
        }
    }
    return out;
}

}  // namespace

Status check_login_response(std::string_view body) {
    // The depth-capped reader: a hostile answer nested without end is an error, not a deep recursion.
    auto parsed = parse_json(body);
    if (!parsed) return fail(Error::io("Failed to read JSON: " + parsed.error().message()));
    const nlohmann::json& doc = parsed->root();
    // Anything but an object holding loginInfoTO.successful = true means "not successful".
    auto reply = read_json_value<LoginReply>(doc);
    if (reply && reply->loginInfoTO && reply->loginInfoTO->successful == true) return {};
    std::string shown = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    return fail(Error::login("Login failed: " + escape_c1(std::move(shown))));
}

}  // namespace kestrix::dxtrade
