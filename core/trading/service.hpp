#pragma once
// The trading service: what every front end does to send an order, a cancel or a close. It checks, right
// before the one request goes out, that the one who asked is still there and that the live-account guard
// allows the account; it sends once and never again; it plans closes from the position and, for a close
// sent as an order, re-reads the position first and refuses when it is not the one confirmed. It returns
// values; showing them, and asking for the confirmation before a call, is the front end's.

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "core/broker/broker.hpp"
#include "core/trading/guard.hpp"
#include "core/trading/order_watch.hpp"
#include "core/trading/positions.hpp"

namespace kestrix {

// Why nothing was sent.
struct NotSent {
    enum class Why {
        AskerGone,           // the one who asked is gone (or may have given up): `words` say how
        Guard,               // the live-account guard refused: `error`
        PositionUnreadable,  // the position could not be read before a close: `error`
        PositionGone,        // the position closed meanwhile
        PositionChanged,     // the position is now `held_now`, not the one confirmed
    };
    Why why;
    std::string words{};
    std::optional<Error> error{};
    double held_now = 0.0;
};

// One attempt to send a request: refused before sending (nothing went out), or sent with the broker's
// answer. A failure whose error says its outcome is unknown may have been carried out.
template <class Reply>
class Attempt {
public:
    Attempt(NotSent refusal) : value_(std::move(refusal)) {}
    Attempt(Result<Reply> reply) : value_(std::move(reply)) {}

    // Set when nothing was sent.
    const NotSent* not_sent() const { return std::get_if<NotSent>(&value_); }
    // The broker's answer; only when something was sent.
    const Result<Reply>& reply() const { return std::get<Result<Reply>>(value_); }
    // Sent, and the answer was lost on its way: neither a failure nor a success.
    bool outcome_unknown() const {
        const auto* reply = std::get_if<Result<Reply>>(&value_);
        return reply && !*reply && reply->error().outcome_unknown();
    }

private:
    std::variant<NotSent, Result<Reply>> value_;
};

// Asked right before the guard: nullopt while the one who asked for the request is still there, else the
// words that say why it is gone.
using AskerGone = std::function<std::optional<std::string>()>;

class TradingService {
public:
    // The state and the handle outlive the service.
    TradingService(const AppState& state, const BrokerHandle& handle, AskerGone asker_gone = {})
        : state_(state), handle_(handle), asker_gone_(std::move(asker_gone)) {}

    const BrokerCapabilities& capabilities() const { return handle_.capabilities(); }
    // The account requests go to, with what the state knows of it.
    std::optional<Account> account() const { return order_account(state_, handle_); }

    // Sends one order.
    Attempt<OrderAck> place(const OrderRequest& order) const;
    // Sends the cancel of an order, named by the id the capabilities say cancel takes.
    Attempt<std::string> cancel(const std::string& order_id) const;

    // Plans a close from the state's position in `symbol`.
    std::expected<ClosePlan, CloseRefusal> plan_close(std::string_view symbol, CloseAmount amount) const {
        return kestrix::plan_close(state_.positions(), symbol, amount, capabilities());
    }
    // Carries out a planned close: the broker's own close by position code, or the opposite order, which
    // goes out only while the position, re-read as the capabilities say, is still the one planned. The
    // acknowledgement names no ids when the broker's close answered without naming an order.
    Attempt<OrderAck> close(const ClosePlan& plan) const;
    // Plans and carries out a close in one step, for a front end whose confirmation (if any) came before
    // the call: "close half" is close(symbol, CloseAmount::half()).
    std::expected<Attempt<OrderAck>, CloseRefusal> close(std::string_view symbol, CloseAmount amount) const;

private:
    // The checks right before sending: the asker, then the guard.
    std::optional<NotSent> last_checks() const;
    std::optional<NotSent> position_changed(const ClosePlan& plan) const;

    const AppState& state_;
    const BrokerHandle& handle_;
    AskerGone asker_gone_;
};

}  // namespace kestrix
