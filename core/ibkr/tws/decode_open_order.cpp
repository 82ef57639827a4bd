// The openOrder decoder: the longest layout of the protocol, with its conditional groups.

#include <fmt/format.h>

#include "core/ibkr/tws/decoders.hpp"

namespace kestrix::ibkr::tws::decoders {

namespace {

// One order condition after its type; unknown types cannot be skipped safely.
void read_condition(MessageReader& r) {
    // The type fixes how many fields follow, and each case must consume exactly its own layout or
    // the rest of the order is misread. A time condition takes four fields in all, a price
    // condition seven. The values are dropped; the order keeps only the number of conditions.
    int type = r.integer("condition.type");
    r.raw("condition.conjunction");
    switch (type) {
        case 1:  // price
            r.boolean("condition.isMore");
            r.real("condition.price");
            r.integer("condition.conId");
            r.raw("condition.exchange");
            r.integer("condition.triggerMethod");
            return;
        case 3:  // time
            r.boolean("condition.isMore");
            r.raw("condition.time");
            return;
        case 4:  // margin
            r.boolean("condition.isMore");
            r.real("condition.percent");
            return;
        case 5:  // execution
            r.raw("condition.secType");
            r.raw("condition.exchange");
            r.raw("condition.symbol");
            return;
        case 6:  // volume
        case 7:  // percent change
            r.boolean("condition.isMore");
            r.real("condition.value");
            r.integer("condition.conId");
            r.raw("condition.exchange");
            return;
        default:
            // The length of an unknown layout cannot be known, so the reader is marked as failed
            // and decode_message rejects the whole order.
            r.fail(Error::io(fmt::format("unknown order condition type {}", type)));
            return;
    }
}

}  // namespace

// Walks the complete layout even though many fields are not kept, because a field's position is
// known only from the reads before it. Adding, removing or reordering a read shifts everything
// after it. Fields that are not kept are still parsed by type, so a malformed number in one of
// them also fails the message.
Incoming decode_open_order(MessageReader& r) {
    OpenOrder m;
    Order& o = m.order;
    OrderState& s = m.state;
    o.order_id = r.integer("orderId");
    read_contract(r, m.contract);
    o.action = r.text("action");
    o.total_quantity = r.decimal("totalQuantity");
    o.order_type = r.text("orderType");
    // Optional prices keep an unset price apart from a price of 0.
    o.lmt_price = r.optional_real("lmtPrice");
    o.aux_price = r.optional_real("auxPrice");
    o.tif = r.text("tif");
    o.oca_group = r.text("ocaGroup");
    o.account = r.text("account");
    o.open_close = r.text("openClose");
    o.origin = r.integer("origin");
    o.order_ref = r.text("orderRef");
    o.client_id = r.integer("clientId");
    o.perm_id = r.long_integer("permId");
    o.outside_rth = r.boolean("outsideRth");
    o.hidden = r.boolean("hidden");
    o.discretionary_amt = r.real("discretionaryAmt");
    o.good_after_time = r.text("goodAfterTime");
    // raw() returns a view of the field, enough to step over text that is not kept without
    // building a string.
    r.raw("sharesAllocation");
    o.fa_group = r.text("faGroup");
    o.fa_method = r.text("faMethod");
    o.fa_percentage = r.text("faPercentage");
    o.model_code = r.text("modelCode");
    o.good_till_date = r.text("goodTillDate");
    o.rule80a = r.text("rule80A");
    o.percent_offset = r.optional_real("percentOffset");
    r.raw("settlingFirm");
    r.integer("shortSaleSlot");
    r.raw("designatedLocation");
    r.integer("exemptCode");
    r.integer("auctionStrategy");
    r.optional_real("startingPrice");
    r.optional_real("stockRefPrice");
    r.optional_real("delta");
    r.optional_real("stockRangeLower");
    r.optional_real("stockRangeUpper");
    o.display_size = r.optional_integer("displaySize");
    o.block_order = r.boolean("blockOrder");
    o.sweep_to_fill = r.boolean("sweepToFill");
    o.all_or_none = r.boolean("allOrNone");
    o.min_qty = r.optional_integer("minQty");
    o.oca_type = r.integer("ocaType");
    r.boolean("eTradeOnly");
    r.boolean("firmQuoteOnly");
    r.optional_real("nbboPriceCap");
    o.parent_id = r.integer("parentId");
    o.trigger_method = r.integer("triggerMethod");
    r.optional_real("volatility");
    r.integer("volatilityType");
    // "None" is non-empty: the 8-field group follows it, as it does for any non-empty text.
    o.delta_neutral_order_type = r.text("deltaNeutralOrderType");
    // Present whatever the order type above is; only the group below depends on it.
    r.optional_real("deltaNeutralAuxPrice");
    if (!o.delta_neutral_order_type.empty()) {
        r.integer("deltaNeutralConId");
        r.raw("deltaNeutralSettlingFirm");
        r.raw("deltaNeutralClearingAccount");
        r.raw("deltaNeutralClearingIntent");
        r.raw("deltaNeutralOpenClose");
        r.boolean("deltaNeutralShortSale");
        r.integer("deltaNeutralShortSaleSlot");
        r.raw("deltaNeutralDesignatedLocation");
    }
    r.boolean("continuousUpdate");
    r.integer("referencePriceType");
    // A provisional value: the same property comes again near the end of the message and may
    // replace this one.
    o.trail_stop_price = r.optional_real("trailStopPrice");
    o.trailing_percent = r.optional_real("trailingPercent");
    r.optional_real("basisPoints");
    r.optional_integer("basisPointsType");
    r.raw("comboLegsDescrip");
    // Each leg is exactly the eight reads below, so two legs take 16 fields.
    int legs = r.count("comboLegsCount", 8);
    for (int i = 0; i < legs; ++i) {
        r.integer("comboLeg.conId");
        r.integer("comboLeg.ratio");
        r.raw("comboLeg.action");
        r.raw("comboLeg.exchange");
        r.integer("comboLeg.openClose");
        r.integer("comboLeg.shortSaleSlot");
        r.raw("comboLeg.designatedLocation");
        r.integer("comboLeg.exemptCode");
    }
    // Leg prices come with their own count, which is read independently of the number of legs
    // above.
    int leg_prices = r.count("orderComboLegsCount", 1);
    for (int i = 0; i < leg_prices; ++i) r.optional_real("orderComboLeg.price");
    int routing_params = r.count("smartComboRoutingParamsCount", 2);
    for (int i = 0; i < routing_params; ++i) {
        r.raw("smartComboRoutingParam.tag");
        r.raw("smartComboRoutingParam.value");
    }
    r.optional_integer("scaleInitLevelSize");
    r.optional_integer("scaleSubsLevelSize");
    std::optional<double> scale_increment = r.optional_real("scalePriceIncrement");
    // An increment of 0.05 is followed by these seven fields. When it is unset, zero or negative
    // they are absent and the next field is already hedgeType.
    if (scale_increment && *scale_increment > 0) {
        r.optional_real("scalePriceAdjustValue");
        r.optional_integer("scalePriceAdjustInterval");
        r.optional_real("scaleProfitOffset");
        r.boolean("scaleAutoReset");
        r.optional_integer("scaleInitPosition");
        r.optional_integer("scaleInitFillQty");
        r.boolean("scaleRandomPercent");
    }
    std::string_view hedge_type = r.raw("hedgeType");
    // The parameter is sent only along with a hedge type; reading it after an empty type would
    // swallow optOutSmartRouting.
    if (!hedge_type.empty()) r.raw("hedgeParam");
    r.boolean("optOutSmartRouting");
    o.clearing_account = r.text("clearingAccount");
    o.clearing_intent = r.text("clearingIntent");
    o.not_held = r.boolean("notHeld");
    bool delta_neutral_contract = r.boolean("deltaNeutralContractPresent");
    // The flag itself is always on the wire, the three fields only when it is true.
    if (delta_neutral_contract) {
        r.integer("deltaNeutralContract.conId");
        r.real("deltaNeutralContract.delta");
        r.real("deltaNeutralContract.price");
    }
    o.algo_strategy = r.text("algoStrategy");
    // Without a strategy even the parameter count is missing. With one, a count of 2 is followed
    // by four fields, tag and value in turn.
    if (!o.algo_strategy.empty()) {
        int params = r.count("algoParamsCount", 2);
        for (int i = 0; i < params; ++i) {
            std::string tag = r.text("algoParam.tag");
            std::string value = r.text("algoParam.value");
            o.algo_params.emplace_back(std::move(tag), std::move(value));
        }
    }
    r.boolean("solicited");
    o.what_if = r.boolean("whatIf");
    s.status = r.text("orderState.status");
    // Margin and equity figures stay as the text that was sent, so no number parsing can fail on
    // them, unlike the commissions below.
    s.init_margin_before = r.text("orderState.initMarginBefore");
    s.maint_margin_before = r.text("orderState.maintMarginBefore");
    s.equity_with_loan_before = r.text("orderState.equityWithLoanBefore");
    s.init_margin_change = r.text("orderState.initMarginChange");
    s.maint_margin_change = r.text("orderState.maintMarginChange");
    s.equity_with_loan_change = r.text("orderState.equityWithLoanChange");
    s.init_margin_after = r.text("orderState.initMarginAfter");
    s.maint_margin_after = r.text("orderState.maintMarginAfter");
    s.equity_with_loan_after = r.text("orderState.equityWithLoanAfter");
    s.commission = r.optional_real("orderState.commission");
    s.min_commission = r.optional_real("orderState.minCommission");
    s.max_commission = r.optional_real("orderState.maxCommission");
    s.commission_currency = r.text("orderState.commissionCurrency");
    s.warning_text = r.text("orderState.warningText");
    r.boolean("randomizeSize");
    r.boolean("randomizePrice");
    // Depends on the order type read near the top, and either spelling announces the same five
    // fields.
    if (o.order_type == "PEG BENCH" || o.order_type == "PEGBENCH") {
        r.integer("referenceContractId");
        r.boolean("isPeggedChangeAmountDecrease");
        r.real("peggedChangeAmount");
        r.real("referenceChangeAmount");
        r.raw("referenceExchangeId");
    }
    // Each condition has at least 3 fields.
    o.conditions_count = r.count("conditionsCount", 3);
    for (int i = 0; i < o.conditions_count; ++i) read_condition(r);
    // These two flags follow only a non-empty list. One time condition therefore takes seven
    // fields from the count onwards: the count, four for the condition and two flags; with no
    // conditions the count stands alone.
    if (o.conditions_count > 0) {
        r.boolean("conditionsIgnoreRth");
        r.boolean("conditionsCancelOrder");
    }
    o.adjusted_order_type = r.text("adjustedOrderType");
    r.real("triggerPrice");
    std::optional<double> trail_stop = r.optional_real("trailStopPrice(2)");
    // A set value wins over the earlier one and an unset value leaves it alone: 98.5 followed by
    // unset stays 98.5, followed by 99 it becomes 99.
    if (trail_stop) o.trail_stop_price = trail_stop;
    r.real("lmtPriceOffset");
    r.real("adjustedStopPrice");
    r.real("adjustedStopLimitPrice");
    r.real("adjustedTrailingAmount");
    r.integer("adjustableTrailingUnit");
    r.raw("softDollarTier.name");
    r.raw("softDollarTier.value");
    r.raw("softDollarTier.displayName");
    o.cash_qty = r.optional_real("cashQty");
    // Nothing from here to the end is kept, but the reads still matter: a message cut short in
    // this tail is rejected instead of passing as a complete order.
    r.boolean("dontUseAutoPriceForHedge");
    r.boolean("isOmsContainer");
    r.boolean("discretionaryUpToLimitPrice");
    r.boolean("usePriceMgmtAlgo");
    r.optional_integer("duration");
    r.optional_integer("postToAts");
    r.boolean("autoCancelParent");
    r.optional_integer("minTradeQty");
    r.optional_integer("minCompeteSize");
    r.optional_real("competeAgainstBestOffset");
    r.optional_real("midOffsetAtWhole");
    r.optional_real("midOffsetAtHalf");
    return m;
}

}  // namespace kestrix::ibkr::tws::decoders
