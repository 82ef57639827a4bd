#pragma once
// IbkrStreamer: the Interactive Brokers event side. `start` opens the event channel and starts the position
// polling thread, which starts the order stream thread and the P&L thread:
//
//   position polling  every position_poll_interval (slept in position_poll_step pieces watching the
//                     shutdown flag): the current account's positions as one Positions event (also empty)
//   order stream      polls the order-update subscription every order_stream_poll: one Orders event with
//                     the one order that changed, once its open-order record is known; an OrderRejection
//                     for an error that rejects an order (201 and the like), with the order id as code
//   P&L               waits for P&L updates of the account current at start: an AccountMetrics event with
//                     a fresh account summary and the update's daily, unrealized and realized P&L
//
// Each thread ends on its own (shutdown flag, client gone, receiver gone; the P&L thread also when its
// subscription ends) and writes one exit line to standard error. None reports an error to the caller.

#include <atomic>
#include <memory>

#include "core/broker.hpp"
#include "core/ibkr/handle.hpp"
#include "core/ibkr/tws/subscription.hpp"

namespace kestrix::ibkr {

class IbkrStreamer final : public BrokerStreamer {
public:
    IbkrStreamer(tws::Subscription<tws::OrderUpdate> order_updates, tws::Subscription<tws::PnlUpdate> pnl,
                 std::shared_ptr<IbkrHandle> handle);

    // Returns the receiving end and the position polling thread. Fails only when the system refuses to
    // start the thread.
    Result<StreamStart> start() && override;

private:
    tws::Subscription<tws::OrderUpdate> order_updates_;
    tws::Subscription<tws::PnlUpdate> pnl_;
    std::shared_ptr<IbkrHandle> handle_;
    std::shared_ptr<std::atomic<bool>> shutdown_flag_;
};

// The body of the order stream thread: returns when the shutdown flag is set or a send fails. Status-only
// updates are held until the order's open-order record arrives.
void stream_order_updates(tws::Subscription<tws::OrderUpdate>& updates, const IbkrHandle& handle,
                          const EventSender& sender, const std::atomic<bool>& shutdown_flag);

// The body of the P&L thread: returns when the subscription ends or fails, the client is gone or a send
// fails.
void stream_pnl(tws::Subscription<tws::PnlUpdate>& pnl, const IbkrHandle& handle, const EventSender& sender);

// The body of the position polling thread's loop: returns on the shutdown flag, a missing client or a
// failed send.
void poll_positions(const IbkrHandle& handle, const EventSender& sender, const std::atomic<bool>& shutdown_flag);

}  // namespace kestrix::ibkr
