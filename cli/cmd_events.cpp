// events: the account's stream as it happens, one line per change: orders (and their fills), rejections,
// positions, metrics, the account switching, and the connection going and coming back. It follows the
// live connection across reconnects, so the lines go on after a connection was lost and restored.
//
// Only changes are printed: the picture at the start (and the fresh one after a reconnect) is what the
// lines are told against, and an event that repeats what is known prints nothing (a broker that sends the
// whole list of orders for each change prints the one that changed).
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "cli/commands.hpp"
#include "cli/format.hpp"
#include "cli/interrupt.hpp"
#include "cli/stream_lines.hpp"
#include "core/domain/records_json.hpp"
#include "core/live/live_connection.hpp"
#include "core/util/text.hpp"
#include "core/util/time.hpp"

namespace kestrix::cli {
namespace {

using Clock = std::chrono::steady_clock;

// Upper bound of one wait for an event. The loop in cmd_events wakes at least this often to look
// at the output stream and at a stop request, even when the account is quiet.
constexpr std::chrono::milliseconds look_again{100};

// The prefixes keep an order id "7" and a chain id "7" apart in one map. Orders with neither id
// share the empty key, so such an order is compared with the last one of its kind.
std::string order_key(const Order& o) {
    if (o.orderId) return "id:" + std::string(*o.orderId);
    if (o.orderChainId) return "chain:" + std::string(*o.orderChainId);
    return {};
}

// The line breaks keep the parts from running together: account "A" with symbol "BC" differs from
// "AB" with "C". A missing part counts as empty, so "A1" and "XYZ" without a position code give
// "A1\nXYZ\n".
std::string position_key(const Position& p) {
    return p.accountId.value_or("") + "\n" + p.symbol.value_or("") + "\n" +
           (p.positionKey && p.positionKey->positionCode ? *p.positionKey->positionCode : std::string());
}

// An absent value prints as "?" so that the words after it keep their place in the line. Present
// text has its control characters escaped before it reaches the terminal.
std::string text_of(const OptionalText& t) { return t ? escape_control(std::string(*t)) : std::string("?"); }
std::string number_of(const OptionalNumber& n) { return n ? shortest_number(*n) : std::string("?"); }

// The picture the lines are told against, and the writer of the lines.
class Teller {
public:
    Teller(Output io, bool json) : io_(io), json_(json) {}

    // Replaces the whole picture and prints nothing. Clearing first drops entries the new state no
    // longer has. The current account's metrics are stored after the cache, so they win over a
    // cached entry for the same account.
    void seed(const AppState& state) {
        orders_.clear();
        positions_.clear();
        metrics_.clear();
        for (const Order& o : state.orders()) orders_[order_key(o)] = o;
        for (const Position& p : state.positions()) positions_[position_key(p)] = p;
        for (const auto& [account, m] : state.metrics_cache()) metrics_[account] = m;
        if (auto id = state.current_account_id(); id && state.metrics()) metrics_[*id] = *state.metrics();
    }

    // Orders, positions and metrics are compared with the picture first; rejections and account
    // switches have nothing to compare with and print each time. Any other kind of event is passed
    // over silently.
    void tell(const BrokerEvent& event) {
        if (const auto* orders = std::get_if<event::Orders>(&event)) {
            for (const Order& o : orders->orders) order(o);
        } else if (const auto* positions = std::get_if<event::Positions>(&event)) {
            for (const Position& p : positions->positions) position(p);
        } else if (const auto* m = std::get_if<event::AccountMetrics>(&event)) {
            metrics(m->account_id, m->metrics);
        } else if (const auto* r = std::get_if<event::OrderRejection>(&event)) {
            rejection(*r);
        } else if (const auto* switched = std::get_if<event::AccountSwitched>(&event)) {
            if (json_) line(OrderedJson{{"type", "account"}, {"accountId", switched->account_id}});
            else text("account", "switched to " + escape_control(switched->account_id));
        }
    }

    // The picture stays as it is while the connection is down; restored() replaces it.
    void lost(const Error& why) {
        if (json_) line(OrderedJson{{"type", "connection"}, {"state", "lost"}, {"reason", why.to_string()}});
        else text("connection", "lost: " + escape_control(why.to_string()));
    }

    // Seeding takes in whatever changed during the outage without a line for each change. An order
    // that went from 40 to 100 filled meanwhile prints no fill, and later fills count from 100.
    void restored(const AppState& state, std::uint64_t reconnects) {
        seed(state);
        if (json_) line(OrderedJson{{"type", "connection"}, {"state", "restored"}, {"reconnects", reconnects}});
        else text("connection", fmt::format("restored (reconnect {})", reconnects));
    }

private:
    // Compares the whole record, so a change in any compared field prints an order line, followed
    // by a fill line when the filled quantity rose.
    void order(const Order& o) {
        const std::string key = order_key(o);
        auto known = orders_.find(key);
        if (known != orders_.end() && known->second == o) return;
        // Copied before the new record overwrites the known one at the end. An order not seen
        // before starts from 0, so one that first appears with 40 filled also prints a fill of 40.
        const double filled_before = known != orders_.end() && known->second.filledQuantity
                                         ? *known->second.filledQuantity : 0.0;
        if (json_) {
            OrderedJson j{{"type", "order"}};
            j.update(without_nulls(to_json_value(o)));
            line(j);
        } else {
            // The parts that follow are added only when the record has them, for example "17 BUY
            // 100 XYZ LIMIT limit 10.5 WORKING filled 40 @ 10.49".
            std::string values = fmt::format("{} {} {} {} {}", text_of(o.orderId ? o.orderId : o.orderChainId),
                                             text_of(o.side), number_of(o.quantity), text_of(o.instrument),
                                             text_of(o.type));
            if (o.limitPrice) values += " limit " + shortest_number(*o.limitPrice);
            values += " " + text_of(o.status);
            if (o.filledQuantity && *o.filledQuantity > 0)
                values += fmt::format(" filled {} @ {}", shortest_number(*o.filledQuantity), number_of(o.averagePrice));
            if (o.rejectReason) values += ": " + text_of(o.rejectReason);
            text("order", values);
        }
        // The record carries a running total, so the fill is the difference: 40 known and 100 now
        // gives 60. A total that is equal, lower or absent prints no fill.
        if (o.filledQuantity && *o.filledQuantity > filled_before) {
            const double fill = *o.filledQuantity - filled_before;
            if (json_) {
                OrderedJson j{{"type", "fill"}};
                if (o.orderId) j["orderId"] = std::string(*o.orderId);
                if (o.orderChainId) j["orderChainId"] = std::string(*o.orderChainId);
                if (o.instrument) j["instrument"] = std::string(*o.instrument);
                if (o.side) j["side"] = std::string(*o.side);
                // "quantity" is this step alone and "filledQuantity" the total so far;
                // "averagePrice" is the value from the order's record, not a price worked out for
                // this step.
                j["quantity"] = fill;
                if (o.averagePrice) j["averagePrice"] = *o.averagePrice;
                j["filledQuantity"] = *o.filledQuantity;
                line(j);
            } else {
                text("fill", fmt::format("{} {} {} {} @ {}", text_of(o.orderId ? o.orderId : o.orderChainId),
                                         text_of(o.side), shortest_number(fill), text_of(o.instrument),
                                         number_of(o.averagePrice)));
            }
        }
        orders_[key] = o;
    }

    void position(const Position& p) {
        const std::string key = position_key(p);
        auto known = positions_.find(key);
        if (known != positions_.end() && known->second == p) return;
        // Must be worked out before the store below: `known` points at the same map entry, and
        // afterwards the record would be compared with itself. A position not seen before counts
        // as moved.
        const bool moved = known == positions_.end() || known->second.quantity != p.quantity ||
                           known->second.cost != p.cost || known->second.costBasis != p.costBasis;
        // Stored even when no line follows, so that the next event is compared with the latest
        // record.
        positions_[key] = p;
        if (!moved) return;  // only times or codes changed
        if (json_) {
            OrderedJson j{{"type", "position"}};
            j.update(without_nulls(to_json_value(p)));
            line(j);
        } else {
            std::string values = escape_control(p.symbol.value_or("?")) + " " +
                                 (p.quantity ? shortest_number(*p.quantity) : std::string("?"));
            if (p.costBasis) values += " cost basis " + shortest_number(*p.costBasis);
            if (p.accountId) values += " account " + escape_control(*p.accountId);
            text("position", values);
        }
    }

    // An empty account name is a valid key; it is only left out of the printed line. The
    // comparison covers the whole record while the text line shows five values, so a text line can
    // repeat the figures of the one before.
    void metrics(const std::string& account, const AccountMetrics& m) {
        auto known = metrics_.find(account);
        if (known != metrics_.end() && known->second == m) return;
        metrics_[account] = m;
        if (json_) {
            OrderedJson j{{"type", "metrics"}};
            if (!account.empty()) j["accountId"] = account;
            j.update(without_nulls(to_json_value(m)));
            line(j);
            return;
        }
        std::string values = account.empty() ? std::string() : escape_control(account);
        // Skips absent values and puts a space only between parts, so a line without an account
        // has no leading space: equity 1000 and dayNetPl -5 alone give "equity 1000 dayNetPl -5".
        auto put = [&](const char* name, const std::optional<double>& v) {
            if (v) values += fmt::format("{}{} {}", values.empty() ? "" : " ", name, shortest_number(*v));
        };
        put("equity", m.equity);
        put("openPl", m.openPl);
        put("dayNetPl", m.dayNetPl);
        put("availableFunds", m.availableFunds);
        put("netLiquidation", m.netLiquidation);
        text("metrics", values);
    }

    void rejection(const event::OrderRejection& r) {
        if (json_) {
            OrderedJson j{{"type", "rejection"}};
            if (!r.code.empty()) j["code"] = r.code;
            if (!r.symbol.empty()) j["symbol"] = r.symbol;
            j["reason"] = r.reason;
            line(j);
            return;
        }
        // Text names the code, or the symbol when there is no code; JSON carries both when both
        // are there.
        std::string about = r.code.empty() ? r.symbol : r.code;
        text("rejected", (about.empty() ? std::string() : escape_control(about) + ": ") + escape_control(r.reason));
    }

    // The time is that of writing the line, not one taken from the event. Callers escape broker
    // text before passing it in. The flush lets a reader on a pipe see each line at once.
    void text(std::string_view kind, const std::string& values) {
        io_.out << fmt::format("{} {:<10} {}\n", clock_text(now_epoch_ms()), kind, values);
        io_.out.flush();
    }
    void line(const OrderedJson& j) {
        io_.out << json_line(j);
        io_.out.flush();
    }

    Output io_;
    bool json_;
    // Last known records by order_key, position_key and account. Entries are added or replaced by
    // events and removed only by seed().
    std::map<std::string, Order> orders_;
    std::map<std::string, Position> positions_;
    std::map<std::string, AccountMetrics> metrics_;
};

}  // namespace

// Returns 0 when told to stop or when the duration has passed, and 1 when the connection can't be
// followed, the output fails or the stream ends.
int cmd_events(LiveConnection& live, const EventsArgs& args, Output io) {
    Result<FollowingLease> lease = live.follow();
    if (!lease) {
        io.err << escape_control(lease.error().message()) << "\n";
        return 1;
    }
    Teller teller(io, args.json);
    // Has to come before the first event is read: against an empty picture, every order and
    // position already there would print as new.
    teller.seed(lease->state);
    // Counted from after the lease was obtained, so connecting doesn't use up the duration.
    // Fractions of a second work down to the millisecond: 1.5 becomes 1500 ms.
    const std::optional<Clock::time_point> deadline =
        args.duration_seconds
            ? std::optional(Clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(*args.duration_seconds * 1000.0)))
            : std::nullopt;
    for (;;) {
        if (!io.out) return 1;  // the write failed: the caller reports it
        if (told_to_stop(io)) return 0;
        Clock::time_point until = Clock::now() + look_again;
        if (deadline) {
            if (Clock::now() >= *deadline) return 0;
            // Shortens the last wait to end on the deadline: with 250 ms left the waits are about
            // 100, 100 and 50 ms.
            until = std::min(until, *deadline);
        }
        auto next = lease->events.recv_until(until);
        if (!next) {
            // A wait that merely ran out goes round again for the checks above. A lost connection
            // arrives as an event and keeps the loop going; Disconnected means no more events will
            // come.
            if (next.error() != RecvError::Disconnected) continue;
            std::optional<Error> failure = lease->end ? lease->end->failure() : std::nullopt;
            io.err << (failure ? fmt::format("The stream ended: {}\n", escape_control(failure->to_string()))
                               : std::string("The stream ended\n"));
            return 1;
        }
        std::visit(
            [&](const auto& e) {
                using E = std::decay_t<decltype(e)>;
                // The last branch takes every remaining alternative and needs `state` and
                // `reconnects`, so a new event type without them fails to compile until it gets a
                // branch of its own.
                if constexpr (std::is_same_v<E, BrokerEvent>) teller.tell(e);
                else if constexpr (std::is_same_v<E, session_event::ConnectionLost>) teller.lost(e.why);
                else teller.restored(e.state, e.reconnects);
            },
            *next);
    }
}

}  // namespace kestrix::cli
