#include "core/broker/broker.hpp"

namespace kestrix {

Status ProvidedBrokerHandle::subscribe_quotes(const std::vector<std::string>&) const { return {}; }

Status ProvidedBrokerHandle::subscribe_depth(const std::vector<std::string>&,
                                             const std::vector<std::string>&) const {
    return {};
}

Status ProvidedBrokerHandle::subscribe_timeandsale(const std::vector<std::string>&,
                                                   const std::vector<std::string>&) const {
    return {};
}

Result<std::vector<Position>> ProvidedBrokerHandle::get_positions() const { return std::vector<Position>{}; }

Result<std::vector<Order>> ProvidedBrokerHandle::get_orders() const { return std::vector<Order>{}; }

Status ProvidedBrokerHandle::request_order_history(std::int64_t, std::int64_t) const { return {}; }

Status ProvidedBrokerHandle::request_short_locate(const std::string&, std::int64_t, const std::string&) const {
    return fail(Error::http(std::string(short_locate_unsupported)));
}

Status ProvidedBrokerHandle::accept_short_locate(const std::string&) const {
    return fail(Error::http(std::string(short_locate_unsupported)));
}

Status ProvidedBrokerHandle::decline_short_locate(const std::string&) const {
    return fail(Error::http(std::string(short_locate_unsupported)));
}

void ProvidedBrokerHandle::disconnect() const {}

std::optional<std::string> ProvidedBrokerHandle::order_account() const { return std::nullopt; }

bool ProvidedBrokerHandle::live_trading_allowed() const { return false; }

AbsentPaperFlag ProvidedBrokerHandle::absent_paper_flag() const { return AbsentPaperFlag::Refuse; }

Result<std::string> ProvidedBrokerHandle::preview_order(const OrderRequest&) const {
    return fail(Error::config("Order preview not supported"));
}

Result<OrderAck> ProvidedBrokerHandle::close_symbol_position(const std::string&) const {
    return fail(Error::config("close_symbol_position not supported"));
}

Result<std::vector<QuoteSnapshot>> ProvidedBrokerHandle::quote_snapshots(const std::vector<std::string>&,
                                                                 std::chrono::milliseconds) const {
    return fail(Error::config("Quote snapshots not supported"));
}

bool ProvidedBrokerHandle::connection_gone(const Error&) const { return false; }

bool ProvidedBrokerHandle::connection_gone_reply(std::string_view) const { return false; }

BrokerLink ProvidedBrokerHandle::link() const { return {}; }

Status ProvidedBrokerHandle::release_quotes(const std::vector<std::string>&) const { return {}; }

bool ProvidedBrokerHandle::orders_event_is_one_change() const { return false; }

Status live_account_guard(const std::optional<Account>& account, bool allow_live, AbsentPaperFlag absent) {
    if (allow_live) return {};
    if (!account) return fail(Error::live_account_guard("unknown", std::nullopt));
    if (account->paperMoney == true) return {};
    if (!account->paperMoney && absent == AbsentPaperFlag::Allow) return {};
    return fail(Error::live_account_guard(account->id, account->paperMoney));
}

Result<StreamStart> start_streamer(std::unique_ptr<BrokerStreamer> streamer) {
    if (!streamer) return fail(Error::websocket("the event stream was already started"));
    return std::move(*streamer).start();
}

}  // namespace kestrix
