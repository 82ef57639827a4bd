#include "core/ibkr/mapping.hpp"

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "core/ibkr/number.hpp"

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
    std::string upper(status);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

std::string order_id_text(int order_id) { return std::to_string(order_id); }

namespace {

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
    return tws_type.find("LMT") != std::string::npos || tws_type.find("LIMIT") != std::string::npos ||
           tws_type == "LIT";
}

std::string tif_word(const std::string& tws_tif) {
    if (tws_tif == "GTC" || tws_tif == "IOC" || tws_tif == "GTD") return tws_tif;
    return "DAY";
}

}  // namespace

Order order_from_ibkr(const tws::OpenOrder& open, const tws::OrderStatus* status) {
    const tws::Order& o = open.order;
    Order out;
    out.orderId = order_id_text(o.order_id);
    out.orderChainId = out.orderId;
    out.account = o.account;
    out.instrument = open.contract.symbol;
    out.side = o.action == "BUY" ? "BUY" : "SELL";
    out.type = order_type_word(o.order_type);
    out.tif = tif_word(o.tif);
    out.timeInForce = out.tif;
    out.status = normalize_order_status(status ? status->status : open.state.status);
    out.quantity = o.total_quantity;
    // TWS sends 0.0 as the limit price of orders that have none (market, stop, trailing): no price.
    if (o.lmt_price && (*o.lmt_price != 0 || has_limit_price(o.order_type))) out.limitPrice = o.lmt_price;
    if (status) {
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
        if (e.code == sec_type) return std::string(e.word);
    }
    return fmt::format("Other(\"{}\")", sec_type);
}

SymbolSuggest suggest_from_ibkr(const tws::ContractDescription& description) {
    const tws::Contract& c = description.contract;
    SymbolSuggest s;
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
    i.description = !c.description.empty() ? c.description : details.long_name;
    i.type = security_type_word(c.sec_type);
    i.currency = c.currency;
    if (details.min_tick > 0) i.priceIncrement = details.min_tick;
    i.multiplier = parse_number(c.multiplier);
    std::vector<std::string> hours = details.trading_hours_entries();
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
    if (row.position) p.cost = std::fabs(*row.position) * row.avg_cost;
    p.costBasis = row.avg_cost;
    return p;
}

const std::vector<std::string>& account_summary_tags() {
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

}  // namespace kestrix::ibkr
