#pragma once
// The desk's order limits with their defaults, the price tick of US stocks, and the words an order is
// shown in on the hotkey bar.

#include <chrono>

#include <string>

#include "core/config/config.hpp"
#include "core/domain/order.hpp"

namespace kestrix::tui {

// What one hotkey may send. The defaults hold when [tui] does not set a limit: small enough that a
// mistyped binding cannot do much harm, large enough for a day trader's usual ticket.
struct DeskLimits {
    double max_order_quantity = 1000;               // shares per order
    double max_order_value = 50000;                 // price x quantity, a market order at its reference quote
    double max_price_deviation = 5.0;               // percent of the limit price from the reference quote
    std::chrono::milliseconds max_quote_age{5000};  // a price-based hotkey needs a quote at most this old
    std::chrono::milliseconds debounce{300};        // one key fires at most once within this time

    static DeskLimits from(const TuiConfig& config);
};

// The price increment of a US stock: 0.01 at $1 and above, 0.0001 below.
double stock_tick(double price);

// `price` on the tick grid, rounded away from the market: a buy down and a sell up, so that the order
// never pays more (or takes less) than the price the binding asked for. Rounding toward the market would
// turn an offset of 0.005 into a price the user did not choose.
double round_to_tick(double price, Side side);

// "189.36" for a price at or above $1, "0.4512" below.
std::string price_text(double price);
// "100", or "2.5" for a fraction.
std::string quantity_text(double quantity);
// "BUY 1 AAPL LMT 189.36 DAY", "SELL 50 AAPL MKT DAY".
std::string order_text(const OrderRequest& order);

}  // namespace kestrix::tui
