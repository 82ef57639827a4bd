// The three short-locate calls (issue, accept, decline) and the helpers that turn a failed call into a
// readable rejection. None of the calls returns data: the outcome arrives later as stream events.
#include <fmt/format.h>

#include "core/debug.hpp"
#include "core/dxtrade/browser.hpp"
#include "core/dxtrade/requests.hpp"

namespace kestrix::dxtrade {
namespace {

// What differs between the three calls.
struct LocateCall {
    std::string_view word;      // "issue", "accept", "decline" in trace lines
    std::string label;          // names the request in a broker rejection
    std::string symbol;         // issue only: for its own rejection text
};

std::string success_rejection(const LocateCall& call, std::string_view reason) {
    if (call.word == "issue")
        return fmt::format("REJECTED: Short locate for {} rejected by broker ({})", call.symbol, reason);
    return fmt::format("Short locate {} rejected: {}", call.word, reason);
}

Status run_locate_call(const DxTradeHandle& handle, const LocateCall& call, const std::string& url) {
    log_always(fmt::format("[sls] POST {} ({})", url, call.word));
    handle.cookie_jar().with_locked([](const CookieJar& jar) { DxTradeHandle::log_cookie_keys(jar); });

    // auth_headers takes the jar lock itself: the jar is not held here.
    net::HttpResult outcome = handle.http().post(url, handle.auth_headers(), {});

    if (outcome) {
        const net::HttpResponse& response = *outcome;
        handle.cookie_jar().with_locked([&](CookieJar& jar) { jar.merge_from_response(response); });
        if (call.word == "issue") {
            auto set_cookies = response.header_values("Set-Cookie").size();
            if (set_cookies > 0)
                log_always(fmt::format("[sls] issue Set-Cookie received: {} cookies updated", set_cookies));
        }
        log_always(fmt::format("[sls] {} response ({}): {}", call.word, response.status,
                               escape_control(truncate_chars(response.body, 500))));
        if (auto reason = locate_refusal_reason(response.body)) {
            if (call.word == "issue") log_always(fmt::format("[sls] issue REJECTED by server: {}", *reason));
            return fail(Error::http(success_rejection(call, *reason)));
        }
        return {};
    }

    const net::HttpFailure& failure = outcome.error();
    std::string failure_text = failure.description();
    std::string body = extract_error_body(failure, handle.cookie_jar());
    log_always(fmt::format("[sls] {} FAILED: {} body={}", call.word, failure_text,
                           escape_control(truncate_chars(body, 500))));
    if (auto rejection = parse_sls_error(body, call.label)) return fail(Error::http(std::move(*rejection)));
    return fail(Error::http(fmt::format("Short locate {} failed: {}", call.word, failure_text)));
}

}  // namespace

std::string extract_error_body(const net::HttpFailure& failure, SharedCookieJar& jar) {
    const net::HttpResponse* response = failure.response();
    if (response == nullptr) {
        log_always(fmt::format("[sls] Non-HTTP error (connection/timeout): {}", failure.description()));
        return {};
    }
    jar.with_locked([&](CookieJar& locked) { locked.merge_from_response(*response); });
    log_always(fmt::format("[sls] HTTP {} response body: {}", response->status,
                           escape_control(truncate_chars(response->body, 500))));
    return response->body;
}

std::optional<std::string> locate_refusal_reason(std::string_view body) {
    auto parsed = parse_json(body);  // not JSON (or too deep to read) means success
    if (!parsed || !parsed->root().is_object()) return std::nullopt;
    const Json& reply = parsed->root();
    auto status = reply.find("status");
    if (status == reply.end() || !status->is_string() || (*status != "FAILED" && *status != "ERROR")) return std::nullopt;
    auto message = reply.find("message");
    if (message == reply.end() || !message->is_string()) return std::string("unknown error");
    return escape_control(message->get_ref<const std::string&>());
}

std::optional<std::string> parse_sls_error(std::string_view body, std::string_view label) {
    auto parsed = parse_json(body);
    if (!parsed || !parsed->root().is_object()) return std::nullopt;
    const Json& reply = parsed->root();
    auto text_member = [&](const char* key) -> std::string {
        auto it = reply.find(key);
        return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string reason = text_member("message");
    if (reason.empty()) reason = text_member("error");
    if (reason.empty()) return std::nullopt;
    return fmt::format("REJECTED: {} rejected by broker ({})", label, escape_control(reason));
}

Status DxTradeHandle::request_short_locate(const std::string& symbol, std::int64_t quantity,
                                           const std::string& /*destination: the platform takes none*/) const {
    std::string account = active_account().value_or("");
    std::string url = fmt::format("{}/api/shortlocate/issue?accountId={}&symbol={}&quantity={}", base_url(),
                                  encode_query_component(account), encode_query_component(symbol), quantity);
    return run_locate_call(*this, {"issue", fmt::format("Short locate for {}", symbol), symbol}, url);
}

Status DxTradeHandle::accept_short_locate(const std::string& locate_id) const {
    std::string account = active_account().value_or("");
    std::string url = fmt::format("{}/api/shortlocate/accept?accountId={}&shortLocateOrderId={}", base_url(),
                                  encode_query_component(account), encode_query_component(locate_id));
    return run_locate_call(*this, {"accept", fmt::format("Short locate accept ({})", locate_id), ""}, url);
}

Status DxTradeHandle::decline_short_locate(const std::string& locate_id) const {
    std::string account = active_account().value_or("");
    std::string url = fmt::format("{}/api/shortlocate/decline?accountId={}&locateId={}", base_url(),
                                  encode_query_component(account), encode_query_component(locate_id));
    return run_locate_call(*this, {"decline", fmt::format("Short locate decline ({})", locate_id), ""}, url);
}

}  // namespace kestrix::dxtrade
