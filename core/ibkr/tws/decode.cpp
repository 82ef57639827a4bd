/*
 * Turns the payload of one incoming frame into a typed record, or into an error that says which
 * field failed. The payload is split at its NULs, the first field selects an entry in the message
 * table, and that entry's decoder reads the remaining fields strictly in wire order. Decoders do
 * not check each read: the MessageReader remembers the first failure and the caller looks at it
 * once at the end. Smaller helpers read just the message id or request id, so that a message that
 * failed to decode can still be reported and matched to its request. Nothing here keeps state
 * between calls.
 */
#include "core/ibkr/tws/decode.hpp"

#include <fmt/format.h>

#include "core/ibkr/tws/decoders.hpp"
#include "core/ibkr/tws/messages.hpp"
#include "core/ibkr/tws/wire.hpp"

namespace kestrix::ibkr::tws {

namespace decoders {

Incoming decode_notice(MessageReader& r) {
    Notice n;
    // The version is read and dropped just to move the reader to the next field; the other
    // decoders that ignore a version do the same.
    r.integer("version");
    n.id = r.integer("id");
    n.code = r.integer("code");
    n.message = r.escaped_text("message");
    // Present at this version; tolerate its absence, it carries nothing the routing needs.
    if (r.remaining() > 0) n.advanced_order_reject_json = r.escaped_text("advancedOrderRejectJson");
    return n;
}

Incoming decode_next_valid_id(MessageReader& r) {
    r.integer("version");
    NextValidId m;
    m.order_id = r.integer("orderId");
    return m;
}

Incoming decode_managed_accounts(MessageReader& r) {
    r.integer("version");
    std::string list = r.text("accountsList");
    ManagedAccounts m;
    std::size_t start = 0;
    // Empty items are dropped, so a trailing comma adds no account. For "A,,B" (size 4) the items
    // start at 0, 2 and 3, the middle one is empty, and start then becomes 5, which ends the loop.
    // The <= lets an empty list or a trailing comma make one last harmless pass.
    while (start <= list.size()) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        std::string item = list.substr(start, comma - start);
        if (!item.empty()) m.accounts.push_back(std::move(item));
        start = comma + 1;
    }
    return m;
}

Incoming decode_account_summary(MessageReader& r) {
    r.integer("version");
    AccountSummaryRow m;
    m.req_id = r.integer("reqId");
    m.account = r.text("account");
    m.tag = r.text("tag");
    m.value = r.text("value");
    m.currency = r.text("currency");
    return m;
}

Incoming decode_account_summary_end(MessageReader& r) {
    r.integer("version");
    AccountSummaryEnd m;
    m.req_id = r.integer("reqId");
    return m;
}

// Reads fields by position, so the order of these lines is the wire layout and must not change.
// With with_trading_class false the last field is not consumed, and the caller's next read gets
// the field after localSymbol.
void read_contract(MessageReader& r, Contract& c, bool with_trading_class) {
    c.con_id = r.integer("conId");
    c.symbol = r.text("symbol");
    c.sec_type = r.text("secType");
    c.last_trade_date_or_contract_month = r.text("lastTradeDateOrContractMonth");
    c.strike = r.real("strike");
    c.right = r.text("right");
    c.multiplier = r.text("multiplier");
    c.exchange = r.text("exchange");
    c.currency = r.text("currency");
    c.local_symbol = r.text("localSymbol");
    if (with_trading_class) c.trading_class = r.text("tradingClass");
}

Incoming decode_position(MessageReader& r) {
    int version = r.integer("version");
    PositionRow m;
    m.account = r.text("account");
    // The version decides how many fields there are. Reading a trading class from a version 1
    // message would consume the position instead and shift what follows; the average cost is read
    // from version 3 on and otherwise keeps its default.
    read_contract(r, m.contract, version >= 2);
    m.position = r.decimal("position");
    if (version >= 3) m.avg_cost = r.real("avgCost");
    return m;
}

// This layout has no version field, so the first read is already the order id. Adding a version
// read here would shift the whole record by one.
Incoming decode_order_status(MessageReader& r) {
    OrderStatus m;
    m.order_id = r.integer("orderId");
    m.status = r.text("status");
    m.filled = r.decimal("filled");
    m.remaining = r.decimal("remaining");
    m.avg_fill_price = r.real("avgFillPrice");
    m.perm_id = r.long_integer("permId");
    m.parent_id = r.integer("parentId");
    m.last_fill_price = r.real("lastFillPrice");
    m.client_id = r.integer("clientId");
    m.why_held = r.text("whyHeld");
    m.mkt_cap_price = r.real("mktCapPrice");
    return m;
}

Incoming decode_execution(MessageReader& r) {
    Execution m;
    m.req_id = r.integer("reqId");
    m.order_id = r.integer("orderId");
    // The contract sits between the order id and the execution id and includes the trading class,
    // through the default argument. The exchange read further down is the execution's own and is
    // stored apart from the contract's.
    read_contract(r, m.contract);
    m.exec_id = r.text("execId");
    m.time = r.text("time");
    m.acct_number = r.text("acctNumber");
    m.exchange = r.text("exchange");
    m.side = r.text("side");
    m.shares = r.decimal("shares");
    m.price = r.real("price");
    m.perm_id = r.long_integer("permId");
    m.client_id = r.integer("clientId");
    m.liquidation = r.integer("liquidation");
    m.cum_qty = r.decimal("cumQty");
    m.avg_price = r.real("avgPrice");
    m.order_ref = r.text("orderRef");
    m.ev_rule = r.text("evRule");
    m.ev_multiplier = r.real("evMultiplier");
    m.model_code = r.text("modelCode");
    m.last_liquidity = r.integer("lastLiquidity");
    m.pending_price_revision = r.boolean("pendingPriceRevision");
    return m;
}

Incoming decode_commission_report(MessageReader& r) {
    r.integer("version");
    CommissionReport m;
    m.exec_id = r.text("execId");
    m.commission = r.real("commission");
    m.currency = r.text("currency");
    m.realized_pnl = r.optional_real("realizedPNL");
    m.yield = r.optional_real("yield");
    m.yield_redemption_date = r.integer("yieldRedemptionDate");
    return m;
}

Incoming decode_pnl(MessageReader& r) {
    PnlUpdate m;
    m.req_id = r.integer("reqId");
    m.daily_pnl = r.optional_real("dailyPnL");
    m.unrealized_pnl = r.optional_real("unrealizedPnL");
    m.realized_pnl = r.optional_real("realizedPnL");
    return m;
}

Incoming decode_symbol_samples(MessageReader& r) {
    SymbolSamples m;
    m.req_id = r.integer("reqId");
    // Each description has at least 8 fields.
    int count = r.count("count", 8);
    // The count comes from the wire, but it has been read together with a minimum of fields per
    // entry before memory is reserved for it. The eight are the five contract fields, the
    // derivative count, the description and the issuer id; an entry with no derivatives has
    // exactly these.
    m.descriptions.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        ContractDescription d;
        d.contract.con_id = r.integer("conId");
        d.contract.symbol = r.text("symbol");
        d.contract.sec_type = r.text("secType");
        d.contract.primary_exchange = r.text("primaryExchange");
        d.contract.currency = r.text("currency");
        // A nested list: its length varies per description, so the description and issuer id can
        // be found only after exactly this many types have been read.
        int derivatives = r.count("derivativeSecTypesCount", 1);
        for (int k = 0; k < derivatives; ++k) d.derivative_sec_types.push_back(r.text("derivativeSecType"));
        d.contract.description = r.text("description");
        d.contract.issuer_id = r.text("issuerId");
        m.descriptions.push_back(std::move(d));
    }
    return m;
}

Incoming decode_contract_data(MessageReader& r) {
    ContractData m;
    // Both references point into m, so filling d and c fills the record that is returned.
    ContractDetails& d = m.details;
    Contract& c = d.contract;
    m.req_id = r.integer("reqId");
    // The order differs from read_contract: the symbol comes first, conId follows the trading
    // class, and the multiplier follows the minimum tick. That is why the shared helper cannot be
    // used here.
    c.symbol = r.text("symbol");
    c.sec_type = r.text("secType");
    c.last_trade_date_or_contract_month = r.text("lastTradeDateOrContractMonth");
    c.strike = r.real("strike");
    c.right = r.text("right");
    c.exchange = r.text("exchange");
    c.currency = r.text("currency");
    c.local_symbol = r.text("localSymbol");
    d.market_name = r.text("marketName");
    c.trading_class = r.text("tradingClass");
    c.con_id = r.integer("conId");
    d.min_tick = r.real("minTick");
    c.multiplier = r.text("multiplier");
    d.order_types = r.text("orderTypes");
    d.valid_exchanges = r.text("validExchanges");
    d.price_magnifier = r.integer("priceMagnifier");
    d.under_con_id = r.integer("underConId");
    d.long_name = r.escaped_text("longName");
    c.primary_exchange = r.text("primaryExchange");
    d.contract_month = r.text("contractMonth");
    d.industry = r.text("industry");
    d.category = r.text("category");
    d.subcategory = r.text("subcategory");
    d.time_zone_id = r.text("timeZoneId");
    d.trading_hours = r.text("tradingHours");
    d.liquid_hours = r.text("liquidHours");
    d.ev_rule = r.text("evRule");
    d.ev_multiplier = r.real("evMultiplier");
    // Each entry is a tag and a value, hence a minimum of two fields per entry. A count of 0 reads
    // no pairs and goes straight on to the aggregation group.
    int ids = r.count("secIdListCount", 2);
    for (int i = 0; i < ids; ++i) {
        // The two reads are separate statements because the tag must be consumed before the value;
        // as arguments of one call their order would not be fixed.
        std::string tag = r.text("secId.tag");
        std::string value = r.text("secId.value");
        d.sec_id_list.emplace_back(std::move(tag), std::move(value));
    }
    d.agg_group = r.integer("aggGroup");
    d.under_symbol = r.text("underSymbol");
    d.under_sec_type = r.text("underSecType");
    d.market_rule_ids = r.text("marketRuleIds");
    d.real_expiration_date = r.text("realExpirationDate");
    d.stock_type = r.text("stockType");
    d.min_size = r.decimal("minSize");
    d.size_increment = r.decimal("sizeIncrement");
    d.suggested_size_increment = r.decimal("suggestedSizeIncrement");
    return m;
}

Incoming decode_contract_data_end(MessageReader& r) {
    r.integer("version");
    ContractDataEnd m;
    m.req_id = r.integer("reqId");
    return m;
}

Incoming decode_tick_price(MessageReader& r) {
    r.integer("version");
    TickPrice m;
    m.req_id = r.integer("reqId");
    m.tick_type = r.integer("tickType");
    m.price = r.real("price");
    m.size = r.decimal("size");
    m.attr_mask = r.integer("attrMask");
    return m;
}

Incoming decode_tick_size(MessageReader& r) {
    r.integer("version");
    TickSize m;
    m.req_id = r.integer("reqId");
    m.tick_type = r.integer("tickType");
    m.size = r.decimal("size");
    return m;
}

Incoming decode_tick_generic(MessageReader& r) {
    r.integer("version");
    TickGeneric m;
    m.req_id = r.integer("reqId");
    m.tick_type = r.integer("tickType");
    m.value = r.real("value");
    return m;
}

Incoming decode_update_mkt_depth(MessageReader& r) {
    r.integer("version");
    MarketDepth m;
    m.req_id = r.integer("reqId");
    m.position = r.integer("position");
    m.operation = r.integer("operation");
    m.side = r.integer("side");
    m.price = r.real("price");
    m.size = r.decimal("size");
    return m;
}

Incoming decode_update_mkt_depth_l2(MessageReader& r) {
    r.integer("version");
    MarketDepth m;
    // Unlike the plain depth row, this layout has the market maker between position and operation
    // and a smart depth flag at the end. Both fill the same record, so a plain row keeps the
    // defaults in those two fields.
    m.req_id = r.integer("reqId");
    m.position = r.integer("position");
    m.market_maker = r.text("marketMaker");
    m.operation = r.integer("operation");
    m.side = r.integer("side");
    m.price = r.real("price");
    m.size = r.decimal("size");
    m.smart_depth = r.boolean("isSmartDepth");
    return m;
}

// No version field. Only the trade layouts (Last, AllLast) are read past the time: this client asks for
// nothing else, and the fields of the other layouts are ignored like any trailing field.
Incoming decode_tick_by_tick(MessageReader& r) {
    TickByTick m;
    m.req_id = r.integer("reqId");
    m.tick_type = r.integer("tickType");
    // Type 0 ends the record before the time is read, so the time and the fields after it keep
    // their defaults.
    if (m.tick_type == 0) return m;
    m.time = r.long_integer("time");
    // Types 1 and 2 are the trade layouts. Another nonzero type returns with its time set and the
    // price, size and exchange at their defaults, so a consumer must look at tick_type before
    // using them.
    if (m.tick_type == 1 || m.tick_type == 2) {
        m.price = r.real("price");
        m.size = r.decimal("size");
        m.attr_mask = r.integer("attribMask");
        m.exchange = r.text("exchange");
        m.special_conditions = r.text("specialConditions");
    }
    return m;
}

Incoming decode_tick_string(MessageReader& r) {
    r.integer("version");
    TickString m;
    m.req_id = r.integer("reqId");
    m.tick_type = r.integer("tickType");
    m.value = r.text("value");
    return m;
}

Incoming decode_tick_snapshot_end(MessageReader& r) {
    r.integer("version");
    TickSnapshotEnd m;
    m.req_id = r.integer("reqId");
    return m;
}

Incoming decode_market_data_type(MessageReader& r) {
    r.integer("version");
    MarketDataType m;
    m.req_id = r.integer("reqId");
    m.type = r.integer("marketDataType");
    return m;
}

Incoming decode_open_order_end(MessageReader& r) {
    r.integer("version");
    // There is nothing to carry beyond the fact that the list has ended; the version is still
    // read, so a message without it counts as malformed.
    return OpenOrderEnd{};
}

Incoming decode_position_end(MessageReader& r) {
    r.integer("version");
    return PositionEnd{};
}

}  // namespace decoders

// Splits the hours at semicolons and leaves out empty entries. For "a;;b" the entries begin at 0,
// 2 and 3; at 2 the semicolon is found at once, so semi equals start and nothing is added. The
// result is {"a", "b"}, and an empty string gives an empty list.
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
    // The field count is checked before either field is accessed, and it must match exactly: a
    // longer frame is refused too, not cut down to two fields.
    if (!fields || fields->size() != 2) return fail(Error::io("not a server hello"));
    auto version = parse_integer((*fields)[0]);
    // The parsed number can be wider than int, so the range is checked before the cast; 2147483648
    // is refused instead of wrapping to a negative version.
    if (!version || *version < INT32_MIN || *version > INT32_MAX) {
        return fail(Error::io("server hello without a version number"));
    }
    return ServerHello{static_cast<int>(*version), std::string((*fields)[1])};
}

// Looks no further than the first NUL, so it can give an id for a payload whose later fields are
// damaged. Without a NUL, or with a first field that is not a number within int range, there is no
// id.
std::optional<int> message_id(std::string_view payload) {
    auto nul = payload.find('\0');
    if (nul == std::string_view::npos) return std::nullopt;
    auto id = parse_integer(payload.substr(0, nul));
    if (!id || *id < INT32_MIN || *id > INT32_MAX) return std::nullopt;
    return static_cast<int>(*id);
}

namespace {

// decode_message's outcome, with the reason of a failure leaving out the offending value.
Result<Incoming> decode(std::string_view payload, std::string& reason) {
    // The steps go from coarse to fine: the split, the message id, the table lookup, then the
    // fields. Each failure sets reason, which is meant for display, next to an error whose text
    // may hold the offending value. On success and on a skipped message reason is left untouched.
    auto fields = split_fields(payload);
    if (!fields) {
        reason = "malformed frame";
        return fail(Error::io("malformed frame: the payload does not end with a NUL"));
    }
    FieldReader fr(std::move(*fields));
    auto id = fr.integer("message id");
    if (!id) {
        reason = fr.reason();
        return fail(Error::io(fmt::format("malformed message: {}", id.error().message())));
    }
    const IncomingMessage* message = incoming_message(*id);
    // An id that is not in the table is no failure: the caller gets the id back and can go on with
    // the next frame.
    if (!message) return Skipped{*id};
    MessageReader r(fr);
    Incoming decoded = message->decode(r);
    // The decoder runs to its end even after a failed read, so decoded may be partly filled at
    // this point. It must not be used before this check.
    if (!r.ok()) {
        reason = r.reason();
        return fail(Error::io(fmt::format("malformed {} message: {}", message->name, r.error()->message())));
    }
    return decoded;
}

}  // namespace

// The separate reason is dropped here, since the returned error already names the message and the
// field. dropped_message_summary() uses the reason instead.
Result<Incoming> decode_message(std::string_view payload) {
    std::string reason;
    return decode(payload, reason);
}

// Builds the line in three steps: the message name, the identifying field if it may be shown, and
// the reason. Call it just for a payload that failed to decode; for one that decodes, reason stays
// empty and the line ends after the colon.
std::string dropped_message_summary(std::string_view payload) {
    auto id = message_id(payload);
    const IncomingMessage* message = id ? incoming_message(*id) : nullptr;
    // Three cases: a table entry gives its name, a numeric id without an entry gives "unknown",
    // and a payload without a readable id gives "unreadable".
    std::string out = fmt::format("{} message", message ? message->name : id ? "unknown" : "unreadable");
    // The identifying field, shown only when it is a plain number.
    auto fields = split_fields(payload);
    // An entry without a key label shows no identifying field. The index is compared with the
    // field count because the message may have been dropped for being too short.
    if (message && message->key_label && fields && static_cast<std::size_t>(message->key_field) < fields->size()) {
        std::string_view v = (*fields)[static_cast<std::size_t>(message->key_field)];
        // The sign is taken off for the check alone, and v is printed with it: "-12" passes as
        // "12" and is shown as "-12". A lone "-", an empty field, more than 20 digits or a value
        // such as "12x" is left out.
        std::string_view digits = v.starts_with('-') ? v.substr(1) : v;
        if (!digits.empty() && digits.size() <= 20 &&
            digits.find_first_not_of("0123456789") == std::string_view::npos) {
            out += fmt::format(" ({} {})", message->key_label, v);
        }
    }
    // The decoder's reason, read again from the payload (a dropped message is rare); the value stays out.
    std::string reason;
    (void)decode(payload, reason);
    return fmt::format("{}: {}", out, reason);
}

std::optional<int> request_id_of(std::string_view payload) {
    auto fields = split_fields(payload);
    auto id = message_id(payload);
    if (!fields || !id) return std::nullopt;
    const IncomingMessage* message = incoming_message(*id);
    // A negative request_id_field marks a message whose answer carries no request id. This is
    // tested before the cast, which would turn -1 into a huge index.
    if (!message || message->request_id_field < 0) return std::nullopt;
    auto index = static_cast<std::size_t>(message->request_id_field);
    // A message that failed to decode may end before its request id; it then cannot be tied to a
    // request.
    if (index >= fields->size()) return std::nullopt;
    auto req = parse_integer((*fields)[index]);
    if (!req || *req < INT32_MIN || *req > INT32_MAX) return std::nullopt;
    return static_cast<int>(*req);
}

}  // namespace kestrix::ibkr::tws
