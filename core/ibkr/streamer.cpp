#include "core/ibkr/streamer.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include "core/util/debug.hpp"
#include "core/util/text.hpp"
#include "core/ibkr/fetch.hpp"
#include "core/ibkr/mapping.hpp"
#include "core/ibkr/tws/codes.hpp"

namespace kestrix::ibkr {

// The flag is read through the member handle_ because the parameter of similar name has already
// been moved from. That needs handle_ to be declared before shutdown_flag_ in the class, since
// members are initialised in declaration order, and the handle must not be null.
IbkrStreamer::IbkrStreamer(tws::Subscription<tws::OrderUpdate> order_updates, tws::Subscription<tws::PnlUpdate> pnl,
                           std::shared_ptr<IbkrHandle> handle, ThreadStarter starter,
                           std::optional<tws::Subscription<tws::ConnectivityNotice>> connectivity)
    : order_updates_(std::move(order_updates)),
      pnl_(std::move(pnl)),
      connectivity_(std::move(connectivity)),
      handle_(std::move(handle)),
      shutdown_flag_(handle_->shutdown_flag()),
      starter_(std::move(starter)) {}

namespace {

// True while the thread has reason to go on: no stop request, no shutdown flag, a receiver to send to.
bool wanted(const EventSender& sender, const std::atomic<bool>& shutdown_flag, const std::stop_token& stop) {
    return !stop.stop_requested() && !shutdown_flag.load() && sender.is_connected();
}

// Waits `period` unless a stop is requested first; true when no stop was requested.
bool wait_unless_stopped(const std::stop_token& stop, Millis period) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // The predicate is always false, so a spurious wake-up does not cut the wait short; only the
    // period or a stop request ends it. The mutex is local because it guards no data and is there
    // just for the wait.
    woken.wait_for(lock, stop, period, [] { return false; });
    return !stop.stop_requested();
}

// The connection's error when a subscription has ended because the TWS connection closed on its own (not
// through `disconnect`, which sets the flag before it drops the client).
template <class T>
std::optional<Error> connection_loss(const tws::Take<T>& take, const std::atomic<bool>& shutdown_flag) {
    // All three conditions matter: a subscription that finishes in another way, without an error
    // or after the shutdown flag was set, is not reported as a lost connection.
    if (take.kind != tws::TakeKind::Ended || !take.error || shutdown_flag.load()) return std::nullopt;
    return take.error;
}

// Says that a stream thread has ended when it ended on its own: the connection was lost (its own finding or
// a sibling's, recorded in `end`), the receiver went, the client was gone. A thread the program ends (the
// stream dropped on the way out, a disconnect) goes quietly: a line then would only trail the command's own
// last line.
void say_exited(std::string_view thread, const std::stop_token& stop, const std::atomic<bool>& shutdown_flag,
                const StreamEnd& end) {
    if ((stop.stop_requested() || shutdown_flag.load()) && !end.failure()) return;
    diag_progress(fmt::format("[ibkr] {} thread exited\n", thread));
}

}  // namespace

std::optional<Error> stream_order_updates(tws::Subscription<tws::OrderUpdate>& updates, const IbkrHandle& handle,
                                          const EventSender& sender, const std::atomic<bool>& shutdown_flag,
                                          const std::stop_token& stop) {
    std::unordered_map<int, tws::OrderStatus> statuses;
    std::unordered_map<int, tws::OpenOrder> open_orders;
    const auto poll = handle.timings().order_stream_poll;
    while (wanted(sender, shutdown_flag, stop)) {
        // Each wait is bounded, so a stop, the flag and a gone receiver are seen within one poll period.
        auto take = updates.next(poll, stop);
        if (take.finished()) return connection_loss(take, shutdown_flag);
        if (!take.has_item()) continue;
        std::string account = handle.current_account();
        std::optional<Order> changed;
        if (auto* status = std::get_if<tws::OrderStatus>(&*take.item)) {
            int id = status->order_id;
            statuses.insert_or_assign(id, std::move(*status));
            if (auto open = open_orders.find(id); open != open_orders.end()) {
                changed = order_from_ibkr(open->second, &statuses.at(id));
            }
        } else if (auto* open = std::get_if<tws::OpenOrder>(&*take.item); open && !open->order.what_if) {
            int id = open->order.order_id;
            auto& stored = open_orders.insert_or_assign(id, std::move(*open)).first->second;
            auto known = statuses.find(id);
            changed = order_from_ibkr(stored, known != statuses.end() ? &known->second : nullptr);
        } else if (auto* notice = std::get_if<tws::Notice>(&*take.item)) {
            // An error naming an order that failed it (201 "Order rejected - reason: ...", 103, 110, ...).
            if (notice->id == -1 ||
                tws::classify_notice(notice->code, notice->id, false) != tws::NoticeKind::OrderRejected) {
                continue;
            }
            auto rejected = open_orders.find(notice->id);
            std::string symbol = rejected != open_orders.end() ? rejected->second.contract.symbol : std::string();
            if (!sender.send(event::OrderRejection{order_id_text(notice->id), std::move(symbol), notice->message}))
                break;
            continue;
        }
        // Executions, commission reports and what-if answers carry nothing the order list needs.
        if (!changed) continue;
        std::vector<Order> orders;
        orders.push_back(std::move(*changed));
        if (!sender.send(event::Orders{std::move(account), std::move(orders)})) break;
    }
    return std::nullopt;
}

std::optional<Error> stream_pnl(tws::Subscription<tws::PnlUpdate>& pnl, const IbkrHandle& handle,
                                const EventSender& sender, const std::atomic<bool>& shutdown_flag,
                                const std::stop_token& stop) {
    // The account is fixed for the thread's life; a later account switch does not move the subscription.
    const std::string account = handle.current_account();
    const auto poll = handle.timings().order_stream_poll;
    while (wanted(sender, shutdown_flag, stop)) {
        auto take = pnl.next(poll, stop);
        if (take.finished()) return connection_loss(take, shutdown_flag);  // ended (client dropped) or failed
        if (!take.has_item()) continue;
        auto client = handle.client();
        if (!client) break;
        AccountMetrics metrics =
            fetch_account_summary(**client, account, handle.timings().tws_answer_timeout).value_or(AccountMetrics{});
        client->reset();
        const tws::PnlUpdate& u = *take.item;
        metrics.openPl = u.unrealized_pnl;
        metrics.dayClosedPl = u.realized_pnl.value_or(0.0);
        metrics.dayNetPl = u.daily_pnl;
        metrics.settledFunds.reset();
        metrics.dayOpenPl.reset();
        if (!sender.send(event::AccountMetrics{metrics, account})) break;
    }
    return std::nullopt;
}

void watch_connectivity(tws::Subscription<tws::ConnectivityNotice>& notices, const IbkrHandle& handle,
                        const EventSender& sender, const std::atomic<bool>& shutdown_flag,
                        const std::stop_token& stop) {
    const auto poll = handle.timings().order_stream_poll;
    while (wanted(sender, shutdown_flag, stop)) {
        auto take = notices.next(poll, stop);
        if (take.finished()) return;
        if (!take.has_item()) continue;
        const tws::ConnectivityNotice& n = *take.item;
        if (n.code == 1101 || n.code == 1102) {
            handle.note_link(std::nullopt);
            // 1101: back, but TWS dropped every market data request.
            if (n.code == 1101) {
                if (auto client = handle.client()) handle.market_lines().renew(**client);
            }
        } else {
            tws::Notice notice;
            notice.code = n.code;
            notice.message = escape_control(truncate_chars(n.message, 300));
            handle.note_link(tws::notice_error(notice));
        }
    }
}

// Events handed on together at most: a feed faster than the stream's reader still reaches it in pieces.
constexpr std::size_t kMarketBatch = 4096;

void stream_market_data(const IbkrHandle& handle, const EventSender& sender, const std::atomic<bool>& shutdown_flag,
                        const std::stop_token& stop) {
    const auto poll = handle.timings().order_stream_poll;
    const MarketLines::ClientSource client = [&handle] { return handle.client(); };
    std::vector<BrokerEvent> events;
    while (wanted(sender, shutdown_flag, stop)) {
        events.clear();
        handle.market_lines().take_events(poll, events, client, stop);
        // What the other lines have ready now goes with it: the stream's reader wakes once for the batch.
        for (std::size_t before = 0; before != events.size() && events.size() < kMarketBatch;) {
            before = events.size();
            handle.market_lines().take_events(Millis{0}, events, client);
        }
        if (!sender.send_all(events)) return;
    }
}

void poll_positions(const IbkrHandle& handle, const EventSender& sender, const std::atomic<bool>& shutdown_flag,
                    const std::stop_token& stop) {
    const auto& t = handle.timings();
    // An interval of 30 s with steps of 500 ms gives 60 waits. The test keeps a step of zero from
    // causing a division by zero.
    const auto steps = t.position_poll_step.count() > 0 ? t.position_poll_interval / t.position_poll_step : 1;
    while (true) {
        // Waiting in steps keeps the flag and the receiver seen within one step; a stop ends the wait at once.
        for (std::int64_t i = 0; i < steps; ++i) {
            // The wait comes before the request, so the first positions event follows one full
            // interval after the start.
            if (!wanted(sender, shutdown_flag, stop) || !wait_unless_stopped(stop, t.position_poll_step)) return;
        }
        auto client = handle.client();
        if (!client) return;
        // Read on every round, so polling follows an account switch, unlike the P&L stream.
        std::string account = handle.current_account();
        std::vector<Position> positions = fetch_positions(**client, account, t.tws_answer_timeout);
        // Released before sending for the same reason as in stream_pnl: a kept reference would
        // hold the connection open.
        client->reset();
        if (!sender.send(event::Positions{std::move(account), std::move(positions)})) return;
    }
}

Result<StreamStart> IbkrStreamer::start() && {
    auto [sender, receiver] = make_channel<BrokerEvent>();
    auto end = std::make_shared<StreamEnd>();
    StreamThreads threads(std::move(starter_));
    // A thread that finds the TWS connection closed records why and ends its siblings: nothing more can come.
    auto lost = [end, stream = threads.stop_source()](std::optional<Error> failure) mutable {
        if (!failure) return;
        end->record_failure(std::move(*failure));
        stream.request_stop();
    };
    KX_TRY(threads.start("position polling", [sender, handle = handle_, flag = shutdown_flag_,
                                              end](std::stop_token stop) {
        poll_positions(*handle, sender, *flag, stop);
        say_exited("position polling", stop, *flag, *end);
    }));
    KX_TRY(threads.start("order stream", [sender, updates = std::move(order_updates_), handle = handle_,
                                          flag = shutdown_flag_, lost, end](std::stop_token stop) mutable {
        lost(stream_order_updates(updates, *handle, sender, *flag, stop));
        say_exited("order stream", stop, *flag, *end);
    }));
    KX_TRY(threads.start("P&L stream", [sender, pnl = std::move(pnl_), handle = handle_, flag = shutdown_flag_,
                                        lost, end](std::stop_token stop) mutable {
        lost(stream_pnl(pnl, *handle, sender, *flag, stop));
        say_exited("P&L stream", stop, *flag, *end);
    }));
    KX_TRY(threads.start("market data", [sender, handle = handle_, flag = shutdown_flag_](std::stop_token stop) {
        stream_market_data(*handle, sender, *flag, stop);
    }));
    if (connectivity_) {
        KX_TRY(threads.start("connectivity", [sender, notices = std::move(*connectivity_), handle = handle_,
                                              flag = shutdown_flag_](std::stop_token stop) mutable {
            watch_connectivity(notices, *handle, sender, *flag, stop);
        }));
    }
    return StreamStart{std::move(receiver), std::move(threads), std::move(end)};
}

}  // namespace kestrix::ibkr
