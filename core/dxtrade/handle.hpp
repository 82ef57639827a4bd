#pragma once
// DxTradeHandle: the request side of a DXtrade session, and the session pieces its operations share.
//
// The handle is shared by reference counting and called from several threads. Its fixed fields are set at
// connect and never change; the two mutable pieces, the cookie jar and the active account id, each sit
// behind their own mutex, and no operation holds both locks at once.
//
// Request operations (trading, market data, short locates) live in requests.cpp and build every request
// from these pieces:
//   auto headers = auth_headers();                       // the sixteen browser headers, fresh copies
//   auto outcome = http().post(base_url() + "/api/...", headers, body);
//   cookie_jar().with_locked([&](CookieJar& jar) {       // where the operation keeps the answer's cookies
//       jar.merge_from_response(*outcome); });
//   auto account = active_account();                     // the accountId parameter (may be absent)

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/broker/broker.hpp"
#include "core/dxtrade/browser.hpp"
#include "core/dxtrade/capabilities.hpp"
#include "core/dxtrade/cookie_jar.hpp"
#include "core/util/guarded.hpp"
#include "core/net/http.hpp"

namespace kestrix::dxtrade {

// The session cookie jar (locked for a call or a callback, e.g. the account switch, so that requests
// building headers meanwhile wait for the switch's cookies) and the account id that REST calls put into
// their accountId parameter.
using SharedCookieJar = Guarded<CookieJar>;
using SharedAccountId = Guarded<std::optional<std::string>>;

// What the connect sequence settles for the handle.
struct DxTradeHandleFields {
    std::string base_url;                             // normalized: no trailing "/"
    std::string csrf_token;                           // empty when the login page had none
    std::string tracking_id;                          // Atmosphere tracking id; empty when none arrived
    std::optional<std::string> default_stock_route;   // order route for stock orders
    std::shared_ptr<const net::HttpClient> http_client;
    std::shared_ptr<SharedCookieJar> cookie_jar;
    std::shared_ptr<SharedAccountId> active_account;
    bool allow_live = false;                          // copy of the account table's allow_live
};

class DxTradeHandle final : public ProvidedBrokerHandle {
public:
    explicit DxTradeHandle(DxTradeHandleFields fields);

    // --- Shared pieces for the request operations.
    const std::string& base_url() const { return f_.base_url; }
    const std::string& csrf_token() const { return f_.csrf_token; }
    const std::string& tracking_id() const { return f_.tracking_id; }
    const std::optional<std::string>& default_stock_route() const { return f_.default_stock_route; }
    const net::HttpClient& http() const { return *f_.http_client; }
    SharedCookieJar& cookie_jar() const { return *f_.cookie_jar; }
    std::optional<std::string> active_account() const { return f_.active_account->get(); }
    void set_active_account(std::optional<std::string> id) const { f_.active_account->set(std::move(id)); }
    bool allow_live() const { return f_.allow_live; }

    // The sixteen XHR headers in order (Content-Type ... Cookie), with the current csrf token, tracking id,
    // base URL and cookies. The jar is locked only while its Cookie header is rendered.
    net::Headers auth_headers() const;

    // Writes "[sls] Cookie keys: [...] (len=N)" with log_always for a jar the caller has already locked
    // (inside `cookie_jar().with_locked(...)`). Names only; cookie values never reach the log.
    static void log_cookie_keys(const CookieJar& locked_jar);

    // --- BrokerHandle. The request operations are defined in requests.cpp.
    Result<OrderAck> place_order(const OrderRequest& order) const override;
    Result<std::string> cancel_order(const std::string& account_id, const std::string& order_chain_id) const override;
    Result<OrderAck> close_position(const std::string& position_code, const std::string& symbol) const override;
    Result<std::vector<SymbolSuggest>> search_symbol(const std::string& text) const override;
    Result<Instrument> get_instrument_info(const std::string& symbol) const override;
    Status switch_account(const std::string& account_id) const override;
    std::optional<std::string> order_account() const override { return active_account(); }
    bool live_trading_allowed() const override { return allow_live(); }
    // The buying-power pre-check of the order alone.
    Result<std::string> preview_order(const OrderRequest& order) const override;
    Status subscribe_quotes(const std::vector<std::string>& symbols) const override;
    // The symbols' removal from the quote subscription (the platform counts no consumers).
    Status release_quotes(const std::vector<std::string>& symbols) const override;
    Status subscribe_depth(const std::vector<std::string>& add, const std::vector<std::string>& remove) const override;
    Status subscribe_timeandsale(const std::vector<std::string>& add,
                                 const std::vector<std::string>& remove) const override;
    std::string_view broker_name() const override { return "dxtrade"; }
    const BrokerCapabilities& capabilities() const override { return dxtrade::capabilities; }
    Status request_order_history(std::int64_t from_ms, std::int64_t to_ms) const override;
    Status request_short_locate(const std::string& symbol, std::int64_t quantity,
                                const std::string& destination) const override;
    Status accept_short_locate(const std::string& locate_id) const override;
    Status decline_short_locate(const std::string& locate_id) const override;
    // HTTP 401 and 403: the platform no longer takes the session's cookies (or its csrf token).
    bool connection_gone(const Error& failure) const override;
    // An HTML page (the login page a platform redirects an ended session to) where a reply was expected.
    bool connection_gone_reply(std::string_view reply) const override;

private:
    DxTradeHandleFields f_;
};

}  // namespace kestrix::dxtrade
