/*
 * Builds the payloads of the outgoing requests as sequences of fields whose meaning depends on
 * position alone. Each encoder starts with the message id, adds a message version where the layout
 * has one, and then the fields in wire order, with unused ones written as empty or default values
 * so that later ones keep their place. Encoders that take caller text, prices or quantities return
 * a Result and end in a shared check; those made of integers and flags return the string directly.
 * Apart from the hello, the results are unframed and are meant for Connection::send, which adds
 * the frame.
 */
#include "core/ibkr/tws/encode.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/ibkr/tws/wire.hpp"

namespace kestrix::ibkr::tws {

namespace {

// The contract fields of reqContractDetails and reqMktData: conId through tradingClass.
FieldWriter& contract_fields(FieldWriter& w, const Contract& c) {
    // Returns the same writer so that callers can chain the fields that follow. The security id
    // type and security id are not part of this run: reqContractDetails adds them after
    // includeExpired, and placeOrder writes its contract itself because there they follow the
    // trading class directly.
    return w.integer(c.con_id).text(c.symbol).text(c.sec_type).text(c.last_trade_date_or_contract_month)
        .real(c.strike).text(c.right).text(c.multiplier).text(c.exchange).text(c.primary_exchange)
        .text(c.currency).text(c.local_symbol).text(c.trading_class);
}

Result<std::string> finished(const FieldWriter& w) {
    // The writer collects fields without stopping the chain, so a rejected value shows up here.
    // Returning before payload() keeps such a message from being sent.
    KX_TRY(w.check());
    return w.payload();
}

}  // namespace

std::string encode_hello() {
    // The prefix is the three letters and a NUL, sent raw; the version range after it is framed.
    // The result is therefore ready for the socket as it is, and passing it through
    // Connection::send would frame it a second time.
    std::string out("API", 3);
    out += '\0';
    out += frame("v100..178");
    return out;
}

std::string encode_start_api(int client_id) {
    FieldWriter w;
    // The 2 is the message version, not part of the client id. The closing empty field is the
    // optional capabilities, which must be present even when unused.
    w.message(Out::StartApi).integer(2).integer(client_id).empty();
    return w.payload();
}

std::string encode_req_ids() {
    FieldWriter w;
    w.message(Out::ReqIds).integer(1).integer(1);
    return w.payload();
}

std::string encode_req_managed_accounts() {
    FieldWriter w;
    w.message(Out::ReqManagedAccts).integer(1);
    return w.payload();
}

Result<std::string> encode_req_account_summary(int req_id, std::string_view group,
                                               const std::vector<std::string>& tags) {
    FieldWriter w;
    // The tags travel as one field joined by commas: {"NetLiquidation", "BuyingPower"} becomes
    // "NetLiquidation,BuyingPower". An empty list gives an empty field.
    w.message(Out::ReqAccountSummary).integer(1).integer(req_id).text(group)
        .text(fmt::format("{}", fmt::join(tags, ",")));
    return finished(w);
}

std::string encode_cancel_account_summary(int req_id) {
    FieldWriter w;
    w.message(Out::CancelAccountSummary).integer(1).integer(req_id);
    return w.payload();
}

std::string encode_req_positions() {
    FieldWriter w;
    w.message(Out::ReqPositions).integer(1);
    return w.payload();
}

std::string encode_cancel_positions() {
    FieldWriter w;
    w.message(Out::CancelPositions).integer(1);
    return w.payload();
}

std::string encode_req_all_open_orders() {
    FieldWriter w;
    w.message(Out::ReqAllOpenOrders).integer(1);
    return w.payload();
}

Result<std::string> encode_req_pnl(int req_id, std::string_view account, std::string_view model_code) {
    FieldWriter w;
    // This layout has no message version: the request id directly follows the message id, here and
    // in the matching cancel.
    w.message(Out::ReqPnL).integer(req_id).text(account).text(model_code);
    return finished(w);
}

std::string encode_cancel_pnl(int req_id) {
    FieldWriter w;
    w.message(Out::CancelPnL).integer(req_id);
    return w.payload();
}

// Refuses what the fixed layout below cannot express before a field is written, so a failure
// leaves no partial message. Market and limit orders share one layout and differ in the order type
// and the limit price.
Result<std::string> encode_place_order(int order_id, const Contract& c, const OrderRequest& o) {
    if (o.order_type != "MKT" && o.order_type != "LMT") {
        return fail(Error::config(fmt::format("Unsupported order type for placeOrder: {}", o.order_type)));
    }
    // The limit price is optional in the request, so its presence is tested before it is
    // dereferenced; NaN and infinity are refused as well.
    if (o.order_type == "LMT" && (!o.lmt_price || !std::isfinite(*o.lmt_price))) {
        return fail(Error::config("A LMT order needs a finite limit price"));
    }
    // The finiteness test is needed beside the comparison because NaN <= 0 is false, so NaN would
    // otherwise pass as a quantity.
    if (!std::isfinite(o.total_quantity) || o.total_quantity <= 0) {
        return fail(Error::config(fmt::format("Invalid order quantity: {}", o.total_quantity)));
    }
    // Combo orders need leg fields and IBKRATS orders a further field in the middle of the
    // message. The sequence below has no place for them, and the fields after them would be
    // misread.
    if (c.sec_type == "BAG" || c.exchange == "IBKRATS") {
        return fail(Error::config("Only plain orders can be placed: no combo or IBKRATS orders"));
    }
    // A limit price set on a MKT order is dropped here, so it does not reach the message.
    std::optional<double> lmt = o.order_type == "LMT" ? o.lmt_price : std::nullopt;

    FieldWriter w;
    // The field numbers in the comments below count from 0: the message id is 0, the order id 1,
    // and the contract begins at 2. Its 14 fields end at 15, so the action is field 16. Adding or
    // removing one call shifts the fields behind it, and TWS would read them under the wrong
    // meaning. Optional groups stay out because their switches are off: the empty hedge type and
    // algo strategy, the false delta-neutral flag and the condition count of 0 mean that no
    // further fields follow them.
    w.message(Out::PlaceOrder).integer(order_id);
    // Contract (2-15).
    w.integer(c.con_id).text(c.symbol).text(c.sec_type).text(c.last_trade_date_or_contract_month)
        .real(c.strike).text(c.right).text(c.multiplier).text(c.exchange).text(c.primary_exchange)
        .text(c.currency).text(c.local_symbol).text(c.trading_class).text(c.sec_id_type).text(c.sec_id);
    // Main order fields (16-34).
    w.text(o.action).decimal(o.total_quantity).text(o.order_type).real(lmt).empty()  // auxPrice
        .text(o.tif).empty()                                                          // ocaGroup
        .text(o.account).empty()                                                      // openClose
        .integer(0).empty()                                                           // origin, orderRef
        .boolean(true).integer(0)                                                     // transmit, parentId
        .boolean(false).boolean(false).integer(0).integer(0)  // blockOrder, sweepToFill, displaySize, triggerMethod
        .boolean(false).boolean(false);                        // outsideRth, hidden
    // 35-48.
    w.empty()                                    // sharesAllocation
        .real(0.0)                               // discretionaryAmt
        .empty().empty()                         // goodAfterTime, goodTillDate
        .empty().empty().empty()                 // faGroup, faMethod, faPercentage
        .empty()                                 // modelCode
        .integer(0).empty().integer(-1)          // shortSaleSlot, designatedLocation, exemptCode
        .integer(0).empty().empty();             // ocaType, rule80A, settlingFirm
    // 49-65.
    w.boolean(false).empty().empty()             // allOrNone, minQty, percentOffset
        .boolean(false).boolean(false).empty()   // eTradeOnly, firmQuoteOnly, nbboPriceCap
        .integer(0)                              // auctionStrategy
        .empty().empty().empty().empty().empty() // startingPrice .. stockRangeUpper
        .boolean(false)                          // overridePercentageConstraints
        .empty().empty()                         // volatility, volatilityType
        .empty().empty();                        // deltaNeutralOrderType, deltaNeutralAuxPrice
    // 66-88.
    w.boolean(false).empty()                     // continuousUpdate, referencePriceType
        .empty().empty()                         // trailStopPrice, trailingPercent
        .empty().empty().empty()                 // scaleInitLevelSize, scaleSubsLevelSize, scalePriceIncrement
        .empty().empty().empty()                 // scaleTable, activeStartTime, activeStopTime
        .empty()                                 // hedgeType
        .boolean(false).empty().empty()          // optOutSmartRouting, clearingAccount, clearingIntent
        .boolean(false).boolean(false)           // notHeld, deltaNeutralContractPresent
        .empty().empty()                         // algoStrategy, algoId
        .boolean(o.what_if).empty()              // whatIf, orderMiscOptions
        .boolean(false).boolean(false).boolean(false);  // solicited, randomizeSize, randomizePrice
    // 89-113.
    w.integer(0)                                 // conditionsCount
        .empty().empty().empty()                 // adjustedOrderType, triggerPrice, lmtPriceOffset
        .empty().empty().empty()                 // adjustedStopPrice, adjustedStopLimitPrice, adjustedTrailingAmount
        .integer(0)                              // adjustableTrailingUnit
        .empty().empty().empty()                 // extOperator, softDollarTier name, value
        .empty()                                 // cashQty
        .empty().empty().empty().empty()         // mifid2 decision maker/algo, execution trader/algo
        .boolean(false).boolean(false).boolean(false)  // dontUseAutoPriceForHedge, isOmsContainer, discretionaryUpToLimitPrice
        .empty().empty().empty()                 // usePriceMgmtAlgo, duration, postToAts
        .boolean(false)                          // autoCancelParent
        .empty().empty();                        // advancedErrorOverride, manualOrderTime
    // The last field is number 113, so a complete order has 114 fields, the message id included. A
    // count made after an edit should give the same number unless the layout itself has changed.
    return finished(w);
}

std::string encode_req_market_data_type(int type) {
    FieldWriter w;
    // Carries no request id, since it applies to the session: it sets the type in force for market
    // data requests sent after it, so it must go out before the request it is meant for.
    w.message(Out::ReqMarketDataType).integer(1).integer(type);
    return w.payload();
}

Result<std::string> encode_req_mkt_data(int req_id, const Contract& c, bool snapshot) {
    FieldWriter w;
    // The 11 is the message version and stands before the request id. Mixing the two up would
    // still give a well-formed message, but under another request id.
    w.message(Out::ReqMktData).integer(11).integer(req_id);
    contract_fields(w, c)
        .boolean(false)                          // deltaNeutralContractPresent
        .empty()                                 // genericTickList: the default ticks
        .boolean(snapshot)
        .boolean(false)                          // regulatorySnapshot (billed): never
        .empty();                                // mktDataOptions
    return finished(w);
}

std::string encode_cancel_mkt_data(int req_id) {
    FieldWriter w;
    w.message(Out::CancelMktData).integer(2).integer(req_id);
    return w.payload();
}

Result<std::string> encode_req_mkt_depth(int req_id, const Contract& c, int rows, bool smart_depth) {
    FieldWriter w;
    w.message(Out::ReqMktDepth).integer(5).integer(req_id);
    // The row count and the smart depth flag directly follow the contract, without the
    // delta-neutral flag that the market data request has at this place.
    contract_fields(w, c)
        .integer(rows)
        .boolean(smart_depth)
        .empty();                                // mktDepthOptions
    return finished(w);
}

std::string encode_cancel_mkt_depth(int req_id, bool smart_depth) {
    FieldWriter w;
    // The cancel repeats the smart depth flag, so the caller has to keep the value it sent with
    // the request.
    w.message(Out::CancelMktDepth).integer(1).integer(req_id).boolean(smart_depth);
    return w.payload();
}

Result<std::string> encode_req_tick_by_tick(int req_id, const Contract& c, std::string_view tick_type) {
    FieldWriter w;
    // There is no message version here or in the cancel. The tick type goes out as text, whereas
    // the answers carry a number; decode_tick_by_tick reads prices for the trade types alone, so
    // other types would arrive without theirs.
    w.message(Out::ReqTickByTickData).integer(req_id);
    contract_fields(w, c)
        .text(tick_type)
        .integer(0)                              // numberOfTicks: the stream only
        .boolean(false);                         // ignoreSize
    return finished(w);
}

std::string encode_cancel_tick_by_tick(int req_id) {
    FieldWriter w;
    w.message(Out::CancelTickByTickData).integer(req_id);
    return w.payload();
}

std::string encode_cancel_order(int order_id) {
    FieldWriter w;
    // The trailing empty field is the manual cancel time; it belongs to the layout and has to be
    // sent although it is unused.
    w.message(Out::CancelOrder).integer(1).integer(order_id).empty();
    return w.payload();
}

Result<std::string> encode_req_matching_symbols(int req_id, std::string_view pattern) {
    FieldWriter w;
    // The pattern is caller text, so this goes through finished() although the message has just
    // two fields after its id.
    w.message(Out::ReqMatchingSymbols).integer(req_id).text(pattern);
    return finished(w);
}

Result<std::string> encode_req_contract_details(int req_id, const Contract& c) {
    FieldWriter w;
    w.message(Out::ReqContractDetails).integer(8).integer(req_id);
    // The contract describes what to look for, so fields left at their defaults widen the search.
    // The security id pair and the issuer id follow includeExpired and are the last fields.
    contract_fields(w, c)
        .boolean(false)                          // includeExpired
        .text(c.sec_id_type).text(c.sec_id).text(c.issuer_id);
    return finished(w);
}

}  // namespace kestrix::ibkr::tws
