// The three short-locate calls (issue, accept, decline) and the helpers that turn a failed call into a
// readable rejection. None of the calls returns data: the outcome arrives later as stream events.
#include <fmt/format.h>

#include "core/util/debug.hpp"
#include "core/dxtrade/browser.hpp"
#include "core/dxtrade/replies.hpp"
#include "core/dxtrade/requests.hpp"

namespace kestrix::dxtrade {
namespace {

// What differs between the three calls.
struct LocateCall {
    // Besides labelling the trace lines, this text picks branches: run_locate_call and
    // success_rejection compare it with "issue", so changing that literal at the call site also
    // changes the rejection wording and the cookie trace.
    std::string_view word;      // "issue", "accept", "decline" in trace lines
    // Goes to parse_sls_error, so it shows up when the HTTP call itself failed, while a refusal
    // inside a successful answer is worded from `word` and `symbol`.
    std::string label;          // names the request in a broker rejection
    std::string symbol;         // issue only: for its own rejection text
};

// Words a refusal that came inside a successful HTTP answer. The reason is inserted as given,
// since locate_refusal_reason has already escaped it. For "accept" and the reason "expired" the
// result is "Short locate accept rejected: expired".
std::string success_rejection(const LocateCall& call, std::string_view reason) {
    if (call.word == "issue")
        return fmt::format("REJECTED: Short locate for {} rejected by broker ({})", call.symbol, reason);
    return fmt::format("Short locate {} rejected: {}", call.word, reason);
}

// Shared path of the three calls. A delivered answer is still searched for a refusal, and a failed
// call is turned into the most specific message its body allows. An empty Status means the
// platform did not refuse the request, not that the locate was granted. The caller must not hold
// the jar lock, because it is taken here several times.
Status run_locate_call(const DxTradeHandle& handle, const LocateCall& call, const std::string& url) {
    KX_LOG("[sls] POST {} ({})", url, call.word);
    handle.cookie_jar().with_locked([](const CookieJar& jar) { DxTradeHandle::log_cookie_keys(jar); });

    // auth_headers takes the jar lock itself: the jar is not held here.
    net::HttpResult outcome = handle.http().post(url, handle.auth_headers(), {});

    if (outcome) {
        const net::HttpResponse& response = *outcome;
        // Cookies are merged before the body is judged, so a refused answer updates the session as
        // well.
        handle.cookie_jar().with_locked([&](CookieJar& jar) { jar.merge_from_response(response); });
        if (call.word == "issue") {
            auto set_cookies = response.header_values("Set-Cookie").size();
            if (set_cookies > 0)
                KX_LOG("[sls] issue Set-Cookie received: {} cookies updated", set_cookies);
        }
        KX_LOG("[sls] {} response ({}): {}", call.word, response.status,
               escape_control(truncate_chars(response.body, 500)));
        // A successful HTTP status is not enough: the body can still say FAILED or ERROR, and that
        // becomes an error here.
        if (auto reason = locate_refusal_reason(response.body)) {
            if (call.word == "issue") KX_LOG("[sls] issue REJECTED by server: {}", *reason);
            return fail(Error::http(success_rejection(call, *reason)));
        }
        return {};
    }

    const net::HttpFailure& failure = outcome.error();
    std::string failure_text = failure.description();
    // Needed for more than the text: this call also merges the failed answer's cookies, taking the
    // jar lock itself.
    std::string body = extract_error_body(failure, handle.cookie_jar());
    KX_LOG("[sls] {} FAILED: {} body={}", call.word, failure_text,
           escape_control(truncate_chars(body, 500)));
    const Error cause = failure.to_error();
    // The broker's own reason is preferred. For accept of locate 42, a body {"message":"No
    // shares"} gives "REJECTED: Short locate accept (42) rejected by broker (No shares)". An empty
    // or non-JSON body falls through to the general "failed" text. Either way the HTTP failure
    // stays attached as the cause.
    if (auto rejection = parse_sls_error(body, call.label)) return fail(Error::http(std::move(*rejection)).caused_by(cause));
    return fail(Error::http(fmt::format("Short locate {} failed: {}", call.word, failure_text)).caused_by(cause));
}

}  // namespace

std::string extract_error_body(const net::HttpFailure& failure, SharedCookieJar& jar) {
    const net::HttpResponse* response = failure.response();
    if (response == nullptr) {
        KX_LOG("[sls] Non-HTTP error (connection/timeout): {}", failure.description());
        // Empty text is not JSON, so parse_sls_error finds no reason in it and the caller reports
        // the transport failure instead.
        return {};
    }
    // The lock covers the merge alone; logging and copying the body need only the response.
    jar.with_locked([&](CookieJar& locked) { locked.merge_from_response(*response); });
    KX_LOG("[sls] HTTP {} response body: {}", response->status,
           escape_control(truncate_chars(response->body, 500)));
    return response->body;
}

namespace {

// The reply record, or absent when the body is not JSON (or too deep to read) or not an object.
std::optional<LocateReply> read_locate_reply(std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed) return std::nullopt;
    auto reply = read_json_value<LocateReply>(parsed->root());
    if (!reply) return std::nullopt;
    return std::move(*reply);
}

}  // namespace

std::optional<std::string> locate_refusal_reason(std::string_view body) {
    auto reply = read_locate_reply(body);  // not a JSON object means success
    // The comparison is exact and case-sensitive. An absent status differs from both words, so an
    // object without one, or with a status that is not text, counts as not refused.
    if (!reply || (reply->status != "FAILED" && reply->status != "ERROR")) return std::nullopt;
    // The fallback is for an absent message, which includes one of another JSON type.
    if (!reply->message) return std::string("unknown error");
    return escape_control(*reply->message);
}

std::optional<std::string> parse_sls_error(std::string_view body, std::string_view label) {
    auto reply = read_locate_reply(body);
    if (!reply) return std::nullopt;
    // Absent and empty are treated alike here, so {"message":"","error":"No shares"} yields "No
    // shares". The status field is not consulted, because the HTTP failure has already settled
    // that the call did not succeed.
    std::string reason = reply->message.value_or("");
    if (reason.empty()) reason = reply->error.value_or("");
    if (reason.empty()) return std::nullopt;
    return fmt::format("REJECTED: {} rejected by broker ({})", label, escape_control(reason));
}

Status DxTradeHandle::request_short_locate(const std::string& symbol, std::int64_t quantity,
                                           const std::string& /*destination: the platform takes none*/) const {
    // With no active account the request still goes out, carrying an empty accountId.
    std::string account = active_account().value_or("");
    // Text values are encoded so that a character such as "&" in a symbol cannot start a new
    // parameter; the quantity is an integer and needs no encoding.
    std::string url = fmt::format("{}/api/shortlocate/issue?accountId={}&symbol={}&quantity={}", base_url(),
                                  encode_query_component(account), encode_query_component(symbol), quantity);
    return run_locate_call(*this, {"issue", fmt::format("Short locate for {}", symbol), symbol}, url);
}

Status DxTradeHandle::accept_short_locate(const std::string& locate_id) const {
    std::string account = active_account().value_or("");
    // The locate id travels as shortLocateOrderId here but as locateId in the decline call, so the
    // two URLs cannot share one parameter name.
    std::string url = fmt::format("{}/api/shortlocate/accept?accountId={}&shortLocateOrderId={}", base_url(),
                                  encode_query_component(account), encode_query_component(locate_id));
    return run_locate_call(*this, {"accept", fmt::format("Short locate accept ({})", locate_id), ""}, url);
}

Status DxTradeHandle::decline_short_locate(const std::string& locate_id) const {
    std::string account = active_account().value_or("");
    std::string url = fmt::format("{}/api/shortlocate/decline?accountId={}&locateId={}", base_url(),
                                  encode_query_component(account), encode_query_component(locate_id));
    // The empty last field is the symbol, which is read for "issue" alone.
    return run_locate_call(*this, {"decline", fmt::format("Short locate decline ({})", locate_id), ""}, url);
}

}  // namespace kestrix::dxtrade
