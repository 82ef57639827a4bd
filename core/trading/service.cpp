// The trading service: the checks right before sending, one send, and closes planned from the position.
#include "core/trading/service.hpp"

namespace kestrix {

std::optional<NotSent> TradingService::last_checks() const {
    // An empty function means there is no asker to check, and only the guard decides.
    if (asker_gone_) {
        if (std::optional<std::string> gone = asker_gone_())
            return NotSent{.why = NotSent::Why::AskerGone, .words = std::move(*gone)};
    }
    if (Status guard = guard_before_sending(state_, handle_); !guard)
        return NotSent{.why = NotSent::Why::Guard, .error = guard.error()};
    return std::nullopt;
}

Attempt<OrderAck> TradingService::place(const OrderRequest& order) const {
    if (std::optional<NotSent> refused = last_checks()) return *refused;
    return handle_.place_order(order);
}

Attempt<std::string> TradingService::cancel(const std::string& order_id) const {
    if (std::optional<NotSent> refused = last_checks()) return *refused;
    std::optional<Account> to = account();
    // With no account known, the handle gets an empty account id.
    return handle_.cancel_order(to ? to->id : std::string(), order_id);
}

std::optional<NotSent> TradingService::position_changed(const ClosePlan& plan) const {
    std::optional<double> now;
    // The capabilities choose between asking the broker again and using the positions already in
    // the state; only the request can fail as unreadable.
    if (capabilities().close_reread == PositionReread::FreshRequest) {
        Result<std::vector<Position>> fresh = handle_.get_positions();
        if (!fresh) return NotSent{.why = NotSent::Why::PositionUnreadable, .error = fresh.error()};
        now = held_in(*fresh, plan.symbol);
    } else {
        now = held_in(state_.positions(), plan.symbol);
    }
    // The comparison is exact and signed, so 100 turned into -100 is a change. An empty `now`
    // equals no number and falls through to PositionGone.
    if (now == plan.position) return std::nullopt;
    if (!now) return NotSent{.why = NotSent::Why::PositionGone};
    return NotSent{.why = NotSent::Why::PositionChanged, .held_now = *now};
}

Attempt<OrderAck> TradingService::close(const ClosePlan& plan) const {
    // plan_close sets this flag only when a position code exists, which makes the dereference
    // below valid; a plan built by hand must keep that rule.
    if (plan.by_position_code) {
        if (std::optional<NotSent> refused = last_checks()) return *refused;
        return handle_.close_position(*plan.position_code, plan.symbol);
    }
    // The re-read comes before place(), whose checks then run after it: a slow request cannot
    // leave the asker and guard checks out of date.
    if (std::optional<NotSent> changed = position_changed(plan)) return *changed;
    return place(plan.order());
}

// The outer error means no plan could be made; a refusal at sending time is inside the Attempt.
// Callers must look at both.
std::expected<Attempt<OrderAck>, CloseRefusal> TradingService::close(std::string_view symbol,
                                                                     CloseAmount amount) const {
    std::expected<ClosePlan, CloseRefusal> plan = plan_close(symbol, amount);
    if (!plan) return std::unexpected(plan.error());
    return close(*plan);
}

}  // namespace kestrix
