// The DXtrade connect sequence: configuration in, live session out.
#include "core/dxtrade/connect.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/config/keyring.hpp"
#include "core/util/debug.hpp"
#include "core/dxtrade/auth.hpp"
#include "core/dxtrade/browser.hpp"
#include "core/dxtrade/connect_steps.hpp"
#include "core/dxtrade/handle.hpp"
#include "core/dxtrade/stream.hpp"

namespace kestrix::dxtrade {
namespace {

using Clock = std::chrono::steady_clock;

// What the sequence owns until it is handed to the session.
struct Connection {
    std::string base_url;
    std::string csrf_token;
    CookieJar jar;
    net::WebSocket socket;
    AppState state;
    std::string tracking_id;
    bool peer_closed = false;
};

Result<Credentials> credentials(const BrokerConfig& broker) {
    if (broker.runtime_username && broker.runtime_password) {
        return Credentials{*broker.runtime_username, *broker.runtime_password};
    }
    return load_credentials();
}

// Makes the target account the server's active one. When the snapshot showed another (or no) account, the
// first WebSocket only knows the old account, so a second one is opened after the switch; short-locate
// lists the new snapshot lacks are carried across.
Status select_account(Connection& c, const net::HttpClient& http, const std::string& target, const Timings& timings) {
    // 1-3. Where we stand.
    auto current = c.state.current_account_id();
    bool needs_new_ws = !current || *current != target;
    diag_progress(account_switch_line(target, current, needs_new_ws));
    diag_progress(short_locate_line("Pre-drain", c.state));

    // 4. The switch is posted even when the account is already current: it also refreshes the session's
    //    cookies. A refusal is reported by switch_account and is not a failure.
    KX_TRY(switch_account(http, c.base_url, c.csrf_token, target, c.jar));

    // 5-7. Give the server time to act, then take in what it pushed meanwhile.
    std::this_thread::sleep_for(timings.account_switch_pause);
    c.socket.set_read_timeout(timings.drain_read_timeout);
    if (drain_into_state(c.socket, c.state, Clock::now() + timings.drain_duration)) c.peer_closed = true;
    c.socket.set_read_timeout(timings.handshake_read_timeout);
    diag_progress(short_locate_line("Post-drain", c.state));

    // 9. A new WebSocket for the new account, with the cookies of the switch.
    if (needs_new_ws) {
        SavedShortLocates saved{c.state.destinations(), c.state.short_locates()};
        KX_DIAG(DiagLevel::Progress, "[connect] Saved {} destinations and {} locates before new WS\n",
                saved.destinations.size(), saved.short_locates.size());
        c.socket.close();
        auto second = KX_TRY(handshake(c.base_url, c.jar.to_header_string(), timings));
        c.socket = std::move(second.socket);
        c.state = std::move(second.state);
        c.tracking_id = std::move(second.tracking_id);
        c.peer_closed = second.peer_closed;
        KX_DIAG(DiagLevel::Progress, "[connect] New WS handshake: {} destinations, {} requests\n",
                c.state.destinations().size(), c.state.short_locates().size());
        carry_over_short_locates(c.state, std::move(saved));
    }

    // 10.
    diag_progress(short_locate_line("Final", c.state));
    return {};
}

// Saves a default stock route for the target account when the user has none: over the WebSocket, or over
// REST when the socket cannot take it. Whether the server stored it is not checked (it answers later on
// the stream). Returns the route the session uses for stock orders.
std::optional<std::string> ensure_stock_route(Connection& c, const net::HttpClient& http,
                                              const std::optional<std::string>& target, const Timings& timings) {
    // 1-2. The broker's route for the current account, and whether the user saved one of their own.
    auto current = c.state.current_account_id();
    std::optional<std::string> route = current ? default_stock_route_for(c.state, *current) : std::nullopt;
    if (!target || has_user_stock_route(c.state)) return route;

    // 3. Save the broker's route for the target (or the fallback) as the user's own.
    std::string written = default_stock_route_for(c.state, *target).value_or(std::string(kFallbackStockRoute));
    std::string key = stock_route_setting_key(*target);
    bool sent = !c.peer_closed && c.socket.send_text(settings_message_text(key, written)).has_value();
    if (sent) {
        std::this_thread::sleep_for(timings.settings_pause);
    } else {
        net::Headers headers = {
            {"Content-Type", std::string(kJsonContentType)},
            {"X-CSRF-Token", c.csrf_token},
            {"Cookie", c.jar.to_header_string()},
        };
        auto outcome = http.put(c.base_url + "/api/users/settings", headers, settings_rest_body(key, written));
        if (!outcome) {
            KX_DIAG(DiagLevel::Progress, "[connect] WARNING: Could not set default stock route via REST: {}\n",
                    outcome.error().description());
        }
    }
    if (!route) route = std::move(written);
    return route;
}

}  // namespace

Result<BrokerConnection> connect(const Config& config, const Timings& timings) {
    // 1-2. One browser-like HTTP client for the whole session; the base URL without trailing "/".
    auto http = std::make_shared<net::HttpClient>(browser_client_options(timings.http_request_timeout));
    std::string base_url = normalize_base_url(config.broker.base_url);

    // 3. Credentials: the runtime pair when the caller set both, otherwise the credential store.
    auto creds = KX_TRY(credentials(config.broker));

    // 4. Log in like a browser; the jar collects the session cookies.
    CookieJar jar;
    std::string csrf_token = KX_TRY(login(*http, base_url, creds.username, creds.password, jar));

    // 5. The WebSocket and its snapshot.
    auto first = KX_TRY(handshake(base_url, jar.to_header_string(), timings));
    Connection c{
        .base_url = std::move(base_url),
        .csrf_token = std::move(csrf_token),
        .jar = std::move(jar),
        .socket = std::move(first.socket),
        .state = std::move(first.state),
        .tracking_id = std::move(first.tracking_id),
        .peer_closed = first.peer_closed,
    };

    // 6-7. The configured account, else the snapshot's current one, becomes the server's active account.
    std::optional<std::string> target = config.account.id ? config.account.id : c.state.current_account_id();
    if (target) KX_TRY(select_account(c, *http, *target, timings));

    // 8. Never trade on a live account by surprise; an account that does not say is taken as live.
    KX_TRY(live_account_guard(c.state.current_account(), config.account.allow_live, AbsentPaperFlag::Refuse));

    // 9. Stock orders need a default route.
    auto default_stock_route = ensure_stock_route(c, *http, target, timings);

    // 10.
    KX_LOG("[connect] Final cookie keys: {}", names_list_text(c.jar.names()));

    // 11. Hand everything to the session.
    std::optional<std::string> active = config.account.id ? config.account.id : c.state.current_account_id();
    auto handle = std::make_shared<DxTradeHandle>(DxTradeHandleFields{
        .base_url = c.base_url,
        .csrf_token = c.csrf_token,
        .tracking_id = c.tracking_id,
        .default_stock_route = std::move(default_stock_route),
        .http_client = std::move(http),
        .cookie_jar = std::make_shared<SharedCookieJar>(std::move(c.jar)),
        .active_account = std::make_shared<SharedAccountId>(std::move(active)),
        .allow_live = config.account.allow_live,
    });
    return BrokerConnection{
        .state = std::move(c.state),
        .handle = std::move(handle),
        .streamer = std::make_unique<DxTradeStreamer>(std::move(c.socket), timings.stream_read_timeout),
    };
}

}  // namespace kestrix::dxtrade
