#pragma once
// What the DXtrade connector can do. Header-only: the program reads it without loading the connector.

#include "core/broker/capabilities.hpp"

namespace kestrix::dxtrade {

inline constexpr BrokerCapabilities capabilities{
    .display_name = "DXtrade",
    .whole_shares_only = false,
    .times_in_force = {TimeInForce::Day, TimeInForce::Gtc, TimeInForce::Ioc, TimeInForce::Fok},
    .stop_orders = true,
    .quotes = QuoteSource::Stream,
    .depth = DepthSupport::LevelsWithMarketMakers,
    .tick_by_tick = true,
    .close = PositionCloseMethod::ByPositionCode,
    // The account's stream keeps the positions current; the platform has no position request.
    .close_reread = PositionReread::StreamPicture,
    .cancel_id = CancelId::OrderChainId,
    .order_history = true,
};

}  // namespace kestrix::dxtrade
