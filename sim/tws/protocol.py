"""Server side of the TWS API socket protocol at server version 178: framing, fields and message layouts.

An implementation independent of the C++ client: it is written from the protocol description, from the
server's point of view, and shares no code with the client.
"""

import struct

MAX_PAYLOAD = 0xFFFFFF
DBL_MAX_TEXT = "1.7976931348623157E308"
INT_MAX_TEXT = "2147483647"

# Outgoing (client -> server) message ids and their names.
CLIENT_MESSAGES = {
    1: "reqMktData",
    2: "cancelMktData",
    3: "placeOrder",
    4: "cancelOrder",
    8: "reqIds",
    10: "reqMktDepth",
    11: "cancelMktDepth",
    9: "reqContractDetails",
    16: "reqAllOpenOrders",
    17: "reqManagedAccts",
    59: "reqMarketDataType",
    61: "reqPositions",
    62: "reqAccountSummary",
    63: "cancelAccountSummary",
    64: "cancelPositions",
    71: "startApi",
    81: "reqMatchingSymbols",
    92: "reqPnL",
    93: "cancelPnL",
    97: "reqTickByTickData",
    98: "cancelTickByTickData",
}

# Field names of every client message at version 178, in wire order (message id first).
CLIENT_LAYOUTS = {
    "startApi": ["msgId", "version", "clientId", "optionalCapabilities"],
    "reqIds": ["msgId", "version", "numIds"],
    "reqManagedAccts": ["msgId", "version"],
    "reqAccountSummary": ["msgId", "version", "reqId", "group", "tags"],
    "cancelAccountSummary": ["msgId", "version", "reqId"],
    "reqPositions": ["msgId", "version"],
    "cancelPositions": ["msgId", "version"],
    "reqAllOpenOrders": ["msgId", "version"],
    "reqPnL": ["msgId", "reqId", "account", "modelCode"],
    "cancelPnL": ["msgId", "reqId"],
    "cancelOrder": ["msgId", "version", "orderId", "manualOrderCancelTime"],
    "reqMarketDataType": ["msgId", "version", "marketDataType"],
    # A plain contract: no combo legs, no delta-neutral contract.
    "reqMktData": [
        "msgId", "version", "reqId", "conId", "symbol", "secType", "lastTradeDateOrContractMonth", "strike",
        "right", "multiplier", "exchange", "primaryExchange", "currency", "localSymbol", "tradingClass",
        "deltaNeutralContractPresent", "genericTickList", "snapshot", "regulatorySnapshot", "mktDataOptions",
    ],
    "cancelMktData": ["msgId", "version", "reqId"],
    "reqMktDepth": [
        "msgId", "version", "reqId", "conId", "symbol", "secType", "lastTradeDateOrContractMonth", "strike",
        "right", "multiplier", "exchange", "primaryExchange", "currency", "localSymbol", "tradingClass",
        "numRows", "isSmartDepth", "mktDepthOptions",
    ],
    "cancelMktDepth": ["msgId", "version", "reqId", "isSmartDepth"],
    "reqTickByTickData": [
        "msgId", "reqId", "conId", "symbol", "secType", "lastTradeDateOrContractMonth", "strike", "right",
        "multiplier", "exchange", "primaryExchange", "currency", "localSymbol", "tradingClass", "tickType",
        "numberOfTicks", "ignoreSize",
    ],
    "cancelTickByTickData": ["msgId", "reqId"],
    "reqMatchingSymbols": ["msgId", "reqId", "pattern"],
    "reqContractDetails": [
        "msgId", "version", "reqId", "conId", "symbol", "secType", "lastTradeDateOrContractMonth", "strike",
        "right", "multiplier", "exchange", "primaryExchange", "currency", "localSymbol", "tradingClass",
        "includeExpired", "secIdType", "secId", "issuerId",
    ],
    # A plain order: no combo legs, delta-neutral, scale, hedge, algo, conditions or pegged types.
    "placeOrder": [
        "msgId", "orderId", "conId", "symbol", "secType", "lastTradeDateOrContractMonth", "strike", "right",
        "multiplier", "exchange", "primaryExchange", "currency", "localSymbol", "tradingClass", "secIdType",
        "secId", "action", "totalQuantity", "orderType", "lmtPrice", "auxPrice", "tif", "ocaGroup", "account",
        "openClose", "origin", "orderRef", "transmit", "parentId", "blockOrder", "sweepToFill", "displaySize",
        "triggerMethod", "outsideRth", "hidden", "sharesAllocation", "discretionaryAmt", "goodAfterTime",
        "goodTillDate", "faGroup", "faMethod", "faPercentage", "modelCode", "shortSaleSlot",
        "designatedLocation", "exemptCode", "ocaType", "rule80A", "settlingFirm", "allOrNone", "minQty",
        "percentOffset", "eTradeOnly", "firmQuoteOnly", "nbboPriceCap", "auctionStrategy", "startingPrice",
        "stockRefPrice", "delta", "stockRangeLower", "stockRangeUpper", "overridePercentageConstraints",
        "volatility", "volatilityType", "deltaNeutralOrderType", "deltaNeutralAuxPrice", "continuousUpdate",
        "referencePriceType", "trailStopPrice", "trailingPercent", "scaleInitLevelSize", "scaleSubsLevelSize",
        "scalePriceIncrement", "scaleTable", "activeStartTime", "activeStopTime", "hedgeType",
        "optOutSmartRouting", "clearingAccount", "clearingIntent", "notHeld", "deltaNeutralContractPresent",
        "algoStrategy", "algoId", "whatIf", "orderMiscOptions", "solicited", "randomizeSize", "randomizePrice",
        "conditionsCount", "adjustedOrderType", "triggerPrice", "lmtPriceOffset", "adjustedStopPrice",
        "adjustedStopLimitPrice", "adjustedTrailingAmount", "adjustableTrailingUnit", "extOperator",
        "softDollarTierName", "softDollarTierValue", "cashQty", "mifid2DecisionMaker", "mifid2DecisionAlgo",
        "mifid2ExecutionTrader", "mifid2ExecutionAlgo", "dontUseAutoPriceForHedge", "isOmsContainer",
        "discretionaryUpToLimitPrice", "usePriceMgmtAlgo", "duration", "postToAts", "autoCancelParent",
        "advancedErrorOverride", "manualOrderTime",
    ],
}

# Fields of a plain order and the values they may hold (anything else would add conditional groups or make
# the order something else). An empty number or flag reads as 0 / false.
PLAIN_ORDER_FIXED = {
    "deltaNeutralOrderType": {""},
    "scalePriceIncrement": {"", "0", "0.0", INT_MAX_TEXT, DBL_MAX_TEXT},
    "hedgeType": {""},
    "deltaNeutralContractPresent": {"", "0"},
    "algoStrategy": {""},
    "conditionsCount": {"", "0"},
    "transmit": {"1"},
    "eTradeOnly": {"", "0"},
    "firmQuoteOnly": {"", "0"},
}


def frame(payload: bytes) -> bytes:
    return struct.pack(">I", len(payload)) + payload


def text(value) -> str:
    """Wire text of a scenario value: None is an empty field, bools are 0/1, floats keep their Python repr."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return "1" if value else "0"
    return str(value)


def encode_fields(fields) -> bytes:
    """Each field's text in UTF-8, each ended by NUL. Joined as text and encoded once: openOrder messages have
    well over a hundred fields."""
    if not fields:
        return b""
    return ("\0".join([f if type(f) is str else text(f) for f in fields]) + "\0").encode("utf-8")


def split_payload(payload: bytes):
    """The fields of a payload, or None when it does not end with NUL."""
    if not payload or payload[-1] != 0:
        return None
    return [f.decode("latin-1") for f in payload[:-1].split(b"\0")]


def escape_unicode(s: str) -> str:
    """Non-ASCII characters as \\uXXXX (UTF-16 units), as TWS sends error texts and long names."""
    out = []
    for ch in s:
        code = ord(ch)
        if code < 0x80:
            out.append(ch)
        elif code < 0x10000:
            out.append("\\u%04x" % code)
        else:
            code -= 0x10000
            out.append("\\u%04x\\u%04x" % (0xD800 + (code >> 10), 0xDC00 + (code & 0x3FF)))
    return "".join(out)


def num(value) -> str:
    """A double as TWS writes it: None (no value) as DBL_MAX."""
    if value is None:
        return DBL_MAX_TEXT
    return text(value)


# ---- Server messages ----

def error_message(req_id, code, message, advanced_json=""):
    return [4, 2, req_id, code, escape_unicode(message), escape_unicode(advanced_json)]


def next_valid_id(order_id):
    return [9, 1, order_id]


def managed_accounts(accounts):
    return [15, 1, ",".join(accounts)]


def account_summary(req_id, row):
    return [63, 1, req_id, row["account"], row["tag"], row["value"], row.get("currency", "")]


def account_summary_end(req_id):
    return [64, 1, req_id]


def position(row):
    return [
        61, 3, row["account"], row["conId"], row["symbol"], row.get("secType", "STK"),
        row.get("lastTradeDateOrContractMonth", ""), row.get("strike", "0.0"), row.get("right", ""),
        row.get("multiplier", ""), row.get("exchange", "NASDAQ"), row.get("currency", "USD"),
        row.get("localSymbol", row["symbol"]), row.get("tradingClass", "NMS"), row["position"],
        row.get("avgCost", 0),
    ]


def position_end():
    return [62, 1]


def open_order_end():
    return [53, 1]


def open_order(o):
    """openOrder (id 5) for a stock order as TWS sends it: 135 fields plus the optional groups."""
    f = [
        5, o["orderId"], o.get("conId", 0), o["symbol"], o.get("secType", "STK"), "", o.get("strike", "0.0"),
        o.get("right", "?"), "", o.get("exchange", "SMART"), o.get("currency", "USD"),
        o.get("localSymbol", o["symbol"]), o.get("tradingClass", "NMS"),
        o["action"], o["totalQuantity"], o["orderType"], o.get("lmtPrice", "0.0"), o.get("auxPrice", "0.0"),
        o.get("tif", "DAY"), "", o["account"], "", 0, o.get("orderRef", ""), o.get("clientId", 0),
        o.get("permId", 0), o.get("outsideRth", 0), 0, "0.0", "",
        o.get("sharesAllocation", ""), "", "", "", "", "", "", "", "", 0, "", -1, 0,
        "", "", "", "", "", 0, 0, 0, 0, "", 3, 0, 0, "", o.get("parentId", 0), 0, "", 0,
    ]
    dn_type = o.get("deltaNeutralOrderType", "None")
    f += [dn_type, ""]
    if dn_type != "":
        f += [0, "", "", "", "", 0, 0, ""]
    f += [0, 0, o.get("trailStopPrice", ""), "", "", "", ""]
    legs = o.get("comboLegs", [])
    f += [len(legs)]
    for leg in legs:
        f += leg  # 8 fields each
    f += [0, 0]  # orderComboLegsCount, smartComboRoutingParamsCount
    f += ["", "", ""]  # scale init/subs level size, price increment
    f += ["", 0, "", o.get("clearingIntent", "IB"), 0, 0]  # hedgeType .. deltaNeutralContractPresent
    algo = o.get("algoStrategy", "")
    f += [algo]
    if algo:
        params = o.get("algoParams", [])
        f += [len(params)]
        for tag, value in params:
            f += [tag, value]
    f += [0, 1 if o.get("whatIf") else 0, o.get("status", "Submitted")]
    # The what-if figures: margins before, change, after (initial, maintenance, equity with loan), then the
    # commission, its bounds and currency; unset unless the order says.
    margins = o.get("margins", [None] * 9)
    f += [num(m) for m in margins]
    f += [o.get("commission", ""), o.get("minCommission", ""), o.get("maxCommission", ""),
          o.get("commissionCurrency", ""), o.get("warningText", ""), 0, 0]
    conditions = o.get("conditions", [])
    f += [len(conditions)]
    for c in conditions:
        f += c
    if conditions:
        f += [0, 0]
    f += [
        "None", DBL_MAX_TEXT, DBL_MAX_TEXT, DBL_MAX_TEXT, DBL_MAX_TEXT, DBL_MAX_TEXT, DBL_MAX_TEXT, 0, "", "", "",
        DBL_MAX_TEXT, 0, 0, 0, 0, INT_MAX_TEXT, INT_MAX_TEXT, 0, INT_MAX_TEXT, INT_MAX_TEXT, DBL_MAX_TEXT,
        DBL_MAX_TEXT, DBL_MAX_TEXT,
    ]
    return f


def order_status(o):
    return [
        3, o["orderId"], o.get("status", "Submitted"), o.get("filled", "0"), o.get("remaining", o["totalQuantity"]),
        o.get("avgFillPrice", "0"), o.get("permId", 0), o.get("parentId", 0), o.get("lastFillPrice", "0"),
        o.get("clientId", 0), o.get("whyHeld", ""), o.get("mktCapPrice", "0"),
    ]


def exec_details(o, exec_id, shares, price, time_text):
    return [
        11, -1, o["orderId"], o.get("conId", 0), o["symbol"], o.get("secType", "STK"), "", "0.0", "", "",
        o.get("exchange", "SMART"), o.get("currency", "USD"), o.get("localSymbol", o["symbol"]),
        o.get("tradingClass", "NMS"), exec_id, time_text, o["account"], "ISLAND",
        "BOT" if o["action"] == "BUY" else "SLD", shares, price, o.get("permId", 0), o.get("clientId", 0), 0,
        shares, price, "", "", "", "", 1, 0,
    ]


def commission_report(exec_id, commission, currency="USD"):
    return [59, 1, exec_id, commission, currency, DBL_MAX_TEXT, DBL_MAX_TEXT, 0]


def pnl(req_id, daily, unrealized, realized):
    return [94, req_id, num(daily), num(unrealized), num(realized)]


def symbol_samples(req_id, matches):
    f = [79, req_id, len(matches)]
    for m in matches:
        derivatives = m.get("derivativeSecTypes", [])
        f += [m["conId"], m["symbol"], m.get("secType", "STK"), m.get("primaryExchange", ""),
              m.get("currency", "USD"), len(derivatives)]
        f += derivatives
        f += [m.get("description", ""), m.get("issuerId", "")]
    return f


def contract_data(req_id, d):
    sec_ids = d.get("secIdList", [])
    f = [
        10, req_id, d["symbol"], d.get("secType", "STK"), "", d.get("strike", "0.0"), "",
        d.get("exchange", "SMART"), d.get("currency", "USD"), d.get("localSymbol", d["symbol"]),
        d.get("marketName", "NMS"), d.get("tradingClass", "NMS"), d["conId"], d.get("minTick", "0.01"),
        d.get("multiplier", ""), d.get("orderTypes", "ACTIVETIM,AD,ALERT,LMT,MKT,STP"),
        d.get("validExchanges", "SMART,NASDAQ,ISLAND"), 1, 0, escape_unicode(d.get("longName", "")),
        d.get("primaryExchange", "NASDAQ"), "", d.get("industry", ""), d.get("category", ""),
        d.get("subcategory", ""), d.get("timeZoneId", "US/Eastern"), d.get("tradingHours", ""),
        d.get("liquidHours", ""), "", "", len(sec_ids),
    ]
    for tag, value in sec_ids:
        f += [tag, value]
    f += [1, "", "", d.get("marketRuleIds", "26"), "", d.get("stockType", "COMMON"), "0.0001", "0.0001", "100"]
    return f


def contract_data_end(req_id):
    return [52, 1, req_id]


# ---- Market data ----

def market_data_type(req_id, data_type):
    return [58, 1, req_id, data_type]


def tick_price(req_id, tick_type, price, size, attr_mask=0):
    return [1, 6, req_id, tick_type, price, size, attr_mask]


def tick_size(req_id, tick_type, size):
    return [2, 6, req_id, tick_type, size]


def tick_string(req_id, tick_type, value):
    return [46, 6, req_id, tick_type, value]


def tick_req_params(req_id):
    return [81, req_id, "0.01", "9c0001", 3]


def tick_snapshot_end(req_id):
    return [57, 1, req_id]


def update_mkt_depth(req_id, position, operation, side, price, size):
    return [12, 1, req_id, position, operation, side, price, size]


def update_mkt_depth_l2(req_id, position, maker, operation, side, price, size, smart):
    return [13, 1, req_id, position, maker, operation, side, price, size, 1 if smart else 0]


# tickByTick (id 99): tick types by the name a request gives.
TICK_BY_TICK_TYPES = {"Last": 1, "AllLast": 2, "BidAsk": 3, "MidPoint": 4}


def tick_by_tick_trade(req_id, kind, when, price, size, exchange, conditions=""):
    return [99, req_id, kind, when, price, size, 0, exchange, conditions]


def tick_by_tick_bid_ask(req_id, when, bid, ask, bid_size, ask_size):
    return [99, req_id, 3, when, bid, ask, bid_size, ask_size, 0]


def tick_by_tick_midpoint(req_id, when, mid):
    return [99, req_id, 4, when, mid]
