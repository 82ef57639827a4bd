#pragma once
// What a broker can do, as its connector declares it. Front ends and the trading service decide by these
// fields, never by the broker's name. Each connector defines its record as a constant in a header of its
// own, so a front end can read it before it connects (and without loading the connector).

#include <string_view>

#include "core/domain/order.hpp"

namespace kestrix {

// Where quotes come from.
enum class QuoteSource {
    Stream,    // PriceUpdate events on the stream after subscribe_quotes
    Snapshot,  // the handle's quote_snapshots request
};

enum class DepthSupport {
    None,
    Levels,                   // price levels with their sizes
    LevelsWithMarketMakers,   // and, per level, the market makers quoting it
};

// How a whole position is closed.
enum class PositionCloseMethod {
    ByPositionCode,  // the broker's own close of the position it names by its code (close_position)
    OppositeOrder,   // an opposite market order of the position's quantity
};

// Where the position is read right before a close goes out as an order.
enum class PositionReread {
    FreshRequest,   // get_positions: a picture kept from the stream may lag the account
    StreamPicture,  // the state the account's live stream keeps
};

// Which of an order's ids cancel_order takes.
enum class CancelId { OrderChainId, OrderId };

struct BrokerCapabilities {
    std::string_view display_name;  // the broker as messages name it ("Interactive Brokers")
    bool whole_shares_only = false;
    TimeInForceSet times_in_force{};
    bool stop_orders = false;
    QuoteSource quotes = QuoteSource::Stream;
    // The handle answers quote_snapshots (a one-off picture), whether or not quotes also stream.
    bool quote_snapshots = false;
    DepthSupport depth = DepthSupport::None;
    bool tick_by_tick = false;
    PositionCloseMethod close = PositionCloseMethod::OppositeOrder;
    PositionReread close_reread = PositionReread::StreamPicture;
    CancelId cancel_id = CancelId::OrderChainId;
    bool order_history = false;
    // place_order returns once the request is written: the broker's answer comes on the stream, so placing
    // holds no round trip (a caller may send from a thread that must not wait long).
    bool place_answered_on_stream = false;
};

}  // namespace kestrix
