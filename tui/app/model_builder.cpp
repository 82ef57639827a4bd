/*
 * Builds one frame's model from the account state and the active symbol's market, leaving unknown
 * prices unset. build_model fills the status line, then quote, ladder and tape, then positions,
 * then orders. The ladder and the orders list read orders through the same small helpers, so a
 * price or quantity means the same in both. OrderSelection keeps an id, not a row: build_model
 * turns it into a row for drawing, and order_to_cancel looks the same id up in the state, so both
 * depend on listed_id giving one order the same id.
 */
#include "tui/app/model_builder.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/util/text.hpp"
#include "core/util/time.hpp"
#include "tui/desk/desk.hpp"

namespace kestrix::tui {
namespace {

// Orders without legs (as Interactive Brokers builds them) carry quantity and price on the order itself.
double order_quantity(const Order& o) {
    // Only the first leg is looked at. A leg without a quantity falls through to the order's own
    // field, and with neither the result is 0.
    if (o.legs && !o.legs->empty() && o.legs->front().quantity) return *o.legs->front().quantity;
    return o.quantity.value_or(0.0);
}

// Nullopt when there is neither a price on the first leg nor a limit price; ladder_side then
// leaves the order off the ladder.
std::optional<double> order_price(const Order& o) {
    if (o.legs && !o.legs->empty() && o.legs->front().price) return *o.legs->front().price;
    if (o.limitPrice) return *o.limitPrice;
    return std::nullopt;
}

// What the Orders panel knows an order by: its order id, else its chain id.
std::string listed_id(const Order& o) {
    // An empty order id counts as missing, so the chain id still gets its turn. With neither, the
    // result is empty, which the selection treats as nothing selected.
    if (o.orderId && !o.orderId->empty()) return std::string(*o.orderId);
    return o.orderChainId.value_or("");
}

// Any other spelling, or a missing side, counts as not a buy, so ladder_side looks for such an
// order among the asks.
bool is_buy(const Order& o) {
    const std::string side = o.side.value_or("");
    return side == "BUY" || side == "Buy" || side == "buy";
}

// The user's own working orders marked at their price on their side of the ladder.
std::vector<LadderRow> ladder_side(const std::vector<DepthLevel>& levels, std::size_t count, bool bids,
                                   const AppState& state, const std::string& symbol) {
    std::vector<LadderRow> rows;
    // An own order priced beyond the last level shown, or between two levels, gets no mark, since
    // marks are only put on these rows.
    const std::size_t n = std::min(count, levels.size());
    rows.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const DepthLevel& level = levels[i];
        LadderRow row;
        row.price = level.price;
        row.size = static_cast<double>(level.size);
        if (!level.market_makers.empty()) row.market_maker = level.market_makers.front().exchange;
        for (const Order& o : state.orders()) {
            if (!is_working(o) || o.instrument.value_or("") != symbol || is_buy(o) != bids) continue;
            const std::optional<double> price = order_price(o);
            // The order's price and the level's are separate doubles, so they are matched within
            // 1e-9 rather than exactly.
            if (!price || std::fabs(*price - level.price) > 1e-9) continue;
            // Without a remaining quantity on the order it is worked out: 100 ordered and 30
            // filled leave 70. A second order with 50 left at this price brings the row to 120; a
            // row with no own order stays unset rather than 0.
            const double remaining = o.remainingQuantity.value_or(order_quantity(o) - o.filledQuantity.value_or(0.0));
            row.own_quantity = row.own_quantity.value_or(0.0) + remaining;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

PrintSide print_side(double price, const std::optional<MarketQuote>& quote) {
    if (!quote) return PrintSide::Between;
    // The ask is tested first, so when bid and ask are equal a print at that price is AtAsk.
    // Against 10.00 by 10.02, a print at 10.02 is AtAsk, 10.00 is AtBid and 10.01 is Between.
    if (quote->quote.ask && price >= *quote->quote.ask) return PrintSide::AtAsk;
    if (quote->quote.bid && price <= *quote->quote.bid) return PrintSide::AtBid;
    return PrintSide::Between;
}

std::vector<OrderRow> order_rows(const AppState& state) {
    std::vector<OrderRow> rows;
    rows.reserve(state.orders().size());
    for (const Order& o : state.orders()) {
        if (!is_working(o)) continue;
        OrderRow row;
        row.order_id = listed_id(o);
        row.symbol = o.instrument.value_or("");
        row.side = o.side.value_or("");
        row.quantity = order_quantity(o);
        row.filled = o.filledQuantity.value_or(0.0);
        row.type = o.type.value_or("");
        row.price = order_price(o);
        // A tif that is present wins even when it is empty; timeInForce is read only when there is
        // no tif.
        row.time_in_force = o.tif ? o.tif.value_or("") : o.timeInForce.value_or("");
        row.status = o.status.value_or("");
        rows.push_back(std::move(row));
    }
    return rows;
}

std::optional<std::size_t> OrderSelection::row(const std::vector<OrderRow>& rows) const {
    // A row's order_id can be empty, so an empty selection has to stop here or it would match such
    // a row.
    if (!id_ || id_->empty()) return std::nullopt;
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].order_id == *id_) return i;
    return std::nullopt;
}

void OrderSelection::move(const std::vector<OrderRow>& rows, int step) {
    // The old id is kept while the list is empty, so the selection shows again if its order comes
    // back.
    if (rows.empty()) return;
    std::size_t at = 0;
    if (auto current = row(rows)) {
        // The size of the step does not matter, only its sign: -3 also moves one row up. Row 0
        // stays at 0 going up, and the last row stays put going down.
        if (step < 0) at = *current == 0 ? 0 : *current - 1;
        else at = std::min(*current + 1, rows.size() - 1);
    }
    id_ = rows[at].order_id;
}

std::expected<const Order*, std::string> order_to_cancel(const AppState& state, const OrderSelection& selection) {
    const std::optional<std::string>& id = selection.order_id();
    if (!id || id->empty())
        return std::unexpected(std::string("no order selected: Tab to the orders panel, arrows to choose one"));
    for (const Order& o : state.orders())
        if (listed_id(o) == *id) {
            // A finished order ends the search and gets the same message as an id that is not
            // found at all.
            if (!is_working(o)) break;
            // Points into the state's own orders, so it must be used before they change.
            return &o;
        }
    return std::unexpected(fmt::format("order {} is no longer working: nothing sent", escape_control(*id)));
}

ScreenModel build_model(const FrameInputs& in) {
    ScreenModel m;
    const AppState& state = in.state;

    // 1. The status line.
    m.status.broker = in.broker;
    if (const auto& account = state.current_account()) {
        m.status.account_id = account->id;
        // An unset flag is not equal to true, so only an account plainly marked as paper money is
        // shown as not live.
        m.status.live = account->paperMoney != true;
    } else if (auto id = state.current_account_id()) {
        m.status.account_id = *id;
        m.status.live = true;  // nothing says it is paper money: shown as the dangerous one
    }
    m.status.connection = in.connection;
    m.status.connection_since_ms = in.connection_since_ms;
    m.status.last_event_age_ms = in.last_event_age_ms;
    if (in.market && in.market->quote)
        m.status.quote_age_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(in.market->quote->age(in.now)).count();
    if (const auto& metrics = state.metrics()) {
        m.status.buying_power = metrics->stockBuyingPower ? metrics->stockBuyingPower : metrics->availableFunds;
        m.status.day_pnl = metrics->dayNetPl;
    }
    m.status.armed = in.armed;
    m.status.ny_time = format_new_york(in.now_epoch_ms, "%H:%M:%S");

    // 2. The active symbol: quote, ladder, tape.
    m.quote.symbol = in.active_symbol;
    if (in.market && in.market->quote) {
        const PriceQuote& q = in.market->quote->quote;
        m.quote.bid = q.bid;
        m.quote.ask = q.ask;
        m.quote.last = q.last;
        if (q.volume) m.quote.volume = static_cast<double>(*q.volume);
    }
    // The change from the previous day's close, only when the broker gave both prices.
    if (in.market && in.market->previous_close && *in.market->previous_close > 0 && m.quote.last) {
        // A close of 50 and a last of 51 give a change of 1 and 2 percent. The test above for a
        // close over 0 keeps the division from hitting zero.
        const double close = *in.market->previous_close;
        m.quote.change = *m.quote.last - close;
        m.quote.change_percent = *m.quote.change / close * 100.0;
    }
    if (in.market) {
        const Book& book = in.market->book;
        if (!book.bids().empty()) m.quote.bid_size = static_cast<double>(book.bids().front().size);
        if (!book.asks().empty()) m.quote.ask_size = static_cast<double>(book.asks().front().size);
        m.bids = ladder_side(book.bids(), in.ladder_levels, true, state, in.active_symbol);
        m.asks = ladder_side(book.asks(), in.ladder_levels, false, state, in.active_symbol);
        // The sides below are looked up by the same index, counted from the newest, so they match
        // only if these prints come newest first and every print added to the tape also had its
        // side pushed.
        const auto prints = in.market->tape.newest(in.tape_rows);
        m.tape.reserve(prints.size());
        for (std::size_t i = 0; i < prints.size(); ++i) {
            TapeRow row;
            row.time = format_new_york(prints[i].time, "%H:%M:%S");
            row.price = prints[i].price;
            row.size = prints[i].size;
            row.side = in.print_sides ? in.print_sides->newest(i) : PrintSide::Between;
            m.tape.push_back(std::move(row));
        }
    }

    // 3. Positions, valued at the live quote where the state has one.
    for (const Position& p : state.positions()) {
        PositionRow row;
        row.symbol = p.symbol.value_or("");
        row.quantity = p.quantity.value_or(0.0);
        // The average price paid: the cost basis where the broker gives it, else the cost over the size. The
        // cost's sign differs by broker (DXtrade's is negative for a short, TWS's the size times the
        // average cost), so only its magnitude is taken; the P&L's sign comes from the quantity.
        if (p.costBasis && *p.costBasis > 0.0) row.average_cost = *p.costBasis;
        else if (p.cost && row.quantity != 0.0) row.average_cost = std::fabs(*p.cost) / std::fabs(row.quantity);
        std::optional<double> last;
        if (in.market && in.market->symbol == row.symbol && in.market->quote) last = in.market->quote->quote.last;
        // The active symbol's quote can exist without a last price, so the state's quotes are
        // tried in that case too, not just for other symbols.
        if (!last) {
            auto q = state.quotes().find(row.symbol);
            if (q != state.quotes().end()) last = q->second.last;
        }
        row.last = last;
        // The signed quantity gives the sign: -10 at an average of 50 with a last of 48 is (48 -
        // 50) * -10 = 20, a gain on a short.
        if (last && row.average_cost) row.unrealized_pnl = (*last - *row.average_cost) * row.quantity;
        m.positions.push_back(std::move(row));
    }

    // 4. Working orders, the loop's own lines.
    m.orders = order_rows(state);
    // Needs the rows built just above: the state's own list also holds finished orders, so its
    // indexes would not fit the panel.
    m.selected_order = in.selection.row(m.orders);
    m.message = in.message;
    m.hotkeys = in.hotkeys;
    m.input = in.input;
    m.question = in.question;
    m.focus = in.focus;
    m.help = in.help;
    return m;
}

}  // namespace kestrix::tui
