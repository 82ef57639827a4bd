#pragma once
// IbkrStreamer: the Interactive Brokers event side. `start` opens the event channel and starts three threads
// (four with the connectivity watch), all owned by the returned stream:
//
//   position polling  every position_poll_interval (waited in position_poll_step pieces): the current
//                     account's positions as one Positions event (also empty)
//   order stream      waits on the order-update subscription at most order_stream_poll at a time: one Orders
//                     event with the one order that changed, once its open-order record is known; an
//                     OrderRejection for an error that rejects an order (201 and the like), with the order id
//                     as code
//   P&L               waits on the P&L updates of the account current at start (order_stream_poll at a time):
//                     an AccountMetrics event with a fresh account summary and the update's P&L
//   market data       waits on the handle's market lines (order_stream_poll at a time) and sends what they
//                     received as events: PriceUpdate, DepthChange (an empty DepthUpdate when TWS reset a
//                     book), TimeAndSale, and OrderRejection with market_data for refusals and delayed data.
//                     It writes no exit line: the other threads report a lost connection.
//   connectivity      (when given the subscription) waits on TWS's connectivity notices and tells the handle
//                     (IbkrHandle::note_link): 1100 and 2110 say TWS's link to its servers is down, 1101 and
//                     1102 that it is back; after 1101 (back, market data lost) the market lines are asked for
//                     again. It sends no event, ends the stream never and writes no exit line.
//
// A stop request on the stream's token ends every wait at once; between waits every thread checks the
// token, the shutdown flag and whether the receiver is still there, so dropping the stream ends it at once
// and dropping the receiver within one wait (a TWS request under way is finished first; it is bounded by
// tws_answer_timeout). Each thread also ends when the client is gone (the
// P&L thread also when its subscription ends) and writes one exit line to standard error. A TWS connection
// that closes while no `disconnect` was asked for ends the whole stream, with the connection's error as the
// stream's failure.

#include <atomic>
#include <memory>
#include <optional>
#include <stop_token>

#include "core/broker/broker.hpp"
#include "core/ibkr/handle.hpp"
#include "core/ibkr/tws/subscription.hpp"

namespace kestrix::ibkr {

class IbkrStreamer final : public BrokerStreamer {
public:
    IbkrStreamer(tws::Subscription<tws::OrderUpdate> order_updates, tws::Subscription<tws::PnlUpdate> pnl,
                 std::shared_ptr<IbkrHandle> handle, ThreadStarter starter = {},
                 std::optional<tws::Subscription<tws::ConnectivityNotice>> connectivity = std::nullopt);

    // Returns the receiving end and the threads. Fails (Error::Io) when the system refuses to start one
    // of them; those already started are stopped and joined first.
    Result<StreamStart> start() && override;

private:
    tws::Subscription<tws::OrderUpdate> order_updates_;
    tws::Subscription<tws::PnlUpdate> pnl_;
    std::optional<tws::Subscription<tws::ConnectivityNotice>> connectivity_;
    std::shared_ptr<IbkrHandle> handle_;
    std::shared_ptr<std::atomic<bool>> shutdown_flag_;
    ThreadStarter starter_;
};

// The body of the order stream thread: returns on a stop request, the shutdown flag, a gone receiver or a
// failed send, and when the subscription has ended. Status-only updates are held until the order's
// open-order record arrives. Returns the connection's error when the subscription ended because the TWS
// connection closed without a `disconnect`.
std::optional<Error> stream_order_updates(tws::Subscription<tws::OrderUpdate>& updates, const IbkrHandle& handle,
                                          const EventSender& sender, const std::atomic<bool>& shutdown_flag,
                                          const std::stop_token& stop);

// The body of the P&L thread: returns when the subscription ends or fails, the client is gone, on a stop
// request, the shutdown flag, a gone receiver or a failed send. Returns the connection's error like
// stream_order_updates.
std::optional<Error> stream_pnl(tws::Subscription<tws::PnlUpdate>& pnl, const IbkrHandle& handle,
                                const EventSender& sender, const std::atomic<bool>& shutdown_flag,
                                const std::stop_token& stop);

// The body of the connectivity thread: returns when the subscription ends, on a stop request, the shutdown
// flag or a gone receiver.
void watch_connectivity(tws::Subscription<tws::ConnectivityNotice>& notices, const IbkrHandle& handle,
                        const EventSender& sender, const std::atomic<bool>& shutdown_flag,
                        const std::stop_token& stop);

// The body of the market data thread: returns on a stop request, the shutdown flag, a gone receiver or a
// failed send.
void stream_market_data(const IbkrHandle& handle, const EventSender& sender, const std::atomic<bool>& shutdown_flag,
                        const std::stop_token& stop);

// The body of the position polling thread's loop: returns on a stop request, the shutdown flag, a gone
// receiver, a missing client or a failed send.
void poll_positions(const IbkrHandle& handle, const EventSender& sender, const std::atomic<bool>& shutdown_flag,
                    const std::stop_token& stop);

}  // namespace kestrix::ibkr
