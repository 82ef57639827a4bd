// An order's fate from the stream's events, and the waits that follow it.
#include "core/trading/order_watch.hpp"

#include <algorithm>

#include "core/trading/positions.hpp"
#include "core/util/text.hpp"

namespace kestrix {
namespace {

// A complete fill, whatever word the broker uses: FILLED or COMPLETED, or any final status with the whole
// quantity filled.
bool completely_filled(const Order& order, const std::string& status) {
    bool whole = order.filledQuantity && order.quantity && *order.quantity > 0 &&
                 *order.filledQuantity >= *order.quantity;
    // Covers records without a usable total. Something must have filled, since a cancelled order
    // can also have nothing remaining.
    bool no_rest = order.remainingQuantity && *order.remainingQuantity == 0.0 && order.filledQuantity &&
                   *order.filledQuantity > 0;
    // The word alone is believed only when no filled quantity is given: FILLED with 40 of 100
    // filled and 60 remaining is not complete.
    if (status == "FILLED" || status == "COMPLETED") return whole || no_rest || !order.filledQuantity;
    return order.finalStatus == true && (whole || no_rest);
}

using Clock = std::chrono::steady_clock;

// Hands events to `take` until it returns true or `until` passes (checked before each receive, so events
// queued after the deadline are left), or the stream ended. True when `take` finished it.
template <class Take>
bool take_until(EventReceiver& events, Clock::time_point until, Take&& take) {
    while (Clock::now() < until) {
        auto event = events.recv_until(until);
        // A timeout and a closed stream end the wait alike; callers cannot tell them apart from
        // the result.
        if (!event) return false;
        if (take(*event)) return true;
    }
    return false;
}

}  // namespace

// A missing or unknown status counts as working unless the record is marked final. The CANCEL
// prefix covers both CANCELED and CANCELLED.
bool is_working(const Order& order) {
    if (order.finalStatus == true) return false;
    const std::string status = ascii_upper(order.status.value_or(""));
    return !(status == "FILLED" || status == "COMPLETED" || status == "REJECTED" || status.starts_with("CANCEL") ||
             status == "EXPIRED");
}

bool OrderWatch::names_this_order(std::string_view code) const {
    // An acknowledgement without ids leaves id_ empty, and an empty code would then match it.
    if (code.empty()) return false;
    return code == id_ || (other_id_ && code == *other_id_) || (order_code_ && code == *order_code_);
}

bool OrderWatch::take(const BrokerEvent& event) {
    if (const auto* orders = std::get_if<event::Orders>(&event)) {
        for (const Order& order : orders->orders) {
            bool ours = (order.orderChainId && names_this_order(*order.orderChainId)) ||
                        (order.orderId && names_this_order(*order.orderId));
            if (!ours) continue;
            // Remembered because a later rejection may name the order by this code alone. When one
            // event holds several records of the order, the last one decides the fate.
            if (order.orderCode) order_code_ = order.orderCode;
            fate_.order = order;
            std::string status = ascii_upper(order.status.value_or(""));
            // The order of these tests matters: a full fill wins over whatever final word comes
            // with it, and REJECTED must come before the finalStatus test, which would turn it
            // into Ended.
            if (completely_filled(order, status)) {
                fate_.kind = OrderFate::Kind::Filled;
            } else if (status == "REJECTED") {
                fate_.kind = OrderFate::Kind::Rejected;
                // A record without a reason leaves an earlier one in place, so a rejection message
                // that came first still makes the fate final.
                if (order.rejectReason && !order.rejectReason->empty()) fate_.reason = *order.rejectReason;
            } else if (order.finalStatus == true || status.starts_with("CANCEL") || status == "EXPIRED") {
                fate_.kind = OrderFate::Kind::Ended;
            } else {
                fate_.kind = OrderFate::Kind::Working;
            }
        }
    } else if (const auto* rejection = std::get_if<event::OrderRejection>(&event)) {
        if (!rejection->market_data && names_this_order(rejection->code)) {
            fate_.kind = OrderFate::Kind::Rejected;
            fate_.reason = rejection->reason.empty() ? "no reason given" : rejection->reason;
        }
    }
    return final();
}

bool OrderWatch::final() const {
    return fate_.kind == OrderFate::Kind::Filled || fate_.kind == OrderFate::Kind::Ended ||
           (fate_.kind == OrderFate::Kind::Rejected && !fate_.reason.empty());
}

const OrderFate& follow_order(EventReceiver& events, OrderWatch& watch, std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    auto until = deadline;
    // The first answer shortens the wait to the settle time: the update on its way gets a moment, no more.
    while (!take_until(events, until, [&](const BrokerEvent& event) {
        // Read before take() changes the fate, so that the step out of Pending, and not just any
        // later event, ends this first wait.
        bool was_pending = watch.fate().kind == OrderFate::Kind::Pending;
        bool final = watch.take(event);
        return final || (was_pending && watch.fate().kind != OrderFate::Kind::Pending);
    })) {
        return watch.fate();
    }
    if (!watch.final()) {
        // The settle time never extends the caller's wait: with 5 s allowed and a first answer at
        // 4.5 s, the second wait ends at 5 s. Further non-final updates do not restart it.
        until = std::min(deadline, Clock::now() + working_settle);
        take_until(events, until, [&](const BrokerEvent& event) { return watch.take(event); });
    }
    return watch.fate();
}

const OrderFate& await_final(EventReceiver& events, OrderWatch& watch, std::chrono::milliseconds wait) {
    // Unlike follow_order, a Working record does not shorten this wait. The returned reference
    // points into `watch`.
    take_until(events, Clock::now() + wait, [&](const BrokerEvent& event) { return watch.take(event); });
    return watch.fate();
}

bool await_position_gone(EventReceiver& events, std::string_view symbol, std::chrono::milliseconds wait) {
    return take_until(events, Clock::now() + wait, [&](const BrokerEvent& event) {
        const auto* positions = std::get_if<event::Positions>(&event);
        // A list that leaves the symbol out counts as gone, as does a zero quantity. Other events
        // received meanwhile are consumed.
        return positions && open_position(positions->positions, symbol) == nullptr;
    });
}

}  // namespace kestrix
