// Order entry (with its buying-power pre-check), order cancel and position close. Their answers are the
// server's reply text only; the effect on orders and positions arrives later on the stream.
#include <algorithm>

#include <fmt/format.h>

#include "core/util/debug.hpp"
#include "core/dxtrade/browser.hpp"
#include "core/dxtrade/replies.hpp"
#include "core/dxtrade/requests.hpp"

namespace kestrix::dxtrade {
namespace {

// One "[order] pre-check..." line about the pre-check answer. The pre-check never stops the order.
std::string precheck_line(const net::HttpResult& outcome) {
    if (!outcome) return fmt::format("[order] pre-check failed (continuing): {}\n", outcome.error().description());
    return precheck_reply_line(outcome->body);
}

Result<std::string> reply_text(net::HttpResult outcome) {
    if (!outcome) return fail(outcome.error().to_error());
    return std::move(outcome->body);
}

// The pre-check reply, or an error when the text is not JSON or not an object.
Result<PrecheckReply> read_precheck_reply(std::string_view text) {
    auto parsed = KX_TRY(parse_json(text));
    return read_json_value<PrecheckReply>(parsed.root());
}

}  // namespace

std::string precheck_reply_line(std::string_view text) {
    auto reply = read_precheck_reply(text);
    if (reply && reply->resultingBP) {
        bool pdt = reply->metrics && reply->metrics->potentialDayTrader.value_or(false);
        return fmt::format("[order] pre-check: resultingBP={:.2f}, estimatedBPEffect={:.4f}, PDT={}\n",
                           *reply->resultingBP, reply->estimatedBPEffect.value_or(0.0), pdt);
    }
    return fmt::format("[order] pre-check response: {}\n", escape_control(truncate_chars(text, 500)));
}

namespace {

// The pre-check answer for a reader: the buying-power figures when present, else the answer itself.
std::string precheck_summary(std::string_view text) {
    auto reply = read_precheck_reply(text);
    if (reply && reply->resultingBP) {
        std::string out = fmt::format("resulting buying power {:.2f}", *reply->resultingBP);
        if (reply->estimatedBPEffect) out += fmt::format(", estimated effect {:.2f}", *reply->estimatedBPEffect);
        return out;
    }
    return fmt::format("pre-check answer: {}", escape_control(truncate_chars(text, 500)));
}

}  // namespace

Result<OrderAck> DxTradeHandle::place_order(const OrderRequest& order) const {
    // 1. The active account (empty when none) and a request id tied to this stream connection.
    std::string account = active_account().value_or("");
    std::string request_id = make_request_id(tracking_id());

    // 2.-4. The payload, written once and sent to both endpoints.
    std::string payload = KX_TRY(dump_json(order_payload(order, account, request_id, default_stock_route())));
    KX_DIAG(DiagLevel::Progress, "[order] payload: {}\n", payload);
    net::Headers headers = auth_headers();

    // 5. Buying-power pre-check: reported only.
    std::string precheck_url = base_url() + "/api/prospectiveMetrics/orders/single";
    KX_DIAG(DiagLevel::Progress, "[order] POST {} (pre-check)\n", precheck_url);
    diag_progress(precheck_line(http().post(precheck_url, headers, payload)));

    // 6. The order itself.
    std::string order_url = base_url() + "/api/orders/single";
    KX_DIAG(DiagLevel::Progress, "[order] POST {} (order)\n", order_url);
    return order_ack(KX_TRY(reply_text(http().post(order_url, headers, payload))));
}

Result<std::string> DxTradeHandle::preview_order(const OrderRequest& order) const {
    // The payload of place_order, sent to the pre-check endpoint only.
    OrderRequest ticket = order;
    ticket.position_effect.reset();
    ticket.instrument_id.reset();
    std::string payload = KX_TRY(dump_json(order_payload(ticket, active_account().value_or(""),
                                                         make_request_id(tracking_id()), default_stock_route())));
    std::string body = KX_TRY(reply_text(
        http().post(base_url() + "/api/prospectiveMetrics/orders/single", auth_headers(), payload)));
    return precheck_summary(body);
}

Result<std::string> DxTradeHandle::cancel_order(const std::string& account_id, const std::string& order_chain_id) const {
    std::string url = fmt::format("{}/api/orders/cancel?accountId={}&orderChainId={}", base_url(),
                                  encode_query_component(account_id), encode_query_component(order_chain_id));
    return reply_text(http().del(url, auth_headers()));
}

Result<OrderAck> DxTradeHandle::close_position(const std::string& position_code, const std::string& symbol) const {
    std::optional<std::string> account = active_account();
    std::string request_id = make_request_id(uuid_text(random_uuid()));
    std::string body = KX_TRY(close_position_body(account, position_code, symbol, request_id));
    net::Headers headers = auth_headers();
    bool has_content_type = false;
    for (const auto& h : headers) {
        if (h.name.size() == 12 && std::equal(h.name.begin(), h.name.end(), "content-type", [](char a, char b) {
                return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b;
            }))
            has_content_type = true;
    }
    if (!has_content_type) headers.push_back({"Content-Type", "application/json"});
    return order_ack(KX_TRY(reply_text(http().post(base_url() + "/api/positions/close", headers, body))));
}

}  // namespace kestrix::dxtrade
