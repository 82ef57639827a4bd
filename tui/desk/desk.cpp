// The order desk: plans on the screen thread, sends on its one order thread.
#include "tui/desk/desk.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <variant>

#include <fmt/format.h>

#include "core/trading/guard.hpp"
#include "core/util/text.hpp"

namespace kestrix::tui {
namespace {

using Clock = std::chrono::steady_clock;

// A broker's words (a reason, an error) as one bounded line.
std::string broker_words(std::string_view text) { return escape_control(truncate_chars(text, 200)); }

std::string close_text(const ClosePlan& plan) {
    // The symbol of a position comes from the broker: shown only with its control characters escaped.
    return fmt::format("CLOSE {} {}", quantity_text(plan.quantity), escape_control(plan.symbol));
}

// Words for an order that did not go out. The symbol is used by the three position cases; callers
// without a position to close pass an empty one.
std::string not_sent_words(const NotSent& refusal, const std::string& symbol) {
    switch (refusal.why) {
        case NotSent::Why::AskerGone: return "Not sent: " + refusal.words;
        case NotSent::Why::Guard:
            return "Not sent: " + (refusal.error ? broker_words(refusal.error->to_string()) : "live-account guard");
        case NotSent::Why::PositionUnreadable:
            return "Not sent: the position in " + symbol + " could not be read" +
                   (refusal.error ? ": " + broker_words(refusal.error->to_string()) : "");
        case NotSent::Why::PositionGone: return "Not sent: the position in " + symbol + " closed meanwhile";
        case NotSent::Why::PositionChanged:
            return fmt::format("Not sent: the position in {} is now {}", symbol, quantity_text(refusal.held_now));
    }
    return "Not sent";
}

// Puts an order's state before what was meant, for example "Filled: " followed by the plan's text
// and, when the broker gave an average price, " at " and that price.
std::string fate_words(const OrderFate& fate, const std::string& meant) {
    switch (fate.kind) {
        case OrderFate::Kind::Pending: return "Pending: " + meant;
        case OrderFate::Kind::Working: return "Working: " + meant;
        case OrderFate::Kind::Filled: {
            std::string at;
            if (fate.order && fate.order->averagePrice) at = " at " + price_text(*fate.order->averagePrice);
            return "Filled: " + meant + at;
        }
        case OrderFate::Kind::Rejected: return "Rejected: " + meant + ": " + broker_words(fate.reason);
        case OrderFate::Kind::Ended: return "Ended: " + meant;
    }
    return meant;
}

}  // namespace

// Picks the id the broker cancels by. When it cancels by chain id but the order carries none, the
// order id is used instead; an order with neither gives nullopt and is left out of the plans.
std::optional<std::string> cancel_id_of(const Order& order, const BrokerCapabilities& capabilities) {
    const OptionalText& id = capabilities.cancel_id == CancelId::OrderId ? order.orderId : order.orderChainId;
    if (id && !id->empty()) return std::string(*id);
    if (order.orderId && !order.orderId->empty()) return std::string(*order.orderId);
    return std::nullopt;
}

// What the screen thread and the order thread share: the handle, the audit log, and the flags the asker
// check reads right before a send.
struct Desk::Shared {
    std::shared_ptr<const BrokerHandle> handle;
    std::optional<AuditLog> audit;
    std::atomic<bool> armed{false};
    std::atomic<std::uint64_t> arm_epoch{0};         // grows with every disarm
    std::atomic<bool> live{true};
    std::atomic<std::uint64_t> connection_epoch{0};  // grows with every loss and every restore
    std::atomic<bool> stopping{false};               // the terminal is closing: nothing more goes out

    // False when the line could not be written.
    bool write(std::string_view line) {
        // A missing log counts as a failed write, so dispatch() refuses new orders without one,
        // while cancels and closes still go out.
        if (!audit) return false;
        return audit->write(line).has_value();
    }
};

namespace {

// One request for the order thread.
struct Job {
    // The two epochs are the values at dispatch. asker_of() compares them with the current ones
    // right before the send, which is how a job that waited in the queue notices a disarm or a
    // reconnect in between. needs_arming is false for the typed commands, which work in SAFE too.
    std::uint64_t request = 0;
    std::string key;
    bool needs_arming = true;
    std::uint64_t arm_epoch = 0;
    std::uint64_t connection_epoch = 0;
};

// A fresh picture after a reconnect; it replaces the order thread's own copy.
struct Restored {
    AppState state;
};
// Ends the order thread's loop. It queues behind earlier jobs, which are still taken but refused
// by the asker check, since stopping is set before this is sent.
struct Stop {};
// An order the screen thread sent itself (see Desk::dispatch), acknowledged with an id: followed from here.
struct Follow {
    Job job;
    OrderAck ack;
    std::string meant;
};

// One sent order followed on the stream.
struct Followed {
    std::uint64_t request = 0;
    std::string key;
    std::string meant;
    // The symbol being closed; empty when the order is not a close.
    std::optional<std::string> close_of;
    OrderWatch watch;
    // The last state reported. It starts as Pending, so the first report comes when the order
    // moves on from there.
    OrderFate::Kind shown = OrderFate::Kind::Pending;
};

// Followed orders kept at most; the oldest is let go (its fate is then read from the order list).
constexpr std::size_t kMaxFollowed = 256;

// A plan together with the conditions it was dispatched under.
struct DeskJob {
    Job job;
    DeskPlan plan;
};

using InboxItem = std::variant<DeskJob, BrokerEvent, Restored, Stop, Follow>;

// The check right before a send: still the same connection, still armed under the same arming (for a key),
// the terminal not closing.
AskerGone asker_of(const std::shared_ptr<Desk::Shared>& shared, const Job& job) {
    // The lambda holds the shared state and the job by value, so it does not depend on the
    // caller's variables.
    return [shared, job]() -> std::optional<std::string> {
        if (shared->stopping.load()) return std::string("the terminal is closing");
        // The epoch catches a loss and restore that both happened while the job waited. A job
        // dispatched at epoch 4 sees 6 after a loss and a restore: live is true again, yet the
        // order was planned on the old connection and is refused.
        if (!shared->live.load() || shared->connection_epoch.load() != job.connection_epoch)
            return std::string("connection lost");
        // The same holds for arming: a key pressed under epoch 3 stays refused after a disarm
        // makes it 4, even if the desk is armed again by then.
        if (job.needs_arming && (!shared->armed.load() || shared->arm_epoch.load() != job.arm_epoch))
            return std::string("disarmed");
        return std::nullopt;
    };
}

// The audit line and the result for the caller.
void report_to(Desk::Shared& shared, const Sender<DeskResult>& out, const std::string& key, DeskResult result) {
    // Written before the result is handed over, so that the caller's words can still say that the
    // audit line failed.
    if (!shared.write(fmt::format("key {} request {}: {}", key, result.request, result.words)))
        result.words += " (audit log not written)";
    (void)out.send(std::move(result));
}

// What one order's attempt came to. `followed` is set when the broker acknowledged it with an id, which
// the caller then follows; the result then says the request goes on.
DeskResult order_result(const Job& job, const Attempt<OrderAck>& attempt, const std::string& meant,
                        const std::optional<std::string>& close_of, bool last, bool& followed) {
    // The close state decides whether the symbol may be closed again. Released frees it, for an
    // order that was refused or failed; Pending keeps it blocked until the followed order ends;
    // Unknown keeps it blocked until the position differs from the one the close was sized from.
    DeskResult result{.request = job.request, .last = last};
    result.close_of = close_of;
    result.close_state = DeskResult::CloseState::Released;
    followed = false;
    if (const NotSent* refusal = attempt.not_sent()) {
        result.kind = DeskResult::Kind::Refused;
        result.words = not_sent_words(*refusal, close_of.value_or(""));
    } else if (attempt.outcome_unknown()) {
        // The order may or may not have reached the broker, so this must not be treated as a
        // failure: releasing the symbol here could let a second close go out on top of a working
        // one.
        result.kind = DeskResult::Kind::NoAnswer;
        result.words = fmt::format("No answer for {}: {}; check orders before sending again", meant,
                                   broker_words(attempt.reply().error().message()));
        result.close_state = DeskResult::CloseState::Unknown;
    } else if (!attempt.reply()) {
        result.kind = DeskResult::Kind::Failed;
        result.words = fmt::format("Failed: {}: {}", meant, broker_words(attempt.reply().error().to_string()));
    } else {
        const OrderAck& ack = *attempt.reply();
        result.kind = DeskResult::Kind::Sent;
        if (ack.id()) {
            result.words = fmt::format("Sent: {} (order {})", meant, broker_words(*ack.id()));
            followed = true;
            // More results come for this request: its fate is reported from the stream.
            result.last = false;
            result.close_state = DeskResult::CloseState::Pending;
        } else {
            // A broker's own close of a position may answer without naming an order: nothing to follow,
            // so another close of the symbol waits until the position has moved.
            result.words = close_of ? fmt::format("Sent: {} (the broker's close names no order)", meant)
                                    : fmt::format("Sent: {}; the reply names no order: check orders before "
                                                  "sending again", meant);
            result.close_state = DeskResult::CloseState::Unknown;
        }
    }
    // Orders that close nothing have no symbol to block, whatever was set above.
    if (!close_of) result.close_state = DeskResult::CloseState::None;
    return result;
}

// The worker behind the inbox. It handles one item at a time in queue order, so a job sees the
// events that were queued before it. Its picture of the account is its own copy, touched by this
// thread alone and therefore without a lock; it is kept current by the forwarded broker events and
// replaced after a reconnect. Results go back through the channel that take_results() empties.
class OrderThread {
public:
    OrderThread(std::shared_ptr<Desk::Shared> shared, AppState picture, Sender<DeskResult> out)
        : shared_(std::move(shared)), state_(std::move(picture)), out_(std::move(out)) {}

    void run(Receiver<InboxItem>& inbox) {
        while (true) {
            // Empty when the channel has no more items to give; the thread then ends as it does
            // for Stop.
            auto item = inbox.recv();
            if (!item) return;
            if (std::holds_alternative<Stop>(*item)) return;
            if (auto* event = std::get_if<BrokerEvent>(&*item)) {
                take(*event);
            } else if (auto* restored = std::get_if<Restored>(&*item)) {
                state_ = std::move(restored->state);
                // What the followed orders became while the connection was down is in the fresh picture.
                follow_fates(event::Orders{.account_id = {}, .orders = state_.orders()});
            } else if (auto* job = std::get_if<DeskJob>(&*item)) {
                carry_out(job->job, job->plan);
            } else if (auto* sent = std::get_if<Follow>(&*item)) {
                follow(sent->job, sent->ack, std::move(sent->meant), std::nullopt);
            }
        }
    }

private:
    // Gives the event to the followed orders, then updates the picture that later jobs are checked
    // against.
    void take(const BrokerEvent& event) {
        follow_fates(event);
        state_.apply(event);
    }

    void follow_fates(const BrokerEvent& event) {
        for (auto it = followed_.begin(); it != followed_.end();) {
            bool final = it->watch.take(event);
            const OrderFate& fate = it->watch.fate();
            // Reports a state once, when it differs from the last one shown. A rejection is held
            // back until the watch calls it final, so one that is not final produces no report and
            // does not free a close.
            if (fate.kind != it->shown && fate.kind != OrderFate::Kind::Pending &&
                (fate.kind != OrderFate::Kind::Rejected || final)) {
                it->shown = fate.kind;
                std::string words = fate_words(fate, it->meant);
                DeskResult result{.kind = DeskResult::Kind::Fate, .request = it->request, .words = words,
                                  .fate = fate, .last = final};
                result.close_of = it->close_of;
                // A final fate frees the symbol for another close; anything earlier, such as
                // Working, keeps it blocked.
                result.close_state = final ? DeskResult::CloseState::Released : DeskResult::CloseState::Pending;
                report(it->key, std::move(result));
            }
            // Erasing returns the next element, so the loop must not advance as well.
            it = final ? followed_.erase(it) : std::next(it);
        }
    }

    void report(const std::string& key, DeskResult result) { report_to(*shared_, out_, key, std::move(result)); }

    void follow(const Job& job, const OrderAck& ack, std::string meant, std::optional<std::string> close_of) {
        // At 256 followed orders the next one pushes out the front, which has been followed
        // longest. An order that closes nothing is dropped without a report, since no symbol waits
        // for it.
        if (followed_.size() >= kMaxFollowed) {
            const Followed& oldest = followed_.front();
            if (oldest.close_of) {
                // No fate will come for it from here: its symbol's closes wait for the position to move.
                DeskResult result{.kind = DeskResult::Kind::Step, .request = oldest.request,
                                  .words = "No longer followed: " + oldest.meant + "; check orders", .last = true};
                result.close_of = oldest.close_of;
                result.close_state = DeskResult::CloseState::Unknown;
                report(oldest.key, std::move(result));
            }
            // Removed only after the report, because `oldest` refers to this element.
            followed_.pop_front();
        }
        followed_.push_back(Followed{.request = job.request, .key = job.key, .meant = std::move(meant),
                                     .close_of = std::move(close_of), .watch = OrderWatch(ack)});
    }

    // Reports one order's attempt; true when it was acknowledged with an id that is now followed.
    bool order_answer(const Job& job, const Attempt<OrderAck>& attempt, const std::string& meant,
                      std::optional<std::string> close_of, bool last) {
        bool followed = false;
        DeskResult result = order_result(job, attempt, meant, close_of, last, followed);
        // Following before reporting cannot put a fate ahead of the "Sent" line: fates come from
        // later inbox items, which this same thread takes after returning from here.
        if (followed) follow(job, *attempt.reply(), meant, close_of);
        report(job.key, std::move(result));
        return followed;
    }

    // Sends one cancel and reports the outcome. Nothing is followed afterwards: the reply to the
    // request is all this reports, and what becomes of the order itself arrives as ordinary broker
    // events.
    void cancel_one(const Job& job, const TradingService& trading, const std::string& id, bool last) {
        std::string meant = "CANCEL order " + broker_words(id);
        (void)shared_->write(fmt::format("key {} request {}: sending {}", job.key, job.request, meant));
        Attempt<std::string> attempt = trading.cancel(id);
        DeskResult result{.request = job.request, .last = last};
        // The same split as in order_result(): not sent, sent without a known outcome, answered
        // with an error, accepted. The unknown outcome must be tested before the plain error,
        // since both have no value in the reply.
        if (const NotSent* refusal = attempt.not_sent()) {
            result.kind = DeskResult::Kind::Refused;
            result.words = not_sent_words(*refusal, "");
        } else if (attempt.outcome_unknown()) {
            result.kind = DeskResult::Kind::NoAnswer;
            result.words = fmt::format("No answer for {}: {}; check orders before sending again", meant,
                                       broker_words(attempt.reply().error().message()));
        } else if (!attempt.reply()) {
            result.kind = DeskResult::Kind::Failed;
            result.words = fmt::format("Failed: {}: {}", meant, broker_words(attempt.reply().error().to_string()));
        } else {
            result.kind = DeskResult::Kind::Sent;
            result.words = "Cancel sent: order " + broker_words(id);
        }
        report(job.key, std::move(result));
    }

    void carry_out(const Job& job, const DeskPlan& plan) {
        // Built per job, because the asker check carries this job's epochs. For a plan with
        // several orders the check runs for each send, so a disarm or a lost connection halfway
        // refuses those that remain.
        const TradingService trading(state_, *shared_->handle, asker_of(shared_, job));
        using Kind = DeskPlan::Kind;
        switch (plan.kind) {
            case Kind::Place:
                (void)shared_->write(fmt::format("key {} request {}: sending {}", job.key, job.request, plan.text));
                order_answer(job, trading.place(plan.order), plan.text, std::nullopt, true);
                return;
            case Kind::Close:
                // plan() puts exactly one close in a plan of this kind, so marking it as the last
                // is right.
                for (const ClosePlan& close : plan.closes) {
                    std::string meant = close_text(close);
                    (void)shared_->write(fmt::format("key {} request {}: sending {}", job.key, job.request, meant));
                    order_answer(job, trading.close(close), meant, close.symbol, true);
                }
                return;
            case Kind::Cancel:
                for (std::size_t i = 0; i < plan.cancels.size(); ++i)
                    cancel_one(job, trading, plan.cancels[i], i + 1 == plan.cancels.size());
                return;
            case Kind::Flatten:
                // Cancels first, so that no working order re-opens what the closes flatten.
                for (const std::string& id : plan.cancels) cancel_one(job, trading, id, false);
                for (std::size_t i = 0; i < plan.closes.size(); ++i) {
                    const ClosePlan& close = plan.closes[i];
                    std::string meant = close_text(close);
                    (void)shared_->write(fmt::format("key {} request {}: sending {}", job.key, job.request, meant));
                    order_answer(job, trading.close(close), meant, close.symbol, i + 1 == plan.closes.size());
                }
                // With no close to carry the last mark, this step ends the request; without it the
                // cancels alone would leave it open.
                if (plan.closes.empty())
                    report(job.key, DeskResult{.kind = DeskResult::Kind::Step, .request = job.request,
                                               .words = "Flatten: no position to close", .last = true});
                return;
        }
    }

    std::shared_ptr<Desk::Shared> shared_;
    AppState state_;
    Sender<DeskResult> out_;
    std::deque<Followed> followed_;
};

}  // namespace

// The sending ends held by the caller's thread: one to the order thread, one straight to the
// results.
struct Desk::Inbox {
    Sender<InboxItem> sender;
    Sender<DeskResult> results;  // for the orders the caller's thread sends itself
};

Desk::Desk(std::shared_ptr<const BrokerHandle> handle, const AppState& picture, DeskLimits limits,
           std::optional<AuditLog> log)
    : limits_(limits), shared_(std::make_shared<Shared>()) {
    // The handle and the log are set before the thread starts and not replaced later, so both
    // threads can read them without a lock.
    shared_->handle = std::move(handle);
    if (log) shared_->audit.emplace(std::move(*log));
    auto [to_screen, results] = make_channel<DeskResult>();
    results_ = std::move(results);
    auto [to_thread, inbox] = make_channel<InboxItem>();
    // Takes a copy of the results sender before the original moves into the worker, so both
    // threads feed the one channel.
    inbox_ = std::make_unique<Inbox>(Inbox{std::move(to_thread), to_screen});
    order_thread_ = std::thread([worker = OrderThread(shared_, picture, std::move(to_screen)),
                                 inbox = std::move(inbox)]() mutable { worker.run(inbox); });
    audit("desk started SAFE");
}

// Sets the flag before queueing Stop, so jobs still waiting are refused rather than sent. The
// exchange makes a second call, such as the destructor's, do nothing.
void Desk::stop() {
    if (shared_->stopping.exchange(true)) return;
    audit("desk stopping: nothing more is sent");
    (void)inbox_->sender.send(Stop{});
}

Desk::~Desk() {
    // A joinable thread must be joined before it is destroyed, or the program terminates. Stop has
    // to be queued first, or the join could wait on an idle worker.
    stop();
    if (order_thread_.joinable()) order_thread_.join();
}

void Desk::audit(std::string_view line) { (void)shared_->write(line); }

bool Desk::connection_live() const { return shared_->live.load(); }
bool Desk::armed() const { return shared_->armed.load(); }

// Turns an action into a complete plan, or into the reason it cannot be one. It changes nothing
// and sends nothing, so preview() and the real press share it and show the same text. Prices and
// positions come from the context passed in; the limits are checked here, while arming and closes
// in flight are left to the callers.
std::expected<DeskPlan, std::string> Desk::plan(const Hotkey& hotkey, const DeskContext& context) const {
    if (!connection_live()) return std::unexpected(std::string("not live"));
    const BrokerCapabilities& capabilities = shared_->handle->capabilities();
    const std::string symbol = ascii_upper(context.symbol);
    // A symbol is a short word of printable characters; anything else is never sent.
    bool printable = symbol.size() <= 32 && std::all_of(symbol.begin(), symbol.end(), [](char c) {
        return c > ' ' && c < 0x7f;
    });
    if (!printable) return std::unexpected(std::string("not a symbol: ") + escape_control(truncate_chars(symbol, 32)));
    DeskPlan plan{.symbol = symbol};
    switch (hotkey.action) {
        case HotkeyAction::LimitBuy:
        case HotkeyAction::LimitSell:
        case HotkeyAction::MarketBuy:
        case HotkeyAction::MarketSell: {
            // An empty symbol passes the printable check above, so the branches that need one
            // refuse it themselves; Flatten works without.
            if (symbol.empty()) return std::unexpected(std::string("no symbol"));
            bool buy = hotkey.action == HotkeyAction::LimitBuy || hotkey.action == HotkeyAction::MarketBuy;
            bool limit = hotkey.action == HotkeyAction::LimitBuy || hotkey.action == HotkeyAction::LimitSell;
            // The finite test matters on its own: NaN is not <= 0 and would pass the comparison.
            if (!hotkey.quantity || !std::isfinite(*hotkey.quantity) || *hotkey.quantity <= 0)
                return std::unexpected(std::string("no quantity"));
            double quantity = *hotkey.quantity;
            // With whole shares only, 2.0 passes and 1.5 is refused.
            if (capabilities.whole_shares_only && quantity != std::floor(quantity))
                return std::unexpected(
                    fmt::format("quantity {}: whole shares only", quantity_text(quantity)));
            if (!context.market || !context.market->quote) return std::unexpected(std::string("no quote"));
            const MarketQuote& quote = *context.market->quote;
            auto age = quote.age(context.now);
            // A quote exactly as old as the limit is still accepted.
            if (age > limits_.max_quote_age)
                return std::unexpected(fmt::format(
                    "quote {:.1f} s old", std::chrono::duration<double>(age).count()));
            // The reference: what a buy pays now (the ask) and a sell takes (the bid).
            const std::optional<double>& reference = buy ? quote.quote.ask : quote.quote.bid;
            const char* reference_name = buy ? "ask" : "bid";
            if (!reference || !std::isfinite(*reference) || *reference <= 0)
                return std::unexpected(fmt::format("no {}", reference_name));
            plan.order = OrderRequest{.symbol = symbol, .side = buy ? Side::Buy : Side::Sell, .quantity = quantity,
                                      .order_type = limit ? OrderType::Limit : OrderType::Market,
                                      .time_in_force = TimeInForce::Day};
            // For a market order the reference stands in for the price, so the value limit applies
            // to it too: 100 shares at an ask of 10.00 count as 1000.00.
            double price = *reference;
            if (limit) {
                // A positive offset makes either side more willing to trade. With an offset of
                // 0.05, a buy at an ask of 10.02 starts from 10.07 and a sell at a bid of 10.00
                // from 9.95, before rounding to the tick.
                double offset = hotkey.price_offset.value_or(0.0);
                price = round_to_tick(buy ? *reference + offset : *reference - offset, plan.order.side);
                // Written as a negation so that NaN is refused as well. A sell whose offset
                // exceeds the bid ends here.
                if (!(price > 0)) return std::unexpected(fmt::format("limit {} not positive", price_text(price)));
                plan.order.limit_price = price;
            }
            if (quantity > limits_.max_order_quantity)
                return std::unexpected(fmt::format("quantity {} over the limit {}", quantity_text(quantity),
                                                   quantity_text(limits_.max_order_quantity)));
            if (price * quantity > limits_.max_order_value)
                return std::unexpected(fmt::format("value {:.2f} over the limit {:.2f}", price * quantity,
                                                   limits_.max_order_value));
            // Measured on the rounded limit, in percent of the reference: a limit of 101 against
            // an ask of 100 is 1%. The small tolerance keeps floating-point noise from refusing a
            // price that sits exactly on the limit.
            double deviation = std::fabs(price - *reference) / *reference * 100.0;
            if (limit && deviation > limits_.max_price_deviation + 1e-9)
                return std::unexpected(fmt::format("limit {} is {:.1f}% from the {} {} (at most {}%)",
                                                   price_text(price), deviation, reference_name,
                                                   price_text(*reference), limits_.max_price_deviation));
            plan.kind = DeskPlan::Kind::Place;
            plan.text = order_text(plan.order);
            return plan;
        }
        case HotkeyAction::ClosePosition:
        case HotkeyAction::CloseHalf: {
            if (symbol.empty()) return std::unexpected(std::string("no symbol"));
            CloseAmount amount =
                hotkey.action == HotkeyAction::CloseHalf ? CloseAmount::half() : CloseAmount::whole();
            // Sized from the caller's current positions; the position used is kept in the plan so
            // that dispatch() can remember it.
            auto close = kestrix::plan_close(context.state.positions(), symbol, amount, capabilities);
            if (!close) {
                if (close.error().why == CloseRefusal::Why::NothingToClose)
                    return std::unexpected(
                        fmt::format("half of {} {} is 0 shares", quantity_text(close.error().held), symbol));
                return std::unexpected(std::string("no position"));
            }
            plan.kind = DeskPlan::Kind::Close;
            plan.text = close_text(*close);
            plan.closes.push_back(std::move(*close));
            return plan;
        }
        case HotkeyAction::CancelAll: {
            if (symbol.empty()) return std::unexpected(std::string("no symbol"));
            for (const Order& order : context.state.orders()) {
                // The order's symbol is upper-cased like the desk's own. An order without an
                // instrument compares as empty and so never matches.
                if (!is_working(order) || ascii_upper(order.instrument.value_or("")) != symbol) continue;
                if (auto id = cancel_id_of(order, capabilities)) plan.cancels.push_back(std::move(*id));
            }
            if (plan.cancels.empty()) return std::unexpected("no working orders in " + symbol);
            plan.kind = DeskPlan::Kind::Cancel;
            plan.text = fmt::format("CANCEL {} {}", plan.cancels.size(), symbol);
            return plan;
        }
        case HotkeyAction::Flatten: {
            for (const Order& order : context.state.orders()) {
                // Unlike CancelAll, this takes working orders in all symbols.
                if (!is_working(order)) continue;
                if (auto id = cancel_id_of(order, capabilities)) plan.cancels.push_back(std::move(*id));
            }
            std::vector<std::string> seen;
            for (const Position& position : context.state.positions()) {
                if (!position.symbol || !position.quantity || *position.quantity == 0) continue;
                std::string held = ascii_upper(*position.symbol);
                // One close per symbol: plan_close() gets the whole position list and the symbol,
                // so a second entry for the same symbol would ask for the same close again.
                if (std::find(seen.begin(), seen.end(), held) != seen.end()) continue;
                seen.push_back(held);
                auto close = kestrix::plan_close(context.state.positions(), held, CloseAmount::whole(), capabilities);
                if (close) plan.closes.push_back(std::move(*close));
            }
            if (plan.cancels.empty() && plan.closes.empty()) return std::unexpected(std::string("nothing to flatten"));
            plan.kind = DeskPlan::Kind::Flatten;
            plan.text = fmt::format("FLATTEN: cancel {} orders, close {} positions", plan.cancels.size(),
                                    plan.closes.size());
            return plan;
        }
    }
    return std::unexpected(std::string("unknown action"));
}

// The text a press would mean right now. Arming, the debounce and closes in flight are not looked
// at, and nothing is written to the audit log.
std::expected<std::string, std::string> Desk::preview(const Hotkey& hotkey, const DeskContext& context) const {
    auto planned = plan(hotkey, context);
    if (!planned) return std::unexpected(planned.error());
    return planned->text;
}

// Records the refused action in the audit log and words it for the screen; nothing reaches the
// order thread.
PressOutcome Desk::refuse(std::string key, std::string meant, std::string why) {
    audit(fmt::format("key {} meant {}: refused: {}", key, meant, why));
    return PressOutcome{.kind = PressOutcome::Kind::Refused, .words = "Refused: " + why};
}

// Says why a symbol may not be closed again yet, or nullopt when it may. It can also drop a stale
// entry, so the call is not a pure question.
std::optional<std::string> Desk::close_busy(const std::string& symbol, const AppState& state) {
    auto it = closes_.find(symbol);
    if (it == closes_.end()) return std::nullopt;
    if (it->second.unknown) {
        std::optional<double> now = held_in(state.positions(), symbol);
        // With the outcome unknown, a moved position is the sign that the block can go. If the
        // close was sized from 100 and 100 are still held, it stays; at 60, or with nothing held,
        // the entry is erased and a new close may be planned from the new position.
        if (now != it->second.planned) {
            closes_.erase(it);
            return std::nullopt;
        }
        return "a close of " + symbol + " may still be working: check orders";
    }
    return "a close of " + symbol + " is in flight";
}

// Gives the plan a request number, records it and sends it on its way. Callers have already
// checked the plan, the arming where it applies and closes in flight. The returned words only say
// that sending has begun; the outcome arrives through take_results().
PressOutcome Desk::dispatch(DeskPlan plan, std::string key, bool needs_arming, const AppState* state) {
    std::uint64_t request = next_request_++;
    bool wrote = shared_->write(fmt::format("key {} meant {}: dispatched as request {}", key, plan.text, request));
    // New orders need their audit line, but cancels and closes reduce risk and go out without it,
    // with a note in the words.
    if (!wrote && plan.kind == DeskPlan::Kind::Place)
        return PressOutcome{.kind = PressOutcome::Kind::Refused,
                            .words = "Refused: the audit log cannot be written; no new orders"};
    // Entered before the job is queued, so a second key for the same symbol is refused at once,
    // without waiting for the first result.
    for (const ClosePlan& close : plan.closes)
        closes_[close.symbol] = CloseInFlight{.request = request, .planned = close.position};
    std::string words = "Sending " + plan.text + (wrote ? "" : " (audit log not written)");
    // A new order from a key skips the queue when the broker answers placements on the stream, and
    // goes out on this thread. Cancels, closes and typed commands take the order thread.
    if (plan.kind == DeskPlan::Kind::Place && needs_arming && state &&
        shared_->handle->capabilities().place_answered_on_stream) {
        send_now(request, std::move(key), plan, *state);
        return PressOutcome{.kind = PressOutcome::Kind::Dispatched, .words = std::move(words), .request = request};
    }
    // The epochs are read here, at dispatch, so later changes to them make the queued job stale.
    Job job{.request = request, .key = std::move(key), .needs_arming = needs_arming,
            .arm_epoch = shared_->arm_epoch.load(), .connection_epoch = shared_->connection_epoch.load()};
    if (!inbox_->sender.send(DeskJob{std::move(job), std::move(plan)}))
        return PressOutcome{.kind = PressOutcome::Kind::Refused, .words = "Refused: the order thread is gone"};
    return PressOutcome{.kind = PressOutcome::Kind::Dispatched, .words = std::move(words), .request = request};
}

void Desk::send_now(std::uint64_t request, std::string key, const DeskPlan& plan, const AppState& state) {
    // The same checks, the same one send and the same reports as on the order thread; the fate is followed
    // there (handed over before any later event, which only this thread passes on).
    const Job job{.request = request, .key = std::move(key), .needs_arming = true,
                  .arm_epoch = shared_->arm_epoch.load(), .connection_epoch = shared_->connection_epoch.load()};
    const TradingService trading(state, *shared_->handle, asker_of(shared_, job));
    (void)shared_->write(fmt::format("key {} request {}: sending {}", job.key, job.request, plan.text));
    Attempt<OrderAck> attempt = trading.place(plan.order);
    bool followed = false;
    DeskResult result = order_result(job, attempt, plan.text, std::nullopt, true, followed);
    // Sent before the Follow item, so the order thread cannot report a fate ahead of this result.
    report_to(*shared_, inbox_->results, job.key, std::move(result));
    if (followed) (void)inbox_->sender.send(Follow{job, *attempt.reply(), plan.text});
}

// Handles a hotkey in a fixed order: debounce, plan, arming, closes in flight, then confirmation
// or dispatch. The plan comes before the arming check so that the audit log can say what a key
// would have done while SAFE.
PressOutcome Desk::press(const Hotkey& hotkey, bool repeat, const DeskContext& context) {
    const std::string& key = hotkey.notation;
    // Every press of the key, a repeat too, restarts its window: a held key fires once.
    auto last = last_press_.find(key);
    // Compared with the previous press before that time is overwritten below. With a debounce of
    // 300 ms, presses at 0, 200 and 400 ms fire once, since the one at 200 restarts the window.
    bool within = last != last_press_.end() && context.now - last->second < limits_.debounce;
    last_press_[key] = context.now;
    if (repeat || within) {
        audit(fmt::format("key {}: ignored ({})", key, repeat ? "auto-repeat" : "within the debounce"));
        return PressOutcome{};
    }
    auto planned = plan(hotkey, context);
    std::string meant = planned ? planned->text : "(" + planned.error() + ")";
    if (!armed()) return refuse(key, meant, "SAFE: type :arm to send");
    if (!planned) return refuse(key, meant, planned.error());
    for (const ClosePlan& close : planned->closes)
        if (auto busy = close_busy(close.symbol, context.state)) return refuse(key, meant, *busy);
    // Only a question goes back here; no request exists yet. flatten() makes a new plan when it is
    // called, from the orders and positions of that moment.
    if (planned->kind == DeskPlan::Kind::Flatten) {
        audit(fmt::format("key {} meant {}: asking for yes", key, meant));
        return PressOutcome{.kind = PressOutcome::Kind::Confirm, .words = planned->text + "? type yes"};
    }
    return dispatch(std::move(*planned), key, true, &context.state);
}

// Cancels one order by the id given, without looking it up in the picture. It needs a live
// connection but no arming, so orders can be pulled while SAFE.
PressOutcome Desk::cancel(const std::string& order_id, const DeskContext&) {
    std::string meant = "CANCEL order " + escape_control(order_id);
    if (!connection_live()) return refuse(":cancel", meant, "not live");
    if (order_id.empty()) return refuse(":cancel", meant, "no order selected");
    return dispatch(DeskPlan{.kind = DeskPlan::Kind::Cancel, .text = meant, .cancels = {order_id}}, ":cancel",
                    false);
}

PressOutcome Desk::cancel_all(const DeskContext& context) {
    // A typed command goes through the same plan() as a key, under a notation that names it in the
    // audit log.
    Hotkey command{.key = {}, .notation = ":cancel all", .action = HotkeyAction::CancelAll, .quantity = std::nullopt,
                   .price_offset = std::nullopt};
    auto planned = plan(command, context);
    if (!planned) return refuse(command.notation, "CANCEL all " + ascii_upper(context.symbol), planned.error());
    return dispatch(std::move(*planned), command.notation, false);
}

// Cancels and closes everything without asking and without arming. A single symbol with a close
// still in flight refuses the whole command, cancels included, so that the position is not closed
// twice.
PressOutcome Desk::flatten(const DeskContext& context) {
    Hotkey command{.key = {}, .notation = ":flatten", .action = HotkeyAction::Flatten, .quantity = std::nullopt,
                   .price_offset = std::nullopt};
    auto planned = plan(command, context);
    if (!planned) return refuse(command.notation, "FLATTEN", planned.error());
    for (const ClosePlan& close : planned->closes)
        if (auto busy = close_busy(close.symbol, context.state)) return refuse(command.notation, planned->text, *busy);
    return dispatch(std::move(*planned), command.notation, false);
}

bool Desk::arming_needs_id(const AppState& state) const {
    std::optional<Account> account = order_account(state, *shared_->handle);
    // True when the guard refuses the account with its second argument false; arm() then asks for
    // the account's id.
    return !live_account_guard(account, false, shared_->handle->absent_paper_flag());
}

// Arms the hotkeys once the connection, the account and the guard allow it. Each refusal is
// audited and leaves the armed flag as it was.
std::expected<std::string, std::string> Desk::arm(const AppState& state, std::optional<std::string_view> typed) {
    auto refused = [&](std::string why) {
        audit("arm refused: " + why);
        return std::unexpected("Not armed: " + why);
    };
    if (!connection_live()) return refused("not live");
    std::optional<Account> account = order_account(state, *shared_->handle);
    if (!account) return refused("no account");
    if (Status guard = guard_before_sending(state, *shared_->handle); !guard)
        return refused(broker_words(guard.error().to_string()));
    if (arming_needs_id(state)) {
        if (!typed) return refused("LIVE account " + escape_control(account->id) + ": type its id to arm");
        // Compared exactly, with no change of case or trimming of spaces.
        if (*typed != account->id) return refused("the id typed is not the account's");
    }
    // The epoch is not touched here: it grows in disarm(), which is what keeps jobs from an
    // earlier arming refused.
    shared_->armed.store(true);
    std::string words = fmt::format("ARMED: hotkeys send to {}{}", arming_needs_id(state) ? "LIVE account " : "",
                                    escape_control(account->id));
    audit(words);
    return words;
}

// Puts the desk in SAFE. Key orders still in the queue are refused when their turn comes; typed
// cancels and flattens carry on, as they do not depend on arming.
std::string Desk::disarm(std::string_view reason) {
    shared_->arm_epoch.fetch_add(1);
    shared_->armed.store(false);
    std::string words = fmt::format("SAFE: disarmed ({})", reason);
    audit(words);
    return words;
}

void Desk::observe(const BrokerEvent& event) {
    // Market data and heartbeats are not the account's: the order thread's picture needs none of them.
    const bool market_data = std::holds_alternative<event::PriceUpdate>(event) ||
                             std::holds_alternative<event::DepthUpdate>(event) ||
                             std::holds_alternative<event::DepthChange>(event) ||
                             std::holds_alternative<event::TimeAndSale>(event) ||
                             std::holds_alternative<event::Heartbeat>(event);
    if (market_data) return;
    (void)inbox_->sender.send(event);
}

std::string Desk::connection_lost(std::string_view why) {
    // Either change alone makes the asker check refuse; the epoch also covers jobs that are
    // reached only after the connection is back.
    shared_->live.store(false);
    shared_->connection_epoch.fetch_add(1);
    return disarm("connection lost: " + broker_words(why));
}

std::string Desk::connection_restored(const AppState& fresh) {
    // Grows again on restore, so a job dispatched between the loss and this point does not match
    // either.
    shared_->connection_epoch.fetch_add(1);
    // A fate the old connection did not report may never come: a close in flight now waits only while the
    // position is still the one it was sized from.
    for (auto& [symbol, close] : closes_) close.unknown = true;
    (void)inbox_->sender.send(Restored{fresh});
    // Set after the fresh picture is queued, so a job planned from now on reaches the order thread
    // behind it and is checked against the new state.
    shared_->live.store(true);
    return disarm("reconnected: type :arm to send again");
}

Result<int> Desk::wait_fd() { return results_.wait_fd(); }

// Empties the results channel without waiting and updates the closes in flight on the way. It must
// be called for symbols to be released, since nothing else takes these results.
std::vector<DeskResult> Desk::take_results() {
    std::vector<DeskResult> out;
    while (auto result = results_.try_recv()) {
        if (result->close_of) {
            auto it = closes_.find(*result->close_of);
            // A late result of an older close must not touch a newer one. If request 7 was given
            // up as unknown and request 9 now closes the same symbol, a result for 7 leaves the
            // entry of 9 alone.
            if (it != closes_.end() && it->second.request == result->request) {
                // Pending changes nothing: the entry stays and keeps blocking further closes of
                // the symbol.
                if (result->close_state == DeskResult::CloseState::Released) closes_.erase(it);
                else if (result->close_state == DeskResult::CloseState::Unknown) it->second.unknown = true;
            }
        }
        out.push_back(std::move(*result));
    }
    return out;
}

}  // namespace kestrix::tui
