"""REST endpoints of trading, market data, order history and short locates.

Every handler first applies the scenario's delay and fault for its endpoint name, then checks the session
cookies (and the CSRF header on POST, PUT and DELETE), then answers. Answers that the platform delivers on
the stream (order history, locate quotes, order and position updates, quotes) are pushed to every open
WebSocket of the session.
"""

import asyncio
import json
import re
import time

from aiohttp import web

import atmosphere
import market_stream


def _now_ms() -> int:
    return int(time.time() * 1000)


def add_routes(router, plat, apply_fault, require_session, json_response):
    def bad_request(message):
        return json_response({"error": "Bad Request", "message": message}, 400)

    async def guard(request, name):
        fault = await apply_fault(request, plat, name)
        if fault is not None:
            return None, fault
        return require_session(request, plat, True)

    async def read_json(request):
        raw = await request.read()
        try:
            return json.loads(raw.decode("utf-8")), None
        except (UnicodeDecodeError, json.JSONDecodeError) as exc:
            return None, bad_request(f"Request body is not valid JSON: {exc}")

    def later(coro):
        asyncio.get_running_loop().create_task(coro)

    def account_of(sess, given):
        """The account a request acts on: the one named in it, else the session's current one."""
        acc = given if given else sess.current
        if acc is None or str(acc) not in plat.data:
            return None
        return str(acc)

    # ------------------------------------------------------------------------------------- orders

    def estimate_price(payload):
        for key in ("limitPrice", "stopPrice"):
            if isinstance(payload.get(key), (int, float)):
                return float(payload[key])
        legs = payload.get("legs") or [{}]
        q = plat.scen["quotes"].get(str(legs[0].get("symbol", "")).upper(), {})
        return float(q.get("ask", q.get("last", q.get("markPrice", 100.0))))

    def validate_order(payload):
        if not isinstance(payload, dict):
            return "Order must be a JSON object"
        legs = payload.get("legs")
        if not isinstance(legs, list) or len(legs) != 1 or not isinstance(legs[0], dict):
            return "Order must have exactly one leg"
        if not isinstance(legs[0].get("symbol"), str) or not legs[0]["symbol"]:
            return "Leg symbol is missing"
        qty = payload.get("quantity")
        if not isinstance(qty, (int, float)) or isinstance(qty, bool) or qty == 0:
            return "Quantity must be a non-zero number"
        if payload.get("orderType") not in ("MARKET", "LIMIT", "STOP_MARKET", "STOP_LIMIT"):
            return f"Unsupported order type: {payload.get('orderType')}"
        if payload["orderType"] in ("LIMIT", "STOP_LIMIT") and not isinstance(payload.get("limitPrice"),
                                                                              (int, float)):
            return "Limit price is required"
        if payload["orderType"] in ("STOP_MARKET", "STOP_LIMIT") and not isinstance(payload.get("stopPrice"),
                                                                                   (int, float)):
            return "Stop price is required"
        side = payload.get("orderSide")
        if side not in ("BUY", "SELL"):
            return f"Unsupported order side: {side}"
        return None

    async def precheck(request):
        sess, err = await guard(request, "precheck")
        if err is not None:
            return err
        payload, err = await read_json(request)
        if err is not None:
            return err
        reply = plat.scen.get("precheck_reply")
        if reply is not None:
            return json_response(reply)
        problem = validate_order(payload)
        if problem:
            return bad_request(problem)
        acc = account_of(sess, payload.get("accountId"))
        metrics = (plat.data[acc].metrics or {}) if acc else {}
        bp = float(metrics.get("stockBuyingPower", 0.0))
        effect = -abs(float(payload["quantity"])) * estimate_price(payload)
        return json_response({"resultingBP": round(bp + effect, 2), "estimatedBPEffect": round(effect, 4),
                              "metrics": {"potentialDayTrader": False}})

    async def place_order(request):
        sess, err = await guard(request, "order")
        if err is not None:
            return err
        payload, err = await read_json(request)
        if err is not None:
            return err
        problem = validate_order(payload)
        if problem:
            return bad_request(problem)
        acc = account_of(sess, payload.get("accountId"))
        if acc is None:
            return bad_request(f"Unknown account: {payload.get('accountId')}")
        d = plat.data[acc]
        oid = plat.next_id()
        now = _now_ms()
        leg = payload["legs"][0]
        qty = abs(float(payload["quantity"]))
        order = {
            "account": acc, "orderId": oid, "orderCode": f"WEB-{oid}", "version": 1,
            "clientOrderId": payload.get("requestId"), "legCount": 1, "type": payload["orderType"],
            "instrument": leg["symbol"], "status": "WORKING", "finalStatus": False,
            "side": payload["orderSide"], "timeInForce": payload.get("timeInForce"),
            "legs": [{"instrument": leg["symbol"], "positionEffect": leg.get("positionEffect"),
                      "price": payload.get("limitPrice", payload.get("stopPrice")),
                      "legRatio": 1.0, "quantity": qty, "filledQuantity": 0.0, "remainingQuantity": qty}],
            "orderChainId": oid, "quantity": qty, "filledQuantity": 0.0, "remainingQuantity": qty,
            "createdTime": now, "modifiedTime": now,
        }
        if "limitPrice" in payload:
            order["limitPrice"] = payload["limitPrice"]
        if "stopPrice" in payload:
            order["stopPrice"] = payload["stopPrice"]
        reason = plat.scen["reject_symbols"].get(str(leg["symbol"]).upper())
        fill = None if reason is not None else fill_price(payload)
        if reason is not None:
            # The reason comes in the MESSAGE that follows, as the platform sends it.
            order.update({"status": "REJECTED", "finalStatus": True})
            d.history.append(order)
        elif fill is not None:
            order.update({"status": "COMPLETED", "finalStatus": True, "filledQuantity": qty,
                          "remainingQuantity": 0.0, "averagePrice": fill, "lastFillTime": now})
            order["legs"][0].update({"filledQuantity": qty, "remainingQuantity": 0.0, "averagePrice": fill})
            d.history.append(order)
        else:
            d.orders.append(order)
            plat.stream.started()
        acc_value = plat.account_id_value(acc)
        # The working list with this order's own latest record, as the platform reports an order change.
        msgs = [atmosphere.envelope("ORDERS", d.orders + ([] if order in d.orders else [order]), acc_value)]
        if reason is not None:
            msgs.append(atmosphere.envelope("MESSAGE", [rejection_message(order, reason)], acc_value))
        if fill is not None:
            apply_fill(d, acc, leg["symbol"], qty if payload["orderSide"] == "BUY" else -qty, fill, now)
            msgs.append(atmosphere.envelope("POSITIONS", d.positions, acc_value))
        later(plat.push(sess, msgs, 50))
        return json_response({"orderId": oid, "orderChainId": oid, "requestId": payload.get("requestId"),
                              "status": "OK"})

    def fill_price(payload):
        """The fill price of an order that trades at once: MARKET at the quote, a LIMIT that the quote
        reaches (a buy at or above the ask, a sell at or below the bid) at the quote; None otherwise."""
        sym = str(payload["legs"][0]["symbol"]).upper()
        book = plat.stream.book(sym)
        q = {"bid": book.bid, "ask": book.ask} if book is not None else plat.scen["quotes"].get(sym, {})
        buy = payload["orderSide"] == "BUY"
        touch = q.get("ask" if buy else "bid", q.get("last"))
        if payload["orderType"] == "MARKET":
            return float(touch) if touch is not None else estimate_price(payload)
        if payload["orderType"] == "LIMIT" and touch is not None:
            limit = float(payload["limitPrice"])
            if (buy and limit >= touch) or (not buy and limit <= touch):
                return float(touch)
        return None

    def apply_fill(d, acc, symbol, signed_qty, price, now):
        """Adds a fill to the account's position in the symbol (opened, grown, reduced or closed)."""
        for i, pos in enumerate(d.positions):
            if str(pos.get("symbol", "")).upper() == str(symbol).upper():
                old_qty = float(pos.get("quantity", 0.0))
                new_qty = old_qty + signed_qty
                if new_qty == 0:
                    del d.positions[i]
                    return
                # The average price paid moves as the platform's does: a fill that grows the position
                # averages in, one that reduces it keeps the average, one that flips it starts a new one.
                basis = float(pos.get("costBasis") or price)
                if old_qty == 0 or (old_qty > 0) != (new_qty > 0):
                    basis = price
                elif abs(new_qty) > abs(old_qty):
                    basis = (abs(old_qty) * basis + abs(signed_qty) * price) / abs(new_qty)
                d.positions[i] = dict(pos, quantity=new_qty, costBasis=round(basis, 6),
                                      cost=round(new_qty * basis, 6), modifiedTime=now)
                return
        code = f"{str(symbol).upper()}:{acc}"
        d.positions.append({"uid": f"pos-{code}", "accountId": acc,
                            "positionKey": {"positionCode": code}, "quantity": float(signed_qty),
                            "cost": abs(signed_qty) * price, "costBasis": price, "openCost": abs(signed_qty) * price,
                            "time": now, "modifiedTime": now, "symbol": str(symbol).upper()})

    def rejection_message(order, reason):
        return {"messageCategory": "TRADE_LOG", "messageType": "ORDER_STATUS",
                "parametersTO": {"orderStatus": "REJECTED", "rejectReason": reason,
                                 "symbol": order["instrument"], "orderKey": order["orderCode"]}}

    async def cancel_order(request):
        sess, err = await guard(request, "cancel")
        if err is not None:
            return err
        acc = account_of(sess, request.query.get("accountId"))
        chain = request.query.get("orderChainId", "")
        if acc is None:
            return bad_request(f"Unknown account: {request.query.get('accountId', '')}")
        d = plat.data[acc]
        for i, order in enumerate(d.orders):
            if str(order.get("orderChainId")) == chain or str(order.get("orderId")) == chain:
                del d.orders[i]
                order = dict(order, status="CANCELED", finalStatus=True, modifiedTime=_now_ms())
                d.history.append(order)
                later(plat.push(sess, [atmosphere.envelope("ORDERS", d.orders + [order],
                                                           plat.account_id_value(acc))], 50))
                return json_response({"orderChainId": chain, "status": "OK"})
        return json_response({"error": "Not Found", "message": f"Order chain {chain} not found"}, 404)

    async def close_position(request):
        sess, err = await guard(request, "close_position")
        if err is not None:
            return err
        payload, err = await read_json(request)
        if err is not None:
            return err
        key = payload.get("positionKey") if isinstance(payload, dict) else None
        if not isinstance(key, dict) or not isinstance(payload.get("requestId"), str):
            return bad_request("Expected positionKey and requestId")
        acc = account_of(sess, key.get("accountId"))
        if acc is None:
            return bad_request(f"Unknown account: {key.get('accountId')}")
        d = plat.data[acc]
        code = key.get("positionCode")
        for i, pos in enumerate(d.positions):
            pkey = pos.get("positionKey") or {}
            if code is not None and str(pkey.get("positionCode")) == str(code):
                del d.positions[i]
                later(plat.push(sess, [atmosphere.envelope("POSITIONS", d.positions,
                                                           plat.account_id_value(acc))], 50))
                return json_response({"requestId": payload["requestId"], "status": "OK"})
        return json_response({"error": "Not Found", "message": f"Position {code} not found"}, 404)

    # -------------------------------------------------------------------------- symbols and data

    def suggestion(ins):
        out = {"id": ins.get("id"), "name": ins.get("symbol"), "description": ins.get("description"),
               "type": ins.get("type"), "exchange": ins.get("exchange")}
        if "priceIncrement" in ins:
            out["tickSize"] = ins["priceIncrement"]
        return {k: v for k, v in out.items() if v is not None}

    async def suggest(request):
        sess, err = await guard(request, "suggest")
        if err is not None:
            return err
        text = request.query.get("text", "")
        fixed = plat.scen["suggestions"].get(text.upper())
        if fixed is not None:
            return json_response(fixed if isinstance(fixed, dict) else {"root": {"suggests": fixed}})
        wanted = set(request.query.getall("instrumentTypes", []))
        found = []
        if text:
            up = text.upper()
            for sym, ins in plat.scen.instruments.items():
                if wanted and ins.get("type") not in wanted:
                    continue
                words = re.split(r"[^A-Z0-9]+", str(ins.get("description", "")).upper())
                if sym.startswith(up) or any(w.startswith(up) for w in words if w):
                    found.append((0 if sym == up else 1 if sym.startswith(up) else 2, sym, ins))
        found.sort(key=lambda t: (t[0], t[1]))
        return json_response({"root": {"suggests": [suggestion(ins) for _, _, ins in found[:20]]}})

    async def instrument_info(request):
        sess, err = await guard(request, "instrument")
        if err is not None:
            return err
        sym = request.query.get("symbol", "")
        ins = plat.scen.instruments.get(sym.upper())
        if ins is None:
            return json_response({"error": "Not Found", "message": f"Instrument {sym} not found"}, 404)
        return json_response({k: v for k, v in ins.items() if k != "exchange"})

    def symbols_of(doc, key):
        vals = doc.get(key) if isinstance(doc, dict) else None
        return [v for v in vals if isinstance(v, (str, dict))] if isinstance(vals, list) else None

    async def subscribe_instruments(request):
        sess, err = await guard(request, "subscribe_instruments")
        if err is not None:
            return err
        doc, err = await read_json(request)
        if err is not None:
            return err
        syms = symbols_of(doc, "instruments")
        if syms is None:
            return bad_request("Expected instruments")
        ins = plat.instruments_for([s for s in syms if isinstance(s, str)])
        if ins:
            later(plat.push(sess, [atmosphere.envelope("INSTRUMENTS", ins, None)], 50))
        return web.Response(status=200, text="")

    async def marketdata(request):
        sess, err = await guard(request, "marketdata")
        if err is not None:
            return err
        doc, err = await read_json(request)
        if err is not None:
            return err
        add = symbols_of(doc, "symbolsToAdd")
        remove = symbols_of(doc, "symbolsToRemove")
        if add is None or remove is None:
            return bad_request("Expected symbolsToAdd and symbolsToRemove")
        if plat.stream.enabled:
            subs = plat.stream.subs(sess)
            subs.quotes.difference_update(str(s).upper() for s in remove if isinstance(s, str))
            subs.quotes.update(str(s).upper() for s in add if isinstance(s, str) and plat.stream.book(s.upper()))
            plat.stream.started()
        quotes = [plat.quote_record(s) for s in add if isinstance(s, str)]
        quotes = [dict(q, date=_now_ms()) for q in quotes if q is not None]
        msgs = [atmosphere.envelope("QUOTE", quotes, None)] if quotes else []
        summaries = [r for r in (plat.summary_record(s) for s in add if isinstance(s, str)) if r is not None]
        if summaries:
            msgs.append(atmosphere.envelope("SUMMARY", summaries, None))
        if msgs and plat.stream.enabled:
            plat.stream.queue(sess, msgs)
        elif msgs:
            later(plat.push(sess, msgs, 50))
        return web.Response(status=200, text="")

    async def marketdepth(request):
        sess, err = await guard(request, "marketdepth")
        if err is not None:
            return err
        doc, err = await read_json(request)
        if err is not None:
            return err
        add = symbols_of(doc, "symbolsToAdd")
        remove = symbols_of(doc, "symbolsToRemove")
        if add is None or remove is None:
            return bad_request("Expected symbolsToAdd and symbolsToRemove")
        if plat.stream.enabled:
            update_depth(plat.stream.subs(sess), add, remove)
            plat.stream.started()
        books = []
        for entry in add:
            if not isinstance(entry, dict) or not isinstance(entry.get("symbol"), str):
                continue
            book = plat.stream.book(entry["symbol"].upper())
            if book is not None:
                books.append(market_stream.ladder_record(book, entry.get("modelFilter", "ORDER")))
                continue
            q = plat.scen["quotes"].get(entry["symbol"].upper())
            if q is None or "bid" not in q or "ask" not in q:
                continue
            tick = 0.01
            bids = [{"price": round(q["bid"] - i * tick, 4), "size": 100 * (i + 1),
                     "marketMakerTOs": [{"exchangeCode": "NSDQ", "size": 100 * (i + 1)}]} for i in range(5)]
            asks = [{"price": round(q["ask"] + i * tick, 4), "size": 100 * (i + 1),
                     "marketMakerTOs": [{"exchangeCode": "ARCA", "size": 100 * (i + 1)}]} for i in range(5)]
            books.append({"orderBookSymbol": {"symbol": entry["symbol"].upper(),
                                              "modelFilter": entry.get("modelFilter", "ORDER")},
                          "bids": bids, "asks": asks})
        if books and plat.stream.enabled:
            plat.stream.queue(sess, [atmosphere.envelope("LADDER", books, None)])
        elif books:
            later(plat.push(sess, [atmosphere.envelope("LADDER", books, None)], 50))
        return web.Response(status=200, text="")

    async def timeandsale(request):
        sess, err = await guard(request, "timeandsale")
        if err is not None:
            return err
        doc, err = await read_json(request)
        if err is not None:
            return err
        add = symbols_of(doc, "symbolsToAdd")
        remove = symbols_of(doc, "symbolsToRemove")
        if add is None or remove is None:
            return bad_request("Expected symbolsToAdd and symbolsToRemove")
        if plat.stream.enabled:
            # With the market moving, the prints come as they happen.
            subs = plat.stream.subs(sess)
            subs.trades.difference_update(str(s).upper() for s in remove if isinstance(s, str))
            subs.trades.update(str(s).upper() for s in add if isinstance(s, str) and plat.stream.book(s.upper()))
            plat.stream.started()
            return web.Response(status=200, text="")
        recs = []
        for sym in add:
            q = plat.scen["quotes"].get(str(sym).upper()) if isinstance(sym, str) else None
            if q is None:
                continue
            price = q.get("last", q.get("markPrice", q.get("bid")))
            recs.append({"symbol": sym.upper(), "list": [
                {"time": _now_ms(), "exchangeCode": "NSDQ", "price": price, "size": 100, "type": "TRADE"}]})
        if recs:
            later(plat.push(sess, [atmosphere.envelope("TIME_AND_SALE", recs, None)], 50))
        return web.Response(status=200, text="")

    def update_depth(subs, add, remove):
        """Depth entries {"modelFilter", "symbol"}: a removal drops that filter, the symbol goes with its last."""
        for entry in remove:
            if isinstance(entry, dict) and isinstance(entry.get("symbol"), str):
                sym = entry["symbol"].upper()
                filters = [f for f in subs.depth.get(sym, []) if f != entry.get("modelFilter", "ORDER")]
                if filters:
                    subs.depth[sym] = filters
                else:
                    subs.depth.pop(sym, None)
        for entry in add:
            if isinstance(entry, dict) and isinstance(entry.get("symbol"), str):
                sym = entry["symbol"].upper()
                if plat.stream.book(sym) is None:
                    continue
                filters = subs.depth.setdefault(sym, [])
                if entry.get("modelFilter", "ORDER") not in filters:
                    filters.append(entry.get("modelFilter", "ORDER"))

    def fill_resting(book, ch):
        """A working LIMIT order fills when the moving market reaches it (a buy once the ask is at or below
        the limit, a sell once the bid is at or above it) at that touch; the order and position changes go
        to every stream of the account."""
        if not ch.quote:
            return
        now = None
        for acc, d in plat.data.items():
            done = []
            for order in d.orders:
                if str(order.get("instrument", "")).upper() != book.symbol or order.get("type") != "LIMIT":
                    continue
                limit = order.get("limitPrice")
                if not isinstance(limit, (int, float)):
                    continue
                buy = order.get("side") == "BUY"
                if (buy and book.ask <= limit) or (not buy and book.bid >= limit):
                    done.append((order, book.ask if buy else book.bid))
            if not done:
                continue
            now = now or _now_ms()
            acc_value = plat.account_id_value(acc)
            changed = []
            for order, price in done:
                d.orders.remove(order)
                qty = order["quantity"]
                order = dict(order, status="COMPLETED", finalStatus=True, filledQuantity=qty, remainingQuantity=0.0,
                             averagePrice=price, lastFillTime=now, modifiedTime=now)
                order["legs"] = [dict(order["legs"][0], filledQuantity=qty, remainingQuantity=0.0,
                                      averagePrice=price)] if order.get("legs") else order.get("legs")
                d.history.append(order)
                changed.append(order)
                apply_fill(d, acc, book.symbol, qty if order.get("side") == "BUY" else -qty, price, now)
            msgs = [atmosphere.envelope("ORDERS", d.orders + changed, acc_value),
                    atmosphere.envelope("POSITIONS", d.positions, acc_value)]
            for sess in list(plat.sessions.values()):
                if sess.conns and str(sess.current) == str(acc):
                    plat.stream.queue(sess, msgs)  # after the quote that reached the order

    plat.stream.fill_hooks.append(fill_resting)

    # ------------------------------------------------------------------------------ order history

    def order_time(order):
        for key in ("createdTime", "lastFillTime", "modifiedTime"):
            if isinstance(order.get(key), int):
                return order[key]
        return None

    async def history(request):
        sess, err = await guard(request, "history")
        if err is not None:
            return err
        try:
            start = int(request.query["from"])
            end = int(request.query["to"])
        except (KeyError, ValueError):
            return bad_request("Parameters from and to must be epoch milliseconds")
        acc = account_of(sess, None)
        if acc is None:
            return json_response({"error": "Bad Request", "message": "No account selected"}, 400)
        d = plat.data[acc]
        orders = [o for o in d.history + d.orders
                  if order_time(o) is not None and start <= order_time(o) <= end]
        orders.sort(key=order_time)
        size = max(1, int(plat.scen["history_chunk_size"]))
        aid = plat.account_id_value(acc)
        msgs = [atmosphere.envelope("ORDERS", orders[i:i + size], aid) for i in range(0, len(orders), size)]
        if not msgs:
            msgs = [atmosphere.envelope("ORDERS", [], aid)]
        later(plat.push(sess, msgs, int(plat.scen["history_delay_ms"]), bool(plat.scen["history_close_after"])))
        return web.Response(status=200, text="")

    # ------------------------------------------------------------------------------ short locates

    def locate_message(acc, rec, msg_type):
        """A locate as SHORT_LOCATE_ORDER (the platform's order record) or one of the update forms."""
        aid = plat.account_id_value(acc)
        if msg_type == "SHORT_LOCATE_ORDER":
            return atmosphere.envelope(msg_type, [rec], aid)
        status = {"PRICE_INQUIRED": "PENDING", "LOCATE_OFFER_RECEIVED": "QUOTED",
                  "LOCATE_OFFER_ACCEPTED": "ACCEPTED", "LOCATE_FILLED": "FILLED", "REJECTED": "REJECTED",
                  "EXPIRED": "EXPIRED", "DECLINED": "DECLINED"}.get(rec.get("state"), "PENDING")
        body = {"id": str(rec["orderId"]), "symbol": rec.get("symbol"), "requestedQuantity":
                rec.get("requestedQuantity"), "destination": rec.get("provider"), "status": status,
                "createdTime": rec.get("createdTime")}
        if rec.get("offerQuantity", 0) > 0 and status != "REJECTED":
            body.update({"availableQuantity": rec["offerQuantity"], "ratePerShare": rec["offerPrice"],
                         "totalCost": rec["totalPrice"], "expirationTime": rec["expiresIn"]})
        if rec.get("rejectReason"):
            body["message"] = rec["rejectReason"]
        return atmosphere.envelope(msg_type, body, aid)

    def find_locate(acc, locate_id):
        accounts = [acc] if acc else list(plat.data)
        for a in accounts:
            for rec in plat.data[a].locates:
                if str(rec.get("orderId")) == locate_id:
                    return a, rec
        return None, None

    async def locate_issue(request):
        sess, err = await guard(request, "locate_issue")
        if err is not None:
            return err
        q = request.query
        acc = account_of(sess, q.get("accountId"))
        symbol = q.get("symbol", "").upper()
        if acc is None:
            return json_response({"status": "ERROR", "message": f"Unknown account: {q.get('accountId', '')}"}, 400)
        if not symbol:
            return json_response({"status": "ERROR", "message": "Symbol is required"}, 400)
        try:
            qty = int(q.get("quantity", ""))
        except ValueError:
            return json_response({"status": "ERROR", "message": "Quantity must be an integer"}, 400)
        if qty <= 0:
            return json_response({"status": "ERROR", "message": "Quantity must be positive"}, 400)
        rule = plat.scen.locate_rule(symbol)
        mode = rule.get("mode", "quote")
        reason = rule.get("reason", f"No shares of {symbol} available to borrow")
        if mode == "reject":
            return json_response({"status": "FAILED", "message": reason})
        if mode == "error":
            key = rule.get("error_key", "message")
            return json_response({key: reason}, int(rule.get("http_status", 400)))
        d = plat.data[acc]
        dests = d.destinations if d.destinations is not None else plat.scen["destinations"]
        now = _now_ms()
        lid = plat.next_id()
        rec = {"orderId": lid, "accountId": acc, "accountCode": plat.scen.accounts[acc].get("accountCode", acc),
               "createdTime": now, "state": "PRICE_INQUIRED", "symbol": symbol, "requestedQuantity": qty,
               "offerQuantity": 0, "filledQuantity": 0, "offerPrice": 0.0, "fillPrice": 0.0,
               "totalPrice": 0.0, "provider": rule.get("provider", dests[0] if dests else ""), "expiresIn": 0}
        if mode == "quote":
            avail = int(rule.get("available", qty))
            rate = float(rule.get("rate", 0.01))
            rec.update({"state": "LOCATE_OFFER_RECEIVED", "offerQuantity": avail, "offerPrice": rate,
                        "totalPrice": round(rate * avail, 4),
                        "expiresIn": now + int(rule.get("ttl_s", 300)) * 1000})
        elif mode == "reject_ws":
            rec.update({"state": "REJECTED", "rejectReason": reason})
        d.locates.append(rec)
        if mode != "silent":
            msg_type = rule.get("message_type", "SHORT_LOCATE_ORDER")
            later(plat.push(sess, [locate_message(acc, rec, msg_type)], int(rule.get("delay_ms", 150))))
        return json_response({"status": "SUBMITTED", "shortLocateOrderId": lid,
                              "message": "Short locate request submitted"})

    async def locate_answer(request, name, id_param, accept):
        sess, err = await guard(request, name)
        if err is not None:
            return err
        q = request.query
        locate_id = q.get(id_param, "")
        acc_given = q.get("accountId", "")
        if acc_given and acc_given not in plat.data:
            return json_response({"status": "ERROR", "message": f"Unknown account: {acc_given}"}, 400)
        acc, rec = find_locate(acc_given or None, locate_id)
        if rec is None:
            return json_response({"error": "Not Found", "message": f"Short locate order {locate_id} not found"}, 404)
        if rec.get("state") != "LOCATE_OFFER_RECEIVED":
            return json_response({"status": "ERROR",
                                  "message": f"Short locate order {locate_id} has no open offer"}, 409)
        rule = plat.scen.locate_rule(rec.get("symbol", ""))
        if accept:
            rec.update({"state": "LOCATE_OFFER_ACCEPTED", "filledQuantity": rec["offerQuantity"],
                        "fillPrice": rec["offerPrice"]})
            msg = locate_message(acc, rec, rule.get("message_type", "SHORT_LOCATE_ORDER"))
            answer = {"status": "ACCEPTED", "message": f"Short locate order {locate_id} accepted"}
        else:
            # The order record has no declined state the client knows, so a decline is announced as an update.
            rec.update({"state": "DECLINED"})
            msg = locate_message(acc, rec, "SHORT_LOCATE_UPDATE")
            answer = {"status": "DECLINED", "message": f"Short locate order {locate_id} declined"}
        later(plat.push(sess, [msg], 100))
        return json_response(answer)

    async def locate_accept(request):
        return await locate_answer(request, "locate_accept", "shortLocateOrderId", True)

    async def locate_decline(request):
        return await locate_answer(request, "locate_decline", "locateId", False)

    router.add_post("/api/prospectiveMetrics/orders/single", precheck)
    router.add_post("/api/orders/single", place_order)
    router.add_delete("/api/orders/cancel", cancel_order)
    router.add_post("/api/positions/close", close_position)
    router.add_get("/api/suggest/multiasset", suggest)
    router.add_get("/api/instruments/info", instrument_info)
    router.add_put("/api/instruments/subscribeInstrumentSymbols", subscribe_instruments)
    router.add_put("/api/marketdata", marketdata)
    router.add_put("/api/marketdepth", marketdepth)
    router.add_put("/api/timeandsale", timeandsale)
    router.add_post("/api/orders/historyToOrders", history)
    router.add_post("/api/shortlocate/issue", locate_issue)
    router.add_post("/api/shortlocate/accept", locate_accept)
    router.add_post("/api/shortlocate/decline", locate_decline)
