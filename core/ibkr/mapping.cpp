/*
 * Converts TWS records into the program's own account, order, instrument, position and quote
 * records, and prints what-if margin figures as text. The conversions build a fresh result from
 * their arguments, while apply_market_data writes into a quote the caller holds, so one quote can
 * gather the values of many ticks. Helpers in the unnamed namespaces decide which TWS markers (-1,
 * 0, DBL_MAX) mean no value; the public functions then leave the field as it was, or print a dash
 * or "not available". Nothing here keeps state between calls, apart from the constant tag list.
 */
#include "core/ibkr/mapping.hpp"

#include <cfloat>
#include <cmath>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "core/ibkr/number.hpp"
#include "core/util/text.hpp"

namespace kestrix::ibkr {

bool is_paper_account_code(std::string_view code) { return code.starts_with("DU"); }

Account account_from_ibkr(std::string_view code) {
    Account a;
    a.id = std::string(code);
    a.accountCode = std::string(code);
    a.currency = "USD";
    a.paperMoney = is_paper_account_code(code);
    return a;
}

std::string normalize_order_status(std::string_view status) {
    if (status == "ApiPending" || status == "PendingSubmit" || status == "PreSubmitted") return "PENDING";
    if (status == "Submitted") return "WORKING";
    if (status == "Filled") return "FILLED";
    if (status == "Cancelled" || status == "ApiCancelled") return "CANCELLED";
    if (status == "Inactive") return "REJECTED";
    return ascii_upper(status);
}

std::string order_id_text(int order_id) { return std::to_string(order_id); }

namespace {

// A type outside these four passes through unchanged, so "TRAIL" stays "TRAIL" and readers of the
// result meet TWS words beside the mapped ones.
std::string order_type_word(const std::string& tws_type) {
    if (tws_type == "MKT") return "MARKET";
    if (tws_type == "LMT") return "LIMIT";
    if (tws_type == "STP") return "STOP";
    if (tws_type == "STP LMT") return "STOP_LIMIT";
    return tws_type;
}

// Order types whose limit price is part of the order ("LMT", "STP LMT", "TRAIL LIMIT", "LIT", ...): for these
// a limit price of 0 is a price, for every other type it is TWS's "no price".
bool has_limit_price(const std::string& tws_type) {
    // The search finds "LMT" inside "STP LMT". "LIT" contains neither searched word, so it is
    // compared whole.
    return tws_type.find("LMT") != std::string::npos || tws_type.find("LIMIT") != std::string::npos ||
           tws_type == "LIT";
}

// Anything but the three listed words, empty text included, becomes DAY, so DAY in the result does
// not prove that TWS sent it.
std::string tif_word(const std::string& tws_tif) {
    if (tws_tif == "GTC" || tws_tif == "IOC" || tws_tif == "GTD") return tws_tif;
    return "DAY";
}

}  // namespace

Order order_from_ibkr(const tws::OpenOrder& open, const tws::OrderStatus* status) {
    const tws::Order& o = open.order;
    Order out;
    out.orderId = order_id_text(o.order_id);
    // The chain id repeats the order's own id: no parent or group is looked up here.
    out.orderChainId = out.orderId;
    out.account = o.account;
    out.instrument = open.contract.symbol;
    // Every action other than exactly "BUY" counts as a sale.
    out.side = o.action == "BUY" ? "BUY" : "SELL";
    out.type = order_type_word(o.order_type);
    out.tif = tif_word(o.tif);
    out.timeInForce = out.tif;
    // Without a status record, the state carried by the open order itself supplies the word.
    out.status = normalize_order_status(status ? status->status : open.state.status);
    out.quantity = o.total_quantity;
    // TWS sends 0.0 as the limit price of orders that have none (market, stop, trailing): no price.
    if (o.lmt_price && (*o.lmt_price != 0 || has_limit_price(o.order_type))) out.limitPrice = o.lmt_price;
    if (status) {
        // An average of 0 means nothing has been filled yet, so the field stays unset and does not
        // show a price of zero.
        if (status->avg_fill_price > 0) out.averagePrice = status->avg_fill_price;
        out.filledQuantity = status->filled;
        out.remainingQuantity = status->remaining;
    }
    return out;
}

std::string security_type_word(std::string_view sec_type) {
    struct Entry {
        std::string_view code;
        std::string_view word;
    };
    static constexpr Entry table[] = {
        {"STK", "Stock"},   {"OPT", "Option"},          {"FUT", "Future"},     {"IND", "Index"},
        {"FOP", "FuturesOption"}, {"CASH", "ForexPair"}, {"BAG", "Spread"},     {"WAR", "Warrant"},
        {"BOND", "Bond"},   {"CMDTY", "Commodity"},     {"NEWS", "News"},      {"FUND", "MutualFund"},
        {"CRYPTO", "Crypto"}, {"CFD", "CFD"},
    };
    for (const auto& e : table) {
        // The match is exact and case-sensitive, and the word is copied so that the caller owns
        // its text.
        if (e.code == sec_type) return std::string(e.word);
    }
    return fmt::format("Other(\"{}\")", sec_type);
}

SymbolSuggest suggest_from_ibkr(const tws::ContractDescription& description) {
    const tws::Contract& c = description.contract;
    SymbolSuggest s;
    // The contract id identifies the suggestion because several contracts can share one symbol.
    s.id = std::to_string(c.con_id);
    s.name = c.symbol;
    if (!c.description.empty()) s.description = c.description;
    s.type = security_type_word(c.sec_type);
    if (!c.exchange.empty()) s.exchange = c.exchange;
    return s;
}

Instrument instrument_from_ibkr(const tws::ContractDetails& details) {
    const tws::Contract& c = details.contract;
    Instrument i;
    i.id = std::to_string(c.con_id);
    i.symbol = c.symbol;
    // The contract's own description wins; the long name from the details stands in when it is
    // empty.
    i.description = !c.description.empty() ? c.description : details.long_name;
    i.type = security_type_word(c.sec_type);
    i.currency = c.currency;
    // A tick of 0 or less gives no increment, which keeps a zero step out of later price rounding.
    if (details.min_tick > 0) i.priceIncrement = details.min_tick;
    i.multiplier = parse_number(c.multiplier);
    std::vector<std::string> hours = details.trading_hours_entries();
    // Entries are joined into one text with "; " between them; without entries the field stays
    // unset.
    if (!hours.empty()) i.tradingHours = fmt::format("{}", fmt::join(hours, "; "));
    return i;
}

Position position_from_ibkr(const tws::PositionRow& row, const std::string& account_id) {
    const tws::Contract& c = row.contract;
    std::string con_id = std::to_string(c.con_id);
    Position p;
    p.uid = fmt::format("{}-{}", c.symbol, con_id);
    p.accountId = account_id;
    p.symbol = c.symbol;
    p.positionKey = PositionKey{con_id, c.symbol};
    p.quantity = row.position;
    // The absolute quantity keeps the cost of a short position positive: -100 at an average cost
    // of 25.5 gives 2550. An unknown quantity leaves the cost unset, while costBasis below still
    // holds the per-unit average.
    if (row.position) p.cost = std::fabs(*row.position) * row.avg_cost;
    p.costBasis = row.avg_cost;
    return p;
}

const std::vector<std::string>& account_summary_tags() {
    // Built once, on the first call, and kept until the program ends, so callers may hold the
    // returned reference.
    static const std::vector<std::string> tags = {
        "AccountType",          "NetLiquidation",           "TotalCashValue",
        "SettledCash",          "AccruedCash",              "BuyingPower",
        "EquityWithLoanValue",  "PreviousEquityWithLoanValue", "GrossPositionValue",
        "RegTEquity",           "RegTMargin",               "SMA",
        "InitMarginReq",        "MaintMarginReq",           "AvailableFunds",
        "ExcessLiquidity",      "Cushion",                  "FullInitMarginReq",
        "FullMaintMarginReq",   "FullAvailableFunds",       "FullExcessLiquidity",
        "LookAheadNextChange",  "LookAheadInitMarginReq",   "LookAheadMaintMarginReq",
        "LookAheadAvailableFunds", "LookAheadExcessLiquidity", "HighestSeverity",
        "DayTradesRemaining",   "Leverage",                 "$LEDGER:ALL",
    };
    return tags;
}

namespace {

// A price tick's value: -1 means none, and so does 0 for a stock.
std::optional<double> tick_price_value(double price) {
    // DBL_MAX is itself a finite number, so the isfinite test does not catch it and it needs its
    // own comparison.
    if (!std::isfinite(price) || price <= 0 || price >= DBL_MAX) return std::nullopt;
    return price;
}

std::optional<double> tick_size_value(const std::optional<double>& size) {
    // Unlike a price, a size of 0 is kept: it says that nothing is offered at that side.
    if (!size || !std::isfinite(*size) || *size < 0) return std::nullopt;
    return size;
}

// A missing value never clears the field: a bid of 10.5 followed by a tick of -1 stays 10.5.
void set_if(std::optional<double>& field, const std::optional<double>& value) {
    if (value) field = value;
}

// The size field of each size tick type (also the one a price tick's size goes to, shifted by one).
std::optional<double>* size_field(QuoteSnapshot& q, int tick_type) {
    switch (tick_type) {
        case 0: case 69: return &q.bidSize;
        case 3: case 70: return &q.askSize;
        case 5: case 71: return &q.lastSize;
        // Null covers the volume ticks, which the caller handles itself, and the -1 that
        // size_tick_of gives for a price without a size.
        default: return nullptr;
    }
}

// The size tick that goes with a price tick: bid 1 -> 0, ask 2 -> 3, last 4 -> 5, and 66/67/68 -> 69/70/71.
int size_tick_of(int price_tick) {
    switch (price_tick) {
        case 1: return 0;
        case 2: return 3;
        case 4: return 5;
        case 66: return 69;
        case 67: return 70;
        case 68: return 71;
        default: return -1;
    }
}

// Callers test this after rejecting the types they do not handle, so a delayed type without a
// field here does not mark the quote.
constexpr bool delayed_tick(int tick_type) { return tick_type >= 66 && tick_type <= 90; }

}  // namespace

void apply_market_data(QuoteSnapshot& q, const tws::MarketDataItem& item) {
    if (const auto* type = std::get_if<tws::MarketDataType>(&item)) {
        // The flag is only ever set in this function; a later return to live data does not clear
        // it.
        if (type->type == 3 || type->type == 4) q.delayed = true;
    } else if (const auto* price_tick = std::get_if<tws::TickPrice>(&item)) {
        std::optional<double>* price = nullptr;
        switch (price_tick->tick_type) {
            case 1: case 66: price = &q.bid; break;
            case 2: case 67: price = &q.ask; break;
            case 4: case 68: price = &q.last; break;
            case 9: case 75: price = &q.previousClose; break;
            // Leaving here guarantees that the pointer is set when it is dereferenced below.
            default: return;
        }
        // The type alone marks the quote, even when the price turns out to be no value: 66 with -1
        // sets the flag and leaves the bid alone.
        if (delayed_tick(price_tick->tick_type)) q.delayed = true;
        set_if(*price, tick_price_value(price_tick->price));
        // Price and size are judged separately. An ask (2) maps to size tick 3 and so to askSize,
        // which is written even if the price was dropped; a close (9) maps to -1 and writes no
        // size.
        if (auto* size = size_field(q, size_tick_of(price_tick->tick_type))) set_if(*size, tick_size_value(price_tick->size));
    } else if (const auto* size_tick = std::get_if<tws::TickSize>(&item)) {
        std::optional<double> size = tick_size_value(size_tick->size);
        if (auto* field = size_field(q, size_tick->tick_type)) {
            set_if(*field, size);
        } else if (size_tick->tick_type == 8 || size_tick->tick_type == 74) {
            // Lots become shares: 1234 gives 123400.
            set_if(q.volume, size ? std::optional<double>(*size * 100) : std::nullopt);
        } else {
            return;
        }
        if (delayed_tick(size_tick->tick_type)) q.delayed = true;
    } else if (const auto* text_tick = std::get_if<tws::TickString>(&item)) {
        if (text_tick->tick_type != 45 && text_tick->tick_type != 88) return;
        if (text_tick->tick_type == 88) q.delayed = true;
        // Only whole seconds pass, and they are stored as milliseconds: 1700000000 becomes
        // 1700000000000, while 1700000000.5 leaves the old time. The upper bound also keeps the
        // cast and the multiplication well inside 64 bits.
        std::optional<double> seconds = parse_number(text_tick->value);
        // Unix seconds up to the year 5138: anything else is not a trade time.
        if (seconds && *seconds > 0 && *seconds < 1e11 && std::trunc(*seconds) == *seconds)
            q.lastTime = static_cast<std::int64_t>(*seconds) * 1000;
    }
}

namespace {

std::optional<double> figure(std::string_view text) {
    std::optional<double> v = parse_number(text);
    // TWS marks an unset figure with DBL_MAX, and either sign of it is treated as unset.
    if (!v || *v >= DBL_MAX || *v <= -DBL_MAX) return std::nullopt;
    return v;
}

std::string change_text(std::string_view text) {
    auto v = figure(text);
    // The plus sign is forced so that a change reads differently from a level: 1500 prints as
    // "+1500.00" here and as "1500.00" in amount_text.
    return v ? fmt::format("{:+.2f}", *v) : std::string("-");
}

std::string amount_text(std::string_view text) {
    auto v = figure(text);
    return v ? fmt::format("{:.2f}", *v) : std::string("-");
}

std::optional<double> commission_value(const std::optional<double>& v) {
    // A commission of 0 is a real figure and is kept.
    if (!v || !std::isfinite(*v) || *v >= DBL_MAX) return std::nullopt;
    return v;
}

}  // namespace

// Only this one figure is tested, so others may still be unset in a complete answer and print as
// "-".
bool what_if_complete(const tws::OrderState& state) { return figure(state.init_margin_change).has_value(); }

std::string what_if_text(const tws::OrderState& s, std::string_view warning) {
    // The leading space belongs to the currency, so a missing one leaves no trailing blank after
    // the amount.
    std::string currency = s.commission_currency.empty() ? std::string() : " " + s.commission_currency;
    std::string commission;
    auto exact = commission_value(s.commission);
    auto low = commission_value(s.min_commission);
    auto high = commission_value(s.max_commission);
    // An exact commission wins over the bounds, and a single bound without the other counts as
    // none.
    if (exact) commission = fmt::format("{:.2f}{}", *exact, currency);
    else if (low && high) commission = fmt::format("{:.2f}-{:.2f}{}", *low, *high, currency);
    else commission = "not available";
    // The seven texts fill the placeholders by position. All are strings, so swapping two still
    // compiles and puts figures under the wrong label.
    std::string out = fmt::format(
        "margin change: initial {} (after {}), maintenance {} (after {}); equity with loan change {} (after {}); "
        "commission {}",
        change_text(s.init_margin_change), amount_text(s.init_margin_after), change_text(s.maint_margin_change),
        amount_text(s.maint_margin_after), change_text(s.equity_with_loan_change),
        amount_text(s.equity_with_loan_after), commission);
    if (!warning.empty()) out += fmt::format("; warning: {}", warning);
    return out;
}

}  // namespace kestrix::ibkr
