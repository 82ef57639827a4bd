#pragma once
// ForwardingHandle: a BrokerHandle that passes every operation on to another handle, for wrappers that
// change or watch a few of them.
//
//   class Watched final : public ForwardingHandle {
//       std::shared_ptr<const BrokerHandle> target() const override { return inner_; }
//       void observe_failure(const BrokerHandle&, const Error& e) const override { ... }
//       void disconnect() const override {}   // what this wrapper does differently
//   };
//
// Every operation goes through one private `call`: it asks `target()` for the handle (once per operation,
// so a wrapper may follow a handle that changes), lets `admit()` refuse a request before anything is sent,
// calls the same operation with the same arguments, shows a request's outcome to the observers and returns
// it unchanged. BrokerHandle's operations are all pure, so a new operation does not compile here until it
// is forwarded. Requests are the operations that answer a Result; the others (the name, the guard's
// settings, the connection's health questions) are queries that always go straight to the target.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/broker/broker.hpp"

namespace kestrix {

namespace forwarding_detail {
template <class>
inline constexpr bool is_request = false;
template <class T>
inline constexpr bool is_request<Result<T>> = true;
}  // namespace forwarding_detail

class ForwardingHandle : public BrokerHandle {
public:
    Result<OrderAck> place_order(const OrderRequest& order) const override {
        return call(&BrokerHandle::place_order, order);
    }
    Result<std::string> cancel_order(const std::string& account_id,
                                     const std::string& order_chain_id) const override {
        return call(&BrokerHandle::cancel_order, account_id, order_chain_id);
    }
    Result<OrderAck> close_position(const std::string& position_code, const std::string& symbol) const override {
        return call(&BrokerHandle::close_position, position_code, symbol);
    }
    Result<std::vector<SymbolSuggest>> search_symbol(const std::string& text) const override {
        return call(&BrokerHandle::search_symbol, text);
    }
    Result<Instrument> get_instrument_info(const std::string& symbol) const override {
        return call(&BrokerHandle::get_instrument_info, symbol);
    }
    Status switch_account(const std::string& account_id) const override {
        return call(&BrokerHandle::switch_account, account_id);
    }
    Status subscribe_quotes(const std::vector<std::string>& symbols) const override {
        return call(&BrokerHandle::subscribe_quotes, symbols);
    }
    Status subscribe_depth(const std::vector<std::string>& add, const std::vector<std::string>& remove) const override {
        return call(&BrokerHandle::subscribe_depth, add, remove);
    }
    Status subscribe_timeandsale(const std::vector<std::string>& add,
                                 const std::vector<std::string>& remove) const override {
        return call(&BrokerHandle::subscribe_timeandsale, add, remove);
    }
    Result<std::vector<Position>> get_positions() const override { return call(&BrokerHandle::get_positions); }
    Result<std::vector<Order>> get_orders() const override { return call(&BrokerHandle::get_orders); }
    std::string_view broker_name() const override { return call(&BrokerHandle::broker_name); }
    Status request_order_history(std::int64_t from_ms, std::int64_t to_ms) const override {
        return call(&BrokerHandle::request_order_history, from_ms, to_ms);
    }
    Status request_short_locate(const std::string& symbol, std::int64_t quantity,
                                const std::string& destination) const override {
        return call(&BrokerHandle::request_short_locate, symbol, quantity, destination);
    }
    Status accept_short_locate(const std::string& locate_id) const override {
        return call(&BrokerHandle::accept_short_locate, locate_id);
    }
    Status decline_short_locate(const std::string& locate_id) const override {
        return call(&BrokerHandle::decline_short_locate, locate_id);
    }
    void disconnect() const override { call(&BrokerHandle::disconnect); }
    std::optional<std::string> order_account() const override { return call(&BrokerHandle::order_account); }
    bool live_trading_allowed() const override { return call(&BrokerHandle::live_trading_allowed); }
    AbsentPaperFlag absent_paper_flag() const override { return call(&BrokerHandle::absent_paper_flag); }
    Result<std::string> preview_order(const OrderRequest& order) const override {
        return call(&BrokerHandle::preview_order, order);
    }
    Result<OrderAck> close_symbol_position(const std::string& symbol) const override {
        return call(&BrokerHandle::close_symbol_position, symbol);
    }
    Result<std::vector<QuoteSnapshot>> quote_snapshots(const std::vector<std::string>& symbols,
                                                       std::chrono::milliseconds wait) const override {
        return call(&BrokerHandle::quote_snapshots, symbols, wait);
    }
    bool connection_gone(const Error& failure) const override { return call(&BrokerHandle::connection_gone, failure); }
    bool connection_gone_reply(std::string_view reply) const override {
        return call(&BrokerHandle::connection_gone_reply, reply);
    }
    BrokerLink link() const override { return call(&BrokerHandle::link); }
    bool orders_event_is_one_change() const override { return call(&BrokerHandle::orders_event_is_one_change); }
    const BrokerCapabilities& capabilities() const override { return call(&BrokerHandle::capabilities); }
    Status release_quotes(const std::vector<std::string>& symbols) const override {
        return call(&BrokerHandle::release_quotes, symbols);
    }

protected:
    // The handle the next operation goes to. Never null.
    virtual std::shared_ptr<const BrokerHandle> target() const = 0;
    // Asked before a request goes to `target`: a failure answers the request in its place and nothing is
    // sent. Provided: every request goes out.
    virtual Status admit(const BrokerHandle& target) const {
        (void)target;
        return {};
    }
    // A request's failure, on its way back to the caller. Provided: nothing.
    virtual void observe_failure(const BrokerHandle& target, const Error& failure) const {
        (void)target, (void)failure;
    }
    // A request's successful reply text (an order's: its acknowledgement's reply), on its way back to the
    // caller. Provided: nothing.
    virtual void observe_reply(const BrokerHandle& target, std::string_view reply) const {
        (void)target, (void)reply;
    }

private:
    template <class R, class... Params, class... Args>
    R call(R (BrokerHandle::*operation)(Params...) const, const Args&... args) const {
        std::shared_ptr<const BrokerHandle> to = target();
        if constexpr (forwarding_detail::is_request<R>) {
            if (Status admitted = admit(*to); !admitted) return fail(std::move(admitted).error());
            R result = ((*to).*operation)(args...);
            if (!result) {
                observe_failure(*to, result.error());
            } else if constexpr (std::is_same_v<R, Result<std::string>>) {
                observe_reply(*to, *result);
            } else if constexpr (std::is_same_v<R, Result<OrderAck>>) {
                observe_reply(*to, result->reply);
            }
            return result;
        } else {
            return ((*to).*operation)(args...);
        }
    }
};

}  // namespace kestrix
