#include "core/ibkr/tws/decode.hpp"

#include <fmt/format.h>

#include "core/ibkr/tws/wire.hpp"

namespace kestrix::ibkr::tws {

namespace {

// Reads one field into `dst` or returns the reader's error from the enclosing decoder.
#define KX_READ(dst, getter, name) dst = KX_TRY(r.getter(name))
#define KX_SKIP(getter, name) (void)KX_TRY(r.getter(name))

Result<Incoming> decode_notice(FieldReader& r) {
    Notice n;
    KX_SKIP(integer, "version");
    KX_READ(n.id, integer, "id");
    KX_READ(n.code, integer, "code");
    KX_READ(n.message, escaped_text, "message");
    // Present at this version; tolerate its absence, it carries nothing the routing needs.
    if (r.remaining() > 0) KX_READ(n.advanced_order_reject_json, escaped_text, "advancedOrderRejectJson");
    return n;
}

Result<Incoming> decode_next_valid_id(FieldReader& r) {
    KX_SKIP(integer, "version");
    NextValidId m;
    KX_READ(m.order_id, integer, "orderId");
    return m;
}

Result<Incoming> decode_managed_accounts(FieldReader& r) {
    KX_SKIP(integer, "version");
    std::string list = KX_TRY(r.text("accountsList"));
    ManagedAccounts m;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        std::string item = list.substr(start, comma - start);
        if (!item.empty()) m.accounts.push_back(std::move(item));
        start = comma + 1;
    }
    return m;
}

Result<Incoming> decode_account_summary(FieldReader& r) {
    KX_SKIP(integer, "version");
    AccountSummaryRow m;
    KX_READ(m.req_id, integer, "reqId");
    KX_READ(m.account, text, "account");
    KX_READ(m.tag, text, "tag");
    KX_READ(m.value, text, "value");
    KX_READ(m.currency, text, "currency");
    return m;
}

Result<Incoming> decode_account_summary_end(FieldReader& r) {
    KX_SKIP(integer, "version");
    AccountSummaryEnd m;
    KX_READ(m.req_id, integer, "reqId");
    return m;
}

Result<Incoming> decode_position(FieldReader& r) {
    int version = KX_TRY(r.integer("version"));
    PositionRow m;
    KX_READ(m.account, text, "account");
    Contract& c = m.contract;
    KX_READ(c.con_id, integer, "conId");
    KX_READ(c.symbol, text, "symbol");
    KX_READ(c.sec_type, text, "secType");
    KX_READ(c.last_trade_date_or_contract_month, text, "lastTradeDateOrContractMonth");
    KX_READ(c.strike, real, "strike");
    KX_READ(c.right, text, "right");
    KX_READ(c.multiplier, text, "multiplier");
    KX_READ(c.exchange, text, "exchange");
    KX_READ(c.currency, text, "currency");
    KX_READ(c.local_symbol, text, "localSymbol");
    if (version >= 2) KX_READ(c.trading_class, text, "tradingClass");
    KX_READ(m.position, decimal, "position");
    if (version >= 3) KX_READ(m.avg_cost, real, "avgCost");
    return m;
}

// The contract part shared by openOrder (fields 2-12) .
Status read_order_contract(FieldReader& r, Contract& c) {
    KX_READ(c.con_id, integer, "conId");
    KX_READ(c.symbol, text, "symbol");
    KX_READ(c.sec_type, text, "secType");
    KX_READ(c.last_trade_date_or_contract_month, text, "lastTradeDateOrContractMonth");
    KX_READ(c.strike, real, "strike");
    KX_READ(c.right, text, "right");
    KX_READ(c.multiplier, text, "multiplier");
    KX_READ(c.exchange, text, "exchange");
    KX_READ(c.currency, text, "currency");
    KX_READ(c.local_symbol, text, "localSymbol");
    KX_READ(c.trading_class, text, "tradingClass");
    return {};
}

// One order condition after its type; unknown types cannot be skipped safely.
Status read_condition(FieldReader& r) {
    int type = KX_TRY(r.integer("condition.type"));
    KX_SKIP(raw, "condition.conjunction");
    switch (type) {
        case 1:  // price
            KX_SKIP(boolean, "condition.isMore");
            KX_SKIP(real, "condition.price");
            KX_SKIP(integer, "condition.conId");
            KX_SKIP(raw, "condition.exchange");
            KX_SKIP(integer, "condition.triggerMethod");
            return {};
        case 3:  // time
            KX_SKIP(boolean, "condition.isMore");
            KX_SKIP(raw, "condition.time");
            return {};
        case 4:  // margin
            KX_SKIP(boolean, "condition.isMore");
            KX_SKIP(real, "condition.percent");
            return {};
        case 5:  // execution
            KX_SKIP(raw, "condition.secType");
            KX_SKIP(raw, "condition.exchange");
            KX_SKIP(raw, "condition.symbol");
            return {};
        case 6:  // volume
        case 7:  // percent change
            KX_SKIP(boolean, "condition.isMore");
            KX_SKIP(real, "condition.value");
            KX_SKIP(integer, "condition.conId");
            KX_SKIP(raw, "condition.exchange");
            return {};
        default:
            return fail(Error::io(fmt::format("unknown order condition type {}", type)));
    }
}

// A count of repeated groups, bounded by the fields left so that a hostile count cannot make the
// decoder loop or allocate beyond the frame.
Result<int> read_count(FieldReader& r, const char* name, int fields_per_item) {
    int n = KX_TRY(r.integer(name));
    if (n < 0 || static_cast<std::size_t>(n) * static_cast<std::size_t>(fields_per_item) > r.remaining()) {
        return fail(Error::io(fmt::format("field {} is out of range: {}", name, n)));
    }
    return n;
}

Result<Incoming> decode_open_order(FieldReader& r) {
    OpenOrder m;
    Order& o = m.order;
    OrderState& s = m.state;
    KX_READ(o.order_id, integer, "orderId");
    KX_TRY(read_order_contract(r, m.contract));
    KX_READ(o.action, text, "action");
    KX_READ(o.total_quantity, decimal, "totalQuantity");
    KX_READ(o.order_type, text, "orderType");
    KX_READ(o.lmt_price, optional_real, "lmtPrice");
    KX_READ(o.aux_price, optional_real, "auxPrice");
    KX_READ(o.tif, text, "tif");
    KX_READ(o.oca_group, text, "ocaGroup");
    KX_READ(o.account, text, "account");
    KX_READ(o.open_close, text, "openClose");
    KX_READ(o.origin, integer, "origin");
    KX_READ(o.order_ref, text, "orderRef");
    KX_READ(o.client_id, integer, "clientId");
    KX_READ(o.perm_id, long_integer, "permId");
    KX_READ(o.outside_rth, boolean, "outsideRth");
    KX_READ(o.hidden, boolean, "hidden");
    KX_READ(o.discretionary_amt, real, "discretionaryAmt");
    KX_READ(o.good_after_time, text, "goodAfterTime");
    KX_SKIP(raw, "sharesAllocation");
    KX_READ(o.fa_group, text, "faGroup");
    KX_READ(o.fa_method, text, "faMethod");
    KX_READ(o.fa_percentage, text, "faPercentage");
    KX_READ(o.model_code, text, "modelCode");
    KX_READ(o.good_till_date, text, "goodTillDate");
    KX_READ(o.rule80a, text, "rule80A");
    KX_READ(o.percent_offset, optional_real, "percentOffset");
    KX_SKIP(raw, "settlingFirm");
    KX_SKIP(integer, "shortSaleSlot");
    KX_SKIP(raw, "designatedLocation");
    KX_SKIP(integer, "exemptCode");
    KX_SKIP(integer, "auctionStrategy");
    KX_SKIP(optional_real, "startingPrice");
    KX_SKIP(optional_real, "stockRefPrice");
    KX_SKIP(optional_real, "delta");
    KX_SKIP(optional_real, "stockRangeLower");
    KX_SKIP(optional_real, "stockRangeUpper");
    KX_READ(o.display_size, optional_integer, "displaySize");
    KX_READ(o.block_order, boolean, "blockOrder");
    KX_READ(o.sweep_to_fill, boolean, "sweepToFill");
    KX_READ(o.all_or_none, boolean, "allOrNone");
    KX_READ(o.min_qty, optional_integer, "minQty");
    KX_READ(o.oca_type, integer, "ocaType");
    KX_SKIP(boolean, "eTradeOnly");
    KX_SKIP(boolean, "firmQuoteOnly");
    KX_SKIP(optional_real, "nbboPriceCap");
    KX_READ(o.parent_id, integer, "parentId");
    KX_READ(o.trigger_method, integer, "triggerMethod");
    KX_SKIP(optional_real, "volatility");
    KX_SKIP(integer, "volatilityType");
    // "None" is non-empty: the 8-field group follows it, as it does for any non-empty text.
    KX_READ(o.delta_neutral_order_type, text, "deltaNeutralOrderType");
    KX_SKIP(optional_real, "deltaNeutralAuxPrice");
    if (!o.delta_neutral_order_type.empty()) {
        KX_SKIP(integer, "deltaNeutralConId");
        KX_SKIP(raw, "deltaNeutralSettlingFirm");
        KX_SKIP(raw, "deltaNeutralClearingAccount");
        KX_SKIP(raw, "deltaNeutralClearingIntent");
        KX_SKIP(raw, "deltaNeutralOpenClose");
        KX_SKIP(boolean, "deltaNeutralShortSale");
        KX_SKIP(integer, "deltaNeutralShortSaleSlot");
        KX_SKIP(raw, "deltaNeutralDesignatedLocation");
    }
    KX_SKIP(boolean, "continuousUpdate");
    KX_SKIP(integer, "referencePriceType");
    KX_READ(o.trail_stop_price, optional_real, "trailStopPrice");
    KX_READ(o.trailing_percent, optional_real, "trailingPercent");
    KX_SKIP(optional_real, "basisPoints");
    KX_SKIP(optional_integer, "basisPointsType");
    KX_SKIP(raw, "comboLegsDescrip");
    int legs = KX_TRY(read_count(r, "comboLegsCount", 8));
    for (int i = 0; i < legs; ++i) {
        KX_SKIP(integer, "comboLeg.conId");
        KX_SKIP(integer, "comboLeg.ratio");
        KX_SKIP(raw, "comboLeg.action");
        KX_SKIP(raw, "comboLeg.exchange");
        KX_SKIP(integer, "comboLeg.openClose");
        KX_SKIP(integer, "comboLeg.shortSaleSlot");
        KX_SKIP(raw, "comboLeg.designatedLocation");
        KX_SKIP(integer, "comboLeg.exemptCode");
    }
    int leg_prices = KX_TRY(read_count(r, "orderComboLegsCount", 1));
    for (int i = 0; i < leg_prices; ++i) KX_SKIP(optional_real, "orderComboLeg.price");
    int routing_params = KX_TRY(read_count(r, "smartComboRoutingParamsCount", 2));
    for (int i = 0; i < routing_params; ++i) {
        KX_SKIP(raw, "smartComboRoutingParam.tag");
        KX_SKIP(raw, "smartComboRoutingParam.value");
    }
    KX_SKIP(optional_integer, "scaleInitLevelSize");
    KX_SKIP(optional_integer, "scaleSubsLevelSize");
    std::optional<double> scale_increment = KX_TRY(r.optional_real("scalePriceIncrement"));
    if (scale_increment && *scale_increment > 0) {
        KX_SKIP(optional_real, "scalePriceAdjustValue");
        KX_SKIP(optional_integer, "scalePriceAdjustInterval");
        KX_SKIP(optional_real, "scaleProfitOffset");
        KX_SKIP(boolean, "scaleAutoReset");
        KX_SKIP(optional_integer, "scaleInitPosition");
        KX_SKIP(optional_integer, "scaleInitFillQty");
        KX_SKIP(boolean, "scaleRandomPercent");
    }
    std::string_view hedge_type = KX_TRY(r.raw("hedgeType"));
    if (!hedge_type.empty()) KX_SKIP(raw, "hedgeParam");
    KX_SKIP(boolean, "optOutSmartRouting");
    KX_READ(o.clearing_account, text, "clearingAccount");
    KX_READ(o.clearing_intent, text, "clearingIntent");
    KX_READ(o.not_held, boolean, "notHeld");
    bool delta_neutral_contract = KX_TRY(r.boolean("deltaNeutralContractPresent"));
    if (delta_neutral_contract) {
        KX_SKIP(integer, "deltaNeutralContract.conId");
        KX_SKIP(real, "deltaNeutralContract.delta");
        KX_SKIP(real, "deltaNeutralContract.price");
    }
    KX_READ(o.algo_strategy, text, "algoStrategy");
    if (!o.algo_strategy.empty()) {
        int params = KX_TRY(read_count(r, "algoParamsCount", 2));
        for (int i = 0; i < params; ++i) {
            std::string tag = KX_TRY(r.text("algoParam.tag"));
            std::string value = KX_TRY(r.text("algoParam.value"));
            o.algo_params.emplace_back(std::move(tag), std::move(value));
        }
    }
    KX_SKIP(boolean, "solicited");
    KX_READ(o.what_if, boolean, "whatIf");
    KX_READ(s.status, text, "orderState.status");
    KX_READ(s.init_margin_before, text, "orderState.initMarginBefore");
    KX_READ(s.maint_margin_before, text, "orderState.maintMarginBefore");
    KX_READ(s.equity_with_loan_before, text, "orderState.equityWithLoanBefore");
    KX_READ(s.init_margin_change, text, "orderState.initMarginChange");
    KX_READ(s.maint_margin_change, text, "orderState.maintMarginChange");
    KX_READ(s.equity_with_loan_change, text, "orderState.equityWithLoanChange");
    KX_READ(s.init_margin_after, text, "orderState.initMarginAfter");
    KX_READ(s.maint_margin_after, text, "orderState.maintMarginAfter");
    KX_READ(s.equity_with_loan_after, text, "orderState.equityWithLoanAfter");
    KX_READ(s.commission, optional_real, "orderState.commission");
    KX_READ(s.min_commission, optional_real, "orderState.minCommission");
    KX_READ(s.max_commission, optional_real, "orderState.maxCommission");
    KX_READ(s.commission_currency, text, "orderState.commissionCurrency");
    KX_READ(s.warning_text, text, "orderState.warningText");
    KX_SKIP(boolean, "randomizeSize");
    KX_SKIP(boolean, "randomizePrice");
    if (o.order_type == "PEG BENCH" || o.order_type == "PEGBENCH") {
        KX_SKIP(integer, "referenceContractId");
        KX_SKIP(boolean, "isPeggedChangeAmountDecrease");
        KX_SKIP(real, "peggedChangeAmount");
        KX_SKIP(real, "referenceChangeAmount");
        KX_SKIP(raw, "referenceExchangeId");
    }
    // Each condition has at least 3 fields.
    o.conditions_count = KX_TRY(read_count(r, "conditionsCount", 3));
    for (int i = 0; i < o.conditions_count; ++i) KX_TRY(read_condition(r));
    if (o.conditions_count > 0) {
        KX_SKIP(boolean, "conditionsIgnoreRth");
        KX_SKIP(boolean, "conditionsCancelOrder");
    }
    KX_READ(o.adjusted_order_type, text, "adjustedOrderType");
    KX_SKIP(real, "triggerPrice");
    std::optional<double> trail_stop = KX_TRY(r.optional_real("trailStopPrice(2)"));
    if (trail_stop) o.trail_stop_price = trail_stop;
    KX_SKIP(real, "lmtPriceOffset");
    KX_SKIP(real, "adjustedStopPrice");
    KX_SKIP(real, "adjustedStopLimitPrice");
    KX_SKIP(real, "adjustedTrailingAmount");
    KX_SKIP(integer, "adjustableTrailingUnit");
    KX_SKIP(raw, "softDollarTier.name");
    KX_SKIP(raw, "softDollarTier.value");
    KX_SKIP(raw, "softDollarTier.displayName");
    KX_READ(o.cash_qty, optional_real, "cashQty");
    KX_SKIP(boolean, "dontUseAutoPriceForHedge");
    KX_SKIP(boolean, "isOmsContainer");
    KX_SKIP(boolean, "discretionaryUpToLimitPrice");
    KX_SKIP(boolean, "usePriceMgmtAlgo");
    KX_SKIP(optional_integer, "duration");
    KX_SKIP(optional_integer, "postToAts");
    KX_SKIP(boolean, "autoCancelParent");
    KX_SKIP(optional_integer, "minTradeQty");
    KX_SKIP(optional_integer, "minCompeteSize");
    KX_SKIP(optional_real, "competeAgainstBestOffset");
    KX_SKIP(optional_real, "midOffsetAtWhole");
    KX_SKIP(optional_real, "midOffsetAtHalf");
    return m;
}

Result<Incoming> decode_order_status(FieldReader& r) {
    OrderStatus m;
    KX_READ(m.order_id, integer, "orderId");
    KX_READ(m.status, text, "status");
    KX_READ(m.filled, decimal, "filled");
    KX_READ(m.remaining, decimal, "remaining");
    KX_READ(m.avg_fill_price, real, "avgFillPrice");
    KX_READ(m.perm_id, long_integer, "permId");
    KX_READ(m.parent_id, integer, "parentId");
    KX_READ(m.last_fill_price, real, "lastFillPrice");
    KX_READ(m.client_id, integer, "clientId");
    KX_READ(m.why_held, text, "whyHeld");
    KX_READ(m.mkt_cap_price, real, "mktCapPrice");
    return m;
}

Result<Incoming> decode_execution(FieldReader& r) {
    Execution m;
    KX_READ(m.req_id, integer, "reqId");
    KX_READ(m.order_id, integer, "orderId");
    KX_TRY(read_order_contract(r, m.contract));
    KX_READ(m.exec_id, text, "execId");
    KX_READ(m.time, text, "time");
    KX_READ(m.acct_number, text, "acctNumber");
    KX_READ(m.exchange, text, "exchange");
    KX_READ(m.side, text, "side");
    KX_READ(m.shares, decimal, "shares");
    KX_READ(m.price, real, "price");
    KX_READ(m.perm_id, long_integer, "permId");
    KX_READ(m.client_id, integer, "clientId");
    KX_READ(m.liquidation, integer, "liquidation");
    KX_READ(m.cum_qty, decimal, "cumQty");
    KX_READ(m.avg_price, real, "avgPrice");
    KX_READ(m.order_ref, text, "orderRef");
    KX_READ(m.ev_rule, text, "evRule");
    KX_READ(m.ev_multiplier, real, "evMultiplier");
    KX_READ(m.model_code, text, "modelCode");
    KX_READ(m.last_liquidity, integer, "lastLiquidity");
    KX_READ(m.pending_price_revision, boolean, "pendingPriceRevision");
    return m;
}

Result<Incoming> decode_commission_report(FieldReader& r) {
    KX_SKIP(integer, "version");
    CommissionReport m;
    KX_READ(m.exec_id, text, "execId");
    KX_READ(m.commission, real, "commission");
    KX_READ(m.currency, text, "currency");
    KX_READ(m.realized_pnl, optional_real, "realizedPNL");
    KX_READ(m.yield, optional_real, "yield");
    KX_READ(m.yield_redemption_date, integer, "yieldRedemptionDate");
    return m;
}

Result<Incoming> decode_pnl(FieldReader& r) {
    PnlUpdate m;
    KX_READ(m.req_id, integer, "reqId");
    KX_READ(m.daily_pnl, optional_real, "dailyPnL");
    KX_READ(m.unrealized_pnl, optional_real, "unrealizedPnL");
    KX_READ(m.realized_pnl, optional_real, "realizedPnL");
    return m;
}

Result<Incoming> decode_symbol_samples(FieldReader& r) {
    SymbolSamples m;
    KX_READ(m.req_id, integer, "reqId");
    // Each description has at least 8 fields.
    int count = KX_TRY(read_count(r, "count", 8));
    m.descriptions.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        ContractDescription d;
        KX_READ(d.contract.con_id, integer, "conId");
        KX_READ(d.contract.symbol, text, "symbol");
        KX_READ(d.contract.sec_type, text, "secType");
        KX_READ(d.contract.primary_exchange, text, "primaryExchange");
        KX_READ(d.contract.currency, text, "currency");
        int derivatives = KX_TRY(read_count(r, "derivativeSecTypesCount", 1));
        for (int k = 0; k < derivatives; ++k) d.derivative_sec_types.push_back(KX_TRY(r.text("derivativeSecType")));
        KX_READ(d.contract.description, text, "description");
        KX_READ(d.contract.issuer_id, text, "issuerId");
        m.descriptions.push_back(std::move(d));
    }
    return m;
}

Result<Incoming> decode_contract_data(FieldReader& r) {
    ContractData m;
    ContractDetails& d = m.details;
    Contract& c = d.contract;
    KX_READ(m.req_id, integer, "reqId");
    KX_READ(c.symbol, text, "symbol");
    KX_READ(c.sec_type, text, "secType");
    KX_READ(c.last_trade_date_or_contract_month, text, "lastTradeDateOrContractMonth");
    KX_READ(c.strike, real, "strike");
    KX_READ(c.right, text, "right");
    KX_READ(c.exchange, text, "exchange");
    KX_READ(c.currency, text, "currency");
    KX_READ(c.local_symbol, text, "localSymbol");
    KX_READ(d.market_name, text, "marketName");
    KX_READ(c.trading_class, text, "tradingClass");
    KX_READ(c.con_id, integer, "conId");
    KX_READ(d.min_tick, real, "minTick");
    KX_READ(c.multiplier, text, "multiplier");
    KX_READ(d.order_types, text, "orderTypes");
    KX_READ(d.valid_exchanges, text, "validExchanges");
    KX_READ(d.price_magnifier, integer, "priceMagnifier");
    KX_READ(d.under_con_id, integer, "underConId");
    KX_READ(d.long_name, escaped_text, "longName");
    KX_READ(c.primary_exchange, text, "primaryExchange");
    KX_READ(d.contract_month, text, "contractMonth");
    KX_READ(d.industry, text, "industry");
    KX_READ(d.category, text, "category");
    KX_READ(d.subcategory, text, "subcategory");
    KX_READ(d.time_zone_id, text, "timeZoneId");
    KX_READ(d.trading_hours, text, "tradingHours");
    KX_READ(d.liquid_hours, text, "liquidHours");
    KX_READ(d.ev_rule, text, "evRule");
    KX_READ(d.ev_multiplier, real, "evMultiplier");
    int ids = KX_TRY(read_count(r, "secIdListCount", 2));
    for (int i = 0; i < ids; ++i) {
        std::string tag = KX_TRY(r.text("secId.tag"));
        std::string value = KX_TRY(r.text("secId.value"));
        d.sec_id_list.emplace_back(std::move(tag), std::move(value));
    }
    KX_READ(d.agg_group, integer, "aggGroup");
    KX_READ(d.under_symbol, text, "underSymbol");
    KX_READ(d.under_sec_type, text, "underSecType");
    KX_READ(d.market_rule_ids, text, "marketRuleIds");
    KX_READ(d.real_expiration_date, text, "realExpirationDate");
    KX_READ(d.stock_type, text, "stockType");
    KX_READ(d.min_size, decimal, "minSize");
    KX_READ(d.size_increment, decimal, "sizeIncrement");
    KX_READ(d.suggested_size_increment, decimal, "suggestedSizeIncrement");
    return m;
}

Result<Incoming> decode_contract_data_end(FieldReader& r) {
    KX_SKIP(integer, "version");
    ContractDataEnd m;
    KX_READ(m.req_id, integer, "reqId");
    return m;
}

Result<Incoming> decode_tick_price(FieldReader& r) {
    KX_SKIP(integer, "version");
    TickPrice m;
    KX_READ(m.req_id, integer, "reqId");
    KX_READ(m.tick_type, integer, "tickType");
    KX_READ(m.price, real, "price");
    KX_READ(m.size, decimal, "size");
    KX_READ(m.attr_mask, integer, "attrMask");
    return m;
}

Result<Incoming> decode_tick_size(FieldReader& r) {
    KX_SKIP(integer, "version");
    TickSize m;
    KX_READ(m.req_id, integer, "reqId");
    KX_READ(m.tick_type, integer, "tickType");
    KX_READ(m.size, decimal, "size");
    return m;
}

Result<Incoming> decode_tick_string(FieldReader& r) {
    KX_SKIP(integer, "version");
    TickString m;
    KX_READ(m.req_id, integer, "reqId");
    KX_READ(m.tick_type, integer, "tickType");
    KX_READ(m.value, text, "value");
    return m;
}

Result<Incoming> decode_tick_snapshot_end(FieldReader& r) {
    KX_SKIP(integer, "version");
    TickSnapshotEnd m;
    KX_READ(m.req_id, integer, "reqId");
    return m;
}

Result<Incoming> decode_market_data_type(FieldReader& r) {
    KX_SKIP(integer, "version");
    MarketDataType m;
    KX_READ(m.req_id, integer, "reqId");
    KX_READ(m.type, integer, "marketDataType");
    return m;
}

const char* message_name(int id) {
    switch (id) {
        case 1: return "tickPrice";
        case 2: return "tickSize";
        case 3: return "orderStatus";
        case 4: return "error";
        case 5: return "openOrder";
        case 9: return "nextValidId";
        case 10: return "contractData";
        case 11: return "execDetails";
        case 15: return "managedAccounts";
        case 46: return "tickString";
        case 52: return "contractDataEnd";
        case 53: return "openOrderEnd";
        case 57: return "tickSnapshotEnd";
        case 58: return "marketDataType";
        case 59: return "commissionReport";
        case 61: return "position";
        case 62: return "positionEnd";
        case 63: return "accountSummary";
        case 64: return "accountSummaryEnd";
        case 79: return "symbolSamples";
        case 94: return "pnl";
        default: return "unknown";
    }
}

Result<Incoming> decode_body(int id, FieldReader& r) {
    switch (id) {
        case 1: return decode_tick_price(r);
        case 2: return decode_tick_size(r);
        case 3: return decode_order_status(r);
        case 4: return decode_notice(r);
        case 5: return decode_open_order(r);
        case 9: return decode_next_valid_id(r);
        case 10: return decode_contract_data(r);
        case 11: return decode_execution(r);
        case 15: return decode_managed_accounts(r);
        case 46: return decode_tick_string(r);
        case 52: return decode_contract_data_end(r);
        case 53: KX_SKIP(integer, "version"); return OpenOrderEnd{};
        case 57: return decode_tick_snapshot_end(r);
        case 58: return decode_market_data_type(r);
        case 59: return decode_commission_report(r);
        case 61: return decode_position(r);
        case 62: KX_SKIP(integer, "version"); return PositionEnd{};
        case 63: return decode_account_summary(r);
        case 64: return decode_account_summary_end(r);
        case 79: return decode_symbol_samples(r);
        case 94: return decode_pnl(r);
        default: return Skipped{id};
    }
}

#undef KX_READ
#undef KX_SKIP

}  // namespace

std::vector<std::string> ContractDetails::trading_hours_entries() const {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= trading_hours.size()) {
        std::size_t semi = trading_hours.find(';', start);
        if (semi == std::string::npos) semi = trading_hours.size();
        if (semi > start) out.push_back(trading_hours.substr(start, semi - start));
        start = semi + 1;
    }
    return out;
}

Result<ServerHello> decode_server_hello(std::string_view payload) {
    auto fields = split_fields(payload);
    if (!fields || fields->size() != 2) return fail(Error::io("not a server hello"));
    auto version = parse_integer((*fields)[0]);
    if (!version || *version < INT32_MIN || *version > INT32_MAX) {
        return fail(Error::io("server hello without a version number"));
    }
    return ServerHello{static_cast<int>(*version), std::string((*fields)[1])};
}

std::optional<int> message_id(std::string_view payload) {
    auto nul = payload.find('\0');
    if (nul == std::string_view::npos) return std::nullopt;
    auto id = parse_integer(payload.substr(0, nul));
    if (!id || *id < INT32_MIN || *id > INT32_MAX) return std::nullopt;
    return static_cast<int>(*id);
}

Result<Incoming> decode_message(std::string_view payload) {
    auto fields = split_fields(payload);
    if (!fields) return fail(Error::io("malformed frame: the payload does not end with a NUL"));
    FieldReader r(std::move(*fields));
    auto id = r.integer("message id");
    if (!id) return fail(Error::io(fmt::format("malformed message: {}", id.error().message())));
    auto message = decode_body(*id, r);
    if (!message) {
        return fail(Error::io(fmt::format("malformed {} message: {}", message_name(*id), message.error().message())));
    }
    return message;
}

std::string dropped_message_summary(std::string_view payload, const Error& error) {
    auto id = message_id(payload);
    std::string out = fmt::format("{} message", id ? message_name(*id) : "unreadable");
    // The identifying field, shown only when it is a plain number.
    const char* label = nullptr;
    std::size_t index = 0;
    if (id && (*id == 5 || *id == 3)) {
        label = "order id";
        index = 1;
    } else if (id && *id == 11) {
        label = "order id";
        index = 2;  // after the request id
    } else if (id && *id == 61) {
        label = "contract id";
        index = 3;  // after the version and the account
    }
    if (auto fields = split_fields(payload); label && fields && index < fields->size()) {
        std::string_view v = (*fields)[index];
        std::string_view digits = v.starts_with('-') ? v.substr(1) : v;
        if (!digits.empty() && digits.size() <= 20 &&
            digits.find_first_not_of("0123456789") == std::string_view::npos) {
            out += fmt::format(" ({} {})", label, v);
        }
    }
    // The decoder's texts read "malformed <name> message: <reason>[: <value>]"; the value stays out.
    std::string_view reason = error.message();
    if (auto at = reason.find(" message: "); at != std::string_view::npos) reason.remove_prefix(at + 10);
    if (auto at = reason.find(": "); at != std::string_view::npos) reason = reason.substr(0, at);
    return fmt::format("{}: {}", out, reason);
}

std::optional<int> request_id_of(std::string_view payload) {
    auto fields = split_fields(payload);
    auto id = message_id(payload);
    if (!fields || !id) return std::nullopt;
    std::size_t index = 0;
    switch (*id) {
        case 63: case 64: case 52: case 1: case 2: case 46: case 57: case 58:
            index = 2;  // after the version field
            break;
        case 10: case 79: case 94: index = 1; break;
        default: return std::nullopt;
    }
    if (index >= fields->size()) return std::nullopt;
    auto req = parse_integer((*fields)[index]);
    if (!req || *req < INT32_MIN || *req > INT32_MAX) return std::nullopt;
    return static_cast<int>(*req);
}

}  // namespace kestrix::ibkr::tws
