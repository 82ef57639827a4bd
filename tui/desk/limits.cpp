// The desk's limits, the tick grid and the order words.
#include "tui/desk/limits.hpp"

#include <cmath>

#include <fmt/format.h>

namespace kestrix::tui {

// Starts from the member defaults and overwrites only the options that are set, so a configured 0
// replaces a default too.
DeskLimits DeskLimits::from(const TuiConfig& config) {
    DeskLimits limits;
    if (config.max_order_quantity) limits.max_order_quantity = *config.max_order_quantity;
    if (config.max_order_value) limits.max_order_value = *config.max_order_value;
    if (config.max_price_deviation) limits.max_price_deviation = *config.max_price_deviation;
    if (config.max_quote_age_ms) limits.max_quote_age = std::chrono::milliseconds(*config.max_quote_age_ms);
    if (config.debounce_ms) limits.debounce = std::chrono::milliseconds(*config.debounce_ms);
    return limits;
}

double stock_tick(double price) { return price >= 1.0 ? 0.01 : 0.0001; }

double round_to_tick(double price, Side side) {
    // The tick comes from the unrounded price: a sell at 0.99995 counts 9999.5 ticks of 0.0001 and
    // rounds up to 1.00.
    double tick = stock_tick(price);
    // Counted in ticks; the small allowance keeps a price already on the grid (189.36 read as 189.35999...)
    // where it is.
    double ticks = price / tick;
    // A buy at 189.367 is 18936.7 ticks and floors to 189.36; a sell there goes up to 189.37.
    double whole = side == Side::Buy ? std::floor(ticks + 1e-6) : std::ceil(ticks - 1e-6);
    return whole * tick;
}

std::string price_text(double price) {
    // The allowance gives a computed price a hair under 1 two decimals, "1.00" and not "1.0000".
    return price >= 1.0 - 1e-9 ? fmt::format("{:.2f}", price) : fmt::format("{:.4f}", price);
}

std::string quantity_text(double quantity) {
    // These tests keep the cast defined: NaN, infinities and values too big for long long take the
    // general format below.
    if (std::isfinite(quantity) && quantity == std::floor(quantity) && std::fabs(quantity) < 1e15)
        return fmt::format("{}", static_cast<long long>(quantity));
    return fmt::format("{}", quantity);
}

std::string order_text(const OrderRequest& order) {
    std::string text = fmt::format("{} {} {}", side_text(order.side), quantity_text(order.quantity), order.symbol);
    // The price is optional, so it is tested before it is read.
    if (order.order_type == OrderType::Limit && order.limit_price)
        text += " LMT " + price_text(*order.limit_price);
    else
        text += " MKT";
    text += " ";
    text += time_in_force_text(order.time_in_force);
    return text;
}

}  // namespace kestrix::tui
