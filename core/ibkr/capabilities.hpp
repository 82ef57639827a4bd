#pragma once
// What the Interactive Brokers connector can do. Header-only, like every connector's record.

#include "core/broker/capabilities.hpp"

namespace kestrix::ibkr {

inline constexpr BrokerCapabilities capabilities{
    .display_name = "Interactive Brokers",
    .whole_shares_only = true,
    // Any other time in force would be sent as DAY.
    .times_in_force = {TimeInForce::Day, TimeInForce::Gtc, TimeInForce::Ioc},
    // Market and limit orders only.
    .stop_orders = false,
    // Streamed by subscribe_quotes; the handle also answers snapshots, which the quote command uses.
    .quotes = QuoteSource::Stream,
    .quote_snapshots = true,
    // SMART depth: the aggregate book, each row naming the exchange that posted it.
    .depth = DepthSupport::LevelsWithMarketMakers,
    .tick_by_tick = true,
    // TWS has no close of its own: a close is an opposite order.
    .close = PositionCloseMethod::OppositeOrder,
    // TWS answers position requests; a warm session's picture may lag the account.
    .close_reread = PositionReread::FreshRequest,
    .cancel_id = CancelId::OrderId,
    .order_history = false,
    // placeOrder is written and answered by openOrder / orderStatus on the stream.
    .place_answered_on_stream = true,
};

}  // namespace kestrix::ibkr
