#include "core/ibkr/streamer.hpp"

#include <chrono>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include "core/debug.hpp"
#include "core/ibkr/fetch.hpp"
#include "core/ibkr/mapping.hpp"

namespace kestrix::ibkr {

IbkrStreamer::IbkrStreamer(tws::Subscription<tws::OrderUpdate> order_updates, tws::Subscription<tws::PnlUpdate> pnl,
                           std::shared_ptr<IbkrHandle> handle)
    : order_updates_(std::move(order_updates)),
      pnl_(std::move(pnl)),
      handle_(std::move(handle)),
      shutdown_flag_(handle_->shutdown_flag()) {}

void stream_order_updates(tws::Subscription<tws::OrderUpdate>& updates, const IbkrHandle& handle,
                          const EventSender& sender, const std::atomic<bool>& shutdown_flag) {
    std::unordered_map<int, tws::OrderStatus> statuses;
    std::unordered_map<int, tws::OpenOrder> open_orders;
    const auto poll = handle.timings().order_stream_poll;
    while (!shutdown_flag.load()) {
        // Never blocks on the subscription, so the flag is seen within one poll period. An ended or failed
        // subscription is treated like an empty one: only the flag or a failed send ends this thread.
        auto take = updates.try_next();
        if (!take.has_item()) {
            std::this_thread::sleep_for(poll);
            continue;
        }
        std::string account = handle.current_account();
        std::optional<Order> changed;
        if (auto* status = std::get_if<tws::OrderStatus>(&*take.item)) {
            int id = status->order_id;
            statuses.insert_or_assign(id, std::move(*status));
            if (auto open = open_orders.find(id); open != open_orders.end()) {
                changed = order_from_ibkr(open->second, &statuses.at(id));
            }
        } else if (auto* open = std::get_if<tws::OpenOrder>(&*take.item)) {
            int id = open->order.order_id;
            auto& stored = open_orders.insert_or_assign(id, std::move(*open)).first->second;
            auto known = statuses.find(id);
            changed = order_from_ibkr(stored, known != statuses.end() ? &known->second : nullptr);
        }
        // Executions, commission reports and notices carry nothing the order list needs.
        if (!changed) continue;
        std::vector<Order> orders;
        orders.push_back(std::move(*changed));
        if (!sender.send(event::Orders{std::move(account), std::move(orders)})) return;
    }
}

void stream_pnl(tws::Subscription<tws::PnlUpdate>& pnl, const IbkrHandle& handle, const EventSender& sender) {
    // The account is fixed for the thread's life; a later account switch does not move the subscription.
    const std::string account = handle.current_account();
    while (true) {
        auto take = pnl.next();
        if (!take.has_item()) return;  // ended (client dropped) or failed
        auto client = handle.client();
        if (!client) return;
        AccountMetrics metrics =
            fetch_account_summary(**client, account, handle.timings().tws_answer_timeout).value_or(AccountMetrics{});
        client->reset();
        const tws::PnlUpdate& u = *take.item;
        metrics.openPl = u.unrealized_pnl;
        metrics.dayClosedPl = u.realized_pnl.value_or(0.0);
        metrics.dayNetPl = u.daily_pnl;
        metrics.settledFunds.reset();
        metrics.dayOpenPl.reset();
        if (!sender.send(event::AccountMetrics{metrics, account})) return;
    }
}

void poll_positions(const IbkrHandle& handle, const EventSender& sender, const std::atomic<bool>& shutdown_flag) {
    const auto& t = handle.timings();
    const auto steps = t.position_poll_step.count() > 0 ? t.position_poll_interval / t.position_poll_step : 1;
    while (true) {
        // Sleeping in steps keeps the shutdown flag seen within one step.
        for (std::int64_t i = 0; i < steps; ++i) {
            if (shutdown_flag.load()) return;
            std::this_thread::sleep_for(t.position_poll_step);
        }
        auto client = handle.client();
        if (!client) return;
        std::string account = handle.current_account();
        std::vector<Position> positions = fetch_positions(**client, account, t.tws_answer_timeout);
        client->reset();
        if (!sender.send(event::Positions{std::move(account), std::move(positions)})) return;
    }
}

namespace {

// Starts a detached thread; a refusal by the system is reported on standard error and the rest of the
// stream keeps running without that thread.
template <class F>
void start_detached(const char* what, F&& body) {
    try {
        std::thread(std::forward<F>(body)).detach();
    } catch (const std::system_error& e) {
        write_stderr(fmt::format("[ibkr] could not start the {} thread: {}\n", what, e.what()));
    }
}

}  // namespace

Result<StreamStart> IbkrStreamer::start() && {
    auto [sender, receiver] = make_channel<BrokerEvent>();
    auto body = [sender = std::move(sender), updates = std::move(order_updates_), pnl = std::move(pnl_),
                 handle = std::move(handle_), flag = std::move(shutdown_flag_)]() mutable {
        start_detached("order stream", [sender, updates = std::move(updates), handle, flag]() mutable {
            stream_order_updates(updates, *handle, sender, *flag);
            write_stderr("[ibkr] order stream thread exited\n");
        });
        start_detached("P&L stream", [sender, pnl = std::move(pnl), handle]() mutable {
            stream_pnl(pnl, *handle, sender);
            write_stderr("[ibkr] P&L stream thread exited\n");
        });
        poll_positions(*handle, sender, *flag);
        write_stderr("[ibkr] position polling thread exited\n");
    };
    try {
        return StreamStart{std::move(receiver), std::thread(std::move(body))};
    } catch (const std::system_error& e) {
        return fail(Error::io(fmt::format("Failed to start the IBKR stream threads: {}", e.what())));
    }
}

}  // namespace kestrix::ibkr
