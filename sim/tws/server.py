#!/usr/bin/python3
"""Simulated TWS / IB Gateway on loopback, driven by a JSON scenario.

    /usr/bin/python3 sim/tws/server.py --scenario sim/tws/demo.json [--port 0] [--record requests.jsonl]

Prints "PORT <n>" on standard output once listening. Speaks the TWS API socket protocol for server version
178 (or the version the scenario negotiates) and records every client message it decodes. See README.md for
the scenario format.
"""

import argparse
import asyncio
import collections
import json
import os
import signal
import struct
import sys
import threading
import time

import protocol as P
from market_feed import parse_market_option, Feed, QuoteSub, DepthSub, TickByTickSub, LIVE_TICKS, DELAYED_TICKS

DOCUMENTED_TAGS = {
    "AccountType", "NetLiquidation", "TotalCashValue", "SettledCash", "AccruedCash", "BuyingPower",
    "EquityWithLoanValue", "PreviousEquityWithLoanValue", "GrossPositionValue", "RegTEquity", "RegTMargin",
    "SMA", "InitMarginReq", "MaintMarginReq", "AvailableFunds", "ExcessLiquidity", "Cushion",
    "FullInitMarginReq", "FullMaintMarginReq", "FullAvailableFunds", "FullExcessLiquidity",
    "LookAheadNextChange", "LookAheadInitMarginReq", "LookAheadMaintMarginReq", "LookAheadAvailableFunds",
    "LookAheadExcessLiquidity", "HighestSeverity", "DayTradesRemaining", "Leverage",
}

FINAL_STATUSES = {"Filled", "Cancelled", "ApiCancelled", "Inactive"}

# Bytes queued for a connection above which they are written at once and the writer drained (a client that
# does not read holds the simulator up instead of growing its buffer).
WRITE_AT = 1 << 16


async def pause_ms(ms):
    """A scenario's pause; none at all for 0, which would otherwise cost a turn of the event loop on every
    request."""
    if ms:
        await asyncio.sleep(ms / 1000)


class Recorder:
    def __init__(self, path):
        self.file = open(path, "a", encoding="utf-8") if path else None

    def write(self, entry):
        if self.file:
            self.file.write(json.dumps(entry) + "\n")
            self.file.flush()


class Broker:
    """State shared by every connection: the scenario, the order book, the client ids in use."""

    def __init__(self, scenario, recorder, positions_file=None, market=None):
        self.s = scenario
        self.recorder = recorder
        self.positions_file = positions_file
        self.client_ids = set()
        self.orders = {}  # orderId -> order dict (open orders of the scenario and placed ones)
        for o in scenario.get("open_orders", []):
            self.orders[o["orderId"]] = dict(o)
        self.next_perm_id = 900000000
        self.rule_uses = {}  # request name -> requests answered by a "count"-limited response rule
        self.exec_seq = 1
        self.connections = set()  # every open connection, for the connectivity notices of a signal
        # The market: the scenario's "market" block, with --market over it; off (a still market) without
        # either. It starts from the scenario's market_data quotes.
        config = scenario.get("market")
        if market is not None:
            config = dict(config or {}, **market)
        self.feed = Feed(config, scenario.get("market_data", {}))
        self.feed.change_hooks.append(self.fill_resting)
        self.fills = {}  # (account, symbol) -> [position, avgCost] added by fills against the market
        self.marks = {sym: (b.bid + b.ask) / 2 for sym, b in self.feed.market.books.items()}  # at the start

    def mark(self, symbol):
        book = self.feed.market.book(symbol)
        return None if book is None else (book.bid + book.ask) / 2

    def fill_resting(self, book, ch):
        """A resting limit order fills when the walk reaches it: a buy once the ask is at or below its
        limit, a sell once the bid is at or above it, at that touch price."""
        if not ch.quote:
            return
        for o in list(self.orders.values()):
            if (o["symbol"] != book.symbol or o.get("orderType") != "LMT"
                    or o.get("status") not in ("Submitted", "PreSubmitted") or o.get("whatIf")):
                continue
            limit = float(o.get("lmtPrice") or 0)
            buy = o["action"] == "BUY"
            if (buy and book.ask <= limit) or (not buy and book.bid >= limit):
                self.fill(o, book.ask if buy else book.bid)

    def fill(self, o, price):
        qty = o["totalQuantity"]
        exec_id = "0000e0d5.%08x.01.01" % self.exec_seq
        self.exec_seq += 1
        o.update(status="Filled", filled=qty, remaining="0", avgFillPrice=price, lastFillPrice=price)
        signed = float(qty) * (1 if o["action"] == "BUY" else -1)
        held = self.fills.setdefault((o["account"], o["symbol"]), [0.0, 0.0])
        if held[0] + signed != 0 and (held[0] == 0 or (held[0] > 0) == (signed > 0)):
            held[1] = (held[0] * held[1] + signed * price) / (held[0] + signed)
        held[0] += signed
        for conn in list(self.connections):
            if conn.client_id == o.get("clientId"):
                conn.queue_fields(P.exec_details(o, exec_id, qty, price,
                                                 time.strftime("%Y%m%d %H:%M:%S") + " America/New_York"))
                conn.queue_fields(P.order_status(o))
                conn.queue_fields(P.open_order(o))
                conn.queue_fields(P.commission_report(exec_id, 1.0))
            if conn.positions_open:
                for row in self.positions():
                    if row["account"] == o["account"] and row["symbol"] == o["symbol"]:
                        conn.queue_fields(P.position(row))

    def positions(self):
        """The position rows as they are now: the --positions file as it reads at this request (a test
        changes the account's positions by replacing it), else the scenario's."""
        if self.positions_file:
            with open(self.positions_file, encoding="utf-8") as fh:
                rows = json.load(fh)
        else:
            rows = self.s.get("positions", [])
        if not self.fills:
            return rows
        # Fills against the moving market change the account's positions.
        rows = [dict(r) for r in rows]
        for (account, symbol), (qty, cost) in self.fills.items():
            row = next((r for r in rows if r["account"] == account and r["symbol"] == symbol), None)
            if row is None:
                row = {"account": account, "conId": 0, "symbol": symbol, "position": "0", "avgCost": 0}
                for m in self.s.get("symbols", []) + self.s.get("contracts", []):
                    if m["symbol"] == symbol:
                        row["conId"] = m["conId"]
                rows.append(row)
            before = float(row["position"])
            total = before + qty
            if total != 0 and (before == 0 or (before > 0) == (qty > 0)):
                row["avgCost"] = (before * float(row.get("avgCost") or 0) + qty * cost) / total
            row["position"] = ("%d" % total) if total == int(total) else repr(total)
        return rows

    def pnl_moved(self, account, values):
        """P&L as the market moved it since the start: every position of the account in a symbol of the
        market gains its size times the change of the mark."""
        if not self.feed.enabled:
            return values
        move = 0.0
        for row in self.positions():
            start = self.marks.get(row["symbol"])
            if row["account"] == account and start is not None:
                move += float(row["position"]) * (self.mark(row["symbol"]) - start)
        out = dict(values)
        for key in ("daily", "unrealized"):
            if out.get(key) is not None:
                out[key] = round(out[key] + move, 2)
        return out


# What TWS says when its own link to the servers goes down (SIGUSR1) and comes back (SIGUSR2).
CONNECTIVITY_NOTICES = {
    "lost": (1100, "Connectivity between IB and Trader Workstation has been lost."),
    "restored": (1102, "Connectivity between IB and Trader Workstation has been restored - data maintained. "
                       "All data farms are connected: usfarm; ushmds; secdefnj."),
}


async def send_connectivity(broker, which):
    code, message = CONNECTIVITY_NOTICES[which]
    for conn in list(broker.connections):
        try:
            await conn.send(P.error_message(-1, code, message))
        except (ConnectionError, RuntimeError):
            pass


class Connection:
    def __init__(self, broker, reader, writer, conn_no):
        self.b = broker
        self.s = broker.s
        self.reader = reader
        self.writer = writer
        self.conn_no = conn_no
        self.client_id = None
        self.pnl_tasks = {}
        self.closed = False
        self.last_symbol_search = None  # arrival time of the last reqMatchingSymbols answered
        self.arrivals = collections.deque()  # arrival times of the last second's messages (max_messages_per_second)
        self.data_type = 1  # market data type in force (reqMarketDataType)
        self.positions_open = False  # reqPositions in force: fills send the changed position
        self.queued = []  # frames sent in this turn of the event loop, not written yet
        self.queued_size = 0

    # ---- Output ----
    # Messages are queued and written together: an answer of many messages reaches the client as one
    # segment instead of one per message. The queue is written when the answer to a request (or the
    # handshake) is complete, and otherwise when the current turn of the event loop ends (P&L updates,
    # connectivity notices, what a scenario sends before a sleep).

    async def send(self, fields):
        self.queue(P.frame(P.encode_fields(fields)))
        if self.queued_size >= WRITE_AT:
            self.flush()
            await self.writer.drain()

    def queue_fields(self, fields):
        """A message sent outside an answer (the market's updates): written when the turn ends."""
        self.queue(P.frame(P.encode_fields(fields)))

    def queue(self, data):
        if self.closed:
            return
        if not self.queued:
            asyncio.get_running_loop().call_soon(self.flush)
        self.queued.append(data)
        self.queued_size += len(data)

    def flush(self):
        if self.queued and not self.closed:
            self.writer.write(b"".join(self.queued))
        self.queued.clear()
        self.queued_size = 0

    async def run_actions(self, actions, ctx):
        """Scenario actions: {"fields": [...]}, {"error": {...}}, {"raw_hex": "..."}, {"sleep_ms": n},
        {"close": true}. "$reqId" / "$orderId" in fields and error ids take the request's value."""
        for a in actions:
            if self.closed:
                return
            if "sleep_ms" in a:
                await asyncio.sleep(a["sleep_ms"] / 1000)
            if "fields" in a:
                await self.send([ctx.get(f[1:], f) if isinstance(f, str) and f.startswith("$") else f
                                 for f in a["fields"]])
            if "error" in a:
                e = a["error"]
                rid = e.get("id", -1)
                if isinstance(rid, str) and rid.startswith("$"):
                    rid = ctx.get(rid[1:], -1)
                await self.send(P.error_message(rid, e["code"], e.get("message", ""), e.get("json", "")))
            if "raw_hex" in a:
                self.queue(bytes.fromhex(a["raw_hex"]))
            if a.get("close"):
                await self.close()
                return

    async def close(self):
        if self.closed:
            return
        self.flush()
        self.closed = True
        self.b.feed.drop_connection(self)
        for t in self.pnl_tasks.values():
            t.cancel()
        try:
            self.writer.close()
        except Exception:
            pass

    # ---- Input ----

    async def read_frame(self):
        header = await self.reader.readexactly(4)
        (length,) = struct.unpack(">I", header)
        if length > P.MAX_PAYLOAD:
            raise ValueError("frame length %d above the limit" % length)
        return await self.reader.readexactly(length)

    def record(self, entry):
        entry["conn"] = self.conn_no
        entry.setdefault("time", time.monotonic())
        self.b.recorder.write(entry)

    async def serve(self):
        self.b.connections.add(self)
        try:
            await self.handshake()
            self.flush()
            while not self.closed:
                payload = await self.read_frame()
                await self.dispatch(payload)
                self.flush()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        except ValueError as e:
            self.record({"name": "bad-frame", "error": str(e)})
        finally:
            self.b.connections.discard(self)
            if self.client_id is not None:
                self.b.client_ids.discard(self.client_id)
            await self.close()

    async def handshake(self):
        greeting = await self.reader.readexactly(4)
        version_text = await self.read_frame()
        self.record({"name": "hello", "greeting": greeting.decode("latin-1"),
                     "version_text": version_text.decode("latin-1")})
        if greeting != b"API\0":
            await self.close()
            return
        if self.s.get("refuse"):
            await self.close()
            return
        await pause_ms(self.s.get("hello_delay_ms", 0))
        version = self.s.get("server_version", 178)
        conn_time = self.s.get("connection_time")
        if conn_time is None:
            conn_time = time.strftime("%Y%m%d %H:%M:%S") + " EST"
        await self.send([version, conn_time])
        if self.s.get("close_after_hello"):
            await self.close()

    async def dispatch(self, payload):
        fields = P.split_payload(payload)
        if fields is None:
            self.record({"name": "malformed", "error": "payload without trailing NUL",
                         "raw_hex": payload.hex()})
            return
        try:
            msg_id = int(fields[0])
        except ValueError:
            self.record({"name": "malformed", "error": "non-numeric message id", "fields": fields})
            return
        arrived = time.monotonic()
        name = P.CLIENT_MESSAGES.get(msg_id)
        entry = {"name": name or "unknown", "msg_id": msg_id, "fields": fields, "time": arrived}
        layout = P.CLIENT_LAYOUTS.get(name)
        if layout is not None:
            if len(fields) != len(layout):
                entry["error"] = "expected %d fields, got %d" % (len(layout), len(fields))
            else:
                entry["named"] = dict(zip(layout, fields))
        if name == "reqMatchingSymbols" and "error" not in entry:
            # TWS takes one symbol search per second and ignores one that comes sooner.
            pace = self.s.get("symbol_search_interval_ms", 1000) / 1000
            if self.last_symbol_search is not None and arrived - self.last_symbol_search < pace:
                entry["ignored"] = "paced"
                self.record(entry)
                return
            self.last_symbol_search = arrived
        limit = self.s.get("max_messages_per_second")
        if limit is not None:
            # TWS takes at most so many messages a second from a client; one beyond is refused (error 100).
            self.arrivals.append(arrived)
            while self.arrivals[0] <= arrived - 1:
                self.arrivals.popleft()
            if len(self.arrivals) > limit:
                entry["ignored"] = "rate"
                self.record(entry)
                await self.send(P.error_message(-1, 100, "Max rate of messages per second has been exceeded:max=%d "
                                                         "rec=%d (1)" % (limit, len(self.arrivals))))
                return
        self.record(entry)
        if "error" in entry or name is None:
            # TWS answers a message it cannot read with error 320 for the request.
            await self.send(P.error_message(-1, 320, "Error reading request: %s" % entry.get("error", "unknown id")))
            return
        ctx = dict(entry["named"])
        ctx = {k: (int(v) if k in ("reqId", "orderId", "clientId") and v.lstrip("-").isdigit() else v)
               for k, v in ctx.items()}
        rule = self.s.get("responses", {}).get(name, {})
        if "count" in rule:
            used = self.b.rule_uses.get(name, 0)
            self.b.rule_uses[name] = used + 1
            if used >= rule["count"]:
                rule = {}
        await pause_ms(rule.get("delay_ms", 0))
        await self.run_actions(rule.get("before", []), ctx)
        if "replace" in rule:
            await self.run_actions(rule["replace"], ctx)
        else:
            handler = getattr(self, "on_" + name)
            await handler(entry["named"], ctx)
        await self.run_actions(rule.get("after", []), ctx)

    # ---- Requests ----

    async def on_startApi(self, f, ctx):
        self.client_id = int(f["clientId"])
        if self.client_id in self.b.client_ids or self.client_id in self.s.get("client_ids_in_use", []):
            await self.send(P.error_message(-1, 326, "Unable to connect as the client id is already in use. "
                                                     "Retry with a unique client id."))
            self.client_id = None
            await self.close()
            return
        self.b.client_ids.add(self.client_id)
        await self.send(P.managed_accounts(self.s.get("managed_accounts", [])))
        await self.send(P.next_valid_id(self.next_order_id()))
        for n in self.s.get("notices", []):
            await self.send(P.error_message(n.get("id", -1), n["code"], n.get("message", "")))

    async def on_reqIds(self, f, ctx):
        await self.send(P.next_valid_id(self.next_order_id()))

    def next_order_id(self):
        ids = [o["orderId"] for o in self.b.orders.values() if o.get("clientId") == self.client_id]
        return max([self.s.get("next_valid_id", 1)] + [i + 1 for i in ids])

    async def on_reqManagedAccts(self, f, ctx):
        await self.send(P.managed_accounts(self.s.get("managed_accounts", [])))

    async def on_reqAccountSummary(self, f, ctx):
        req_id = ctx["reqId"]
        tags = set(f["tags"].split(","))
        ledger = any(t.startswith("$LEDGER") for t in tags)
        for row in self.s.get("account_summary", []):
            if row["tag"] in tags or (ledger and row["tag"] not in DOCUMENTED_TAGS):
                await self.send(P.account_summary(req_id, row))
        await self.send(P.account_summary_end(req_id))

    async def on_cancelAccountSummary(self, f, ctx):
        pass

    async def on_reqPositions(self, f, ctx):
        self.positions_open = True
        for row in self.b.positions():
            await self.send(P.position(row))
        await self.send(P.position_end())

    async def on_cancelPositions(self, f, ctx):
        self.positions_open = False

    async def on_reqAllOpenOrders(self, f, ctx):
        for o in list(self.b.orders.values()):
            if o.get("status", "Submitted") in FINAL_STATUSES:
                continue
            await self.send(P.open_order(o))
            await self.send(P.order_status(o))
        await self.send(P.open_order_end())

    async def on_reqPnL(self, f, ctx):
        req_id = ctx["reqId"]
        values = self.s.get("pnl", {}).get(f["account"])
        if values is None:
            return  # TWS gives no answer for an account it does not know
        interval = self.s.get("pnl_interval_ms", 1000) / 1000
        updates = values if isinstance(values, list) else [values]

        async def stream():
            i = 0
            while not self.closed:
                u = self.b.pnl_moved(f["account"], updates[min(i, len(updates) - 1)])
                await self.send(P.pnl(req_id, u.get("daily"), u.get("unrealized"), u.get("realized")))
                i += 1
                await asyncio.sleep(interval)

        self.pnl_tasks[req_id] = asyncio.ensure_future(stream())

    async def on_cancelPnL(self, f, ctx):
        t = self.pnl_tasks.pop(ctx["reqId"], None)
        if t:
            t.cancel()

    async def on_reqMatchingSymbols(self, f, ctx):
        pattern = f["pattern"].upper()
        matches = []
        for m in self.s.get("symbols", []):
            words = m.get("description", "").upper().split()
            if pattern and (m["symbol"].upper().startswith(pattern) or any(w.startswith(pattern) for w in words)):
                matches.append(m)
        await self.send(P.symbol_samples(ctx["reqId"], matches[:16]))

    async def on_reqContractDetails(self, f, ctx):
        req_id = ctx["reqId"]
        found = [d for d in self.s.get("contracts", [])
                 if d["symbol"] == f["symbol"] and d.get("secType", "STK") == f["secType"]]
        if not found:
            await self.send(P.error_message(req_id, 200, "No security definition has been found for the request"))
            return
        for d in found:
            await self.send(P.contract_data(req_id, d))
        await self.send(P.contract_data_end(req_id))

    # ---- Market data ----

    async def on_reqMarketDataType(self, f, ctx):
        self.data_type = int(f["marketDataType"])

    async def on_cancelMktData(self, f, ctx):
        self.b.feed.remove(self, "quote", ctx["reqId"])

    async def on_reqMktData(self, f, ctx):
        """Live ticks for a symbol with "live": true. Without a live subscription: error 354 while live data
        is in force; with delayed data in force (3 or 4), notice 10167 and the delayed tick types. A snapshot
        ends with tickSnapshotEnd. With the market moving, a stream goes on with the changes (and a
        snapshot takes the values of the moment)."""
        req_id = ctx["reqId"]
        md = self.s.get("market_data", {}).get(f["symbol"])
        if md is None:
            await self.send(P.error_message(req_id, 200, "No security definition has been found for the request"))
            return
        snapshot = f["snapshot"] == "1"
        if snapshot and f["genericTickList"]:
            await self.send(P.error_message(req_id, 321, "Error validating request.-'bX' : cause - Snapshot market "
                                                         "data subscription is not applicable to generic ticks"))
            return
        if md.get("live"):
            used, base = 1, {"bid": 1, "ask": 2, "last": 4, "volume": 8, "time": 45, "close": 9}
            await self.send(P.tick_req_params(req_id))
        elif self.data_type in (3, 4):
            used, base = self.data_type, {"bid": 66, "ask": 67, "last": 68, "volume": 74, "time": 88, "close": 75}
        else:
            await self.send(P.error_message(req_id, 354, "Requested market data is not subscribed. Delayed market "
                                                         "data is available. %s NASDAQ.NMS/TOP/ALL" % f["symbol"]))
            return
        await self.send(P.market_data_type(req_id, used))
        if used != 1:
            await self.send(P.error_message(req_id, 10167, "Requested market data is not subscribed. Displaying "
                                                           "delayed market data."))
        feed = self.b.feed
        book = feed.market.book(f["symbol"]) if feed.enabled else None
        if book is not None:
            sub = QuoteSub(self, req_id, LIVE_TICKS if used == 1 else DELAYED_TICKS)
            for fields in sub.values(book):
                await self.send(fields)
            if snapshot:
                await self.send(P.tick_snapshot_end(req_id))
            else:
                feed.add(f["symbol"], self, "quote", req_id, sub)
            return
        sizes = {"bid": 0, "ask": 3, "last": 5} if used == 1 else {"bid": 69, "ask": 70, "last": 71}
        for side in ("bid", "ask", "last"):
            if side in md:
                await self.send(P.tick_price(req_id, base[side], md[side], md.get(side + "Size", 0), 1))
                if side + "Size" in md:
                    await self.send(P.tick_size(req_id, sizes[side], md[side + "Size"]))
        if "volume" in md:
            await self.send(P.tick_size(req_id, base["volume"], md["volume"]))
        if "lastTime" in md:
            await self.send(P.tick_string(req_id, base["time"], md["lastTime"]))
        if "close" in md:
            await self.send(P.tick_price(req_id, base["close"], md["close"], 0, 0))
        if snapshot:
            await self.send(P.tick_snapshot_end(req_id))

    def live_refusal(self, req_id, symbol, code, what):
        """The error for a depth or tick-by-tick request TWS refuses before any data: unknown contract
        (200), or no live subscription for it (there is no delayed form of either)."""
        md = self.s.get("market_data", {}).get(symbol)
        if md is None or self.b.feed.market.book(symbol) is None:
            return P.error_message(req_id, 200, "No security definition has been found for the request")
        refused = md.get("refuse", {}).get(what)
        if refused is not None:
            return P.error_message(req_id, refused["code"], refused.get("message", ""))
        if not md.get("live"):
            if code == 354:
                return P.error_message(req_id, 354, "Requested market data is not subscribed. Delayed market "
                                                    "data is not available. %s NASDAQ.NMS/TOP/ALL" % symbol)
            return P.error_message(req_id, code, "Requested market data requires additional subscription for "
                                                 "API. See link in 'Market Data Connections' dialog for more "
                                                 "details. Delayed market data is available.%s NASDAQ.NMS/TOP/ALL"
                                   % symbol)
        return None

    async def on_reqMktDepth(self, f, ctx):
        """The book of a live symbol: its rows as inserts, then (the market moving) the level operations of
        each change. SMART depth and NASDAQ (ISLAND) rows carry market makers (updateMktDepthL2), other
        exchanges' rows do not (updateMktDepth). At most `max_depth` (3) depth requests at once (309)."""
        req_id = ctx["reqId"]
        feed = self.b.feed
        refusal = self.live_refusal(req_id, f["symbol"], 354, "depth")
        if refusal is not None:
            await self.send(refusal)
            return
        limit = feed.limit("max_depth", 3)
        if feed.count("depth") >= limit:
            await self.send(P.error_message(req_id, 309, "Max number (%d) of market depth requests has been "
                                                         "reached" % limit))
            return
        smart = f["isSmartDepth"] == "1"
        l2 = smart or f["exchange"] in ("NASDAQ", "ISLAND")
        book = feed.market.book(f["symbol"])
        rows = int(f["numRows"]) if f["numRows"].isdigit() and int(f["numRows"]) > 0 else book.levels
        sub = DepthSub(self, req_id, min(rows, book.levels), l2, smart)
        for fields in sub.start(book):
            await self.send(fields)
        feed.add(f["symbol"], self, "depth", req_id, sub)

    async def on_cancelMktDepth(self, f, ctx):
        if not self.b.feed.remove(self, "depth", ctx["reqId"]):
            await self.send(P.error_message(ctx["reqId"], 310, "Can't find the subscribed market depth with "
                                                               "tickerId:%d" % ctx["reqId"]))

    async def on_reqTickByTickData(self, f, ctx):
        """Prints (Last, AllLast), best bid and ask (BidAsk) or midpoints (MidPoint) of a live symbol as the
        market moves. At most `max_tick_by_tick` (3) such requests at once (10190)."""
        req_id = ctx["reqId"]
        feed = self.b.feed
        kind = P.TICK_BY_TICK_TYPES.get(f["tickType"])
        if kind is None:
            await self.send(P.error_message(req_id, 10189, "Failed to request tick-by-tick data.Invalid tick "
                                                           "type: %s" % f["tickType"]))
            return
        refusal = self.live_refusal(req_id, f["symbol"], 10089, "tick_by_tick")
        if refusal is not None:
            await self.send(refusal)
            return
        if feed.count("tbt") >= feed.limit("max_tick_by_tick", 3):
            await self.send(P.error_message(req_id, 10190, "Max number of tick-by-tick requests has been reached."))
            return
        feed.add(f["symbol"], self, "tbt", req_id, TickByTickSub(self, req_id, kind))

    async def on_cancelTickByTickData(self, f, ctx):
        self.b.feed.remove(self, "tbt", ctx["reqId"])

    # ---- Orders ----

    async def what_if(self, f, order_id):
        """A what-if order: the credit check's figures in openOrder (whatIf 1), first without figures and
        with a warning, then with them. Nothing enters the book."""
        w = self.s.get("what_if", {})
        qty = float(f["totalQuantity"] or 0)
        price = float(f["lmtPrice"] or 0) or self.s.get("place_order", {}).get("fill_price", 100.0)
        init_before, maint_before, equity = (w.get("init_margin_before", 20000.0),
                                             w.get("maint_margin_before", 16000.0), w.get("equity", 100000.0))
        init_change = round(qty * price * w.get("init_rate", 0.25), 2)
        maint_change = round(qty * price * w.get("maint_rate", 0.2), 2)
        commission = round(max(1.0, 0.005 * qty), 2)
        o = {"orderId": order_id, "clientId": self.client_id, "account": f["account"], "symbol": f["symbol"],
             "conId": self.conid_of(f["symbol"]), "action": f["action"], "totalQuantity": f["totalQuantity"],
             "orderType": f["orderType"], "lmtPrice": f["lmtPrice"] or "0.0", "tif": f["tif"], "whatIf": True,
             "status": "PreSubmitted", "warningText": w.get("warning", "")}
        await self.send(P.open_order(o))
        o["margins"] = [init_before, maint_before, equity, init_change, maint_change, -commission,
                        init_before + init_change, maint_before + maint_change, equity - commission]
        o.update(commission=commission, commissionCurrency="USD")
        await self.send(P.open_order(o))

    async def on_placeOrder(self, f, ctx):
        order_id = ctx["orderId"]
        bad = {k: f[k] for k, allowed in P.PLAIN_ORDER_FIXED.items() if f[k] not in allowed}
        if bad:
            await self.send(P.error_message(order_id, 321, "Error validating request: unexpected %s" % bad))
            return
        if order_id in self.b.orders:
            await self.send(P.error_message(order_id, 103, "Duplicate order id"))
            return
        if not f["account"] and len(self.s.get("managed_accounts", [])) > 1:
            await self.send(P.error_message(order_id, 435, "You must specify an account."))
            return
        if f["whatIf"] == "1":
            await self.what_if(f, order_id)
            return
        self.b.next_perm_id += 1
        o = {
            "orderId": order_id, "clientId": self.client_id, "permId": self.b.next_perm_id,
            "account": f["account"] or self.s.get("managed_accounts", [""])[0], "symbol": f["symbol"],
            "conId": self.conid_of(f["symbol"]), "action": f["action"], "totalQuantity": f["totalQuantity"],
            "orderType": f["orderType"], "lmtPrice": f["lmtPrice"] or "0.0", "tif": f["tif"],
            "remaining": f["totalQuantity"], "filled": "0",
        }
        mode = self.s.get("place_order", {}).get("mode")
        reason = self.s.get("place_order", {}).get("reject_symbols", {}).get(f["symbol"])
        if reason is not None:
            mode = "reject"
        if mode is None:
            mode = "fill" if f["orderType"] == "MKT" else "rest"
        if mode in ("silent", "drop"):
            # The order is taken into the book, but its answer never comes: nothing at all, or the
            # connection closes right after.
            o["status"] = "Submitted"
            self.b.orders[order_id] = o
            if mode == "drop":
                await self.close()
            return
        if mode == "reject":
            rej = self.s.get("place_order", {})
            message = ("Order rejected - reason: " + reason if reason is not None
                       else rej.get("message", "Order rejected - reason: simulated rejection"))
            await self.send(P.error_message(order_id, 201 if reason is not None else rej.get("code", 201), message))
            o["status"] = "Inactive"
            await self.send(P.order_status(o))
            self.b.orders[order_id] = o
            return
        self.b.orders[order_id] = o
        if self.b.feed.enabled:
            self.b.feed.market.start()
        for status in ("PreSubmitted", "Submitted"):
            o["status"] = status
            await self.send(P.open_order(o))
            await self.send(P.order_status(o))
        if mode == "fill":
            price = self.s.get("place_order", {}).get("fill_price", 100.0)
            book = self.b.feed.market.book(f["symbol"]) if self.b.feed.enabled else None
            if book is not None:
                # A market order takes the touch of the moving market and changes the position.
                self.flush()
                self.b.fill(o, book.ask if f["action"] == "BUY" else book.bid)
                return
            exec_id = "0000e0d5.%08x.01.01" % self.b.exec_seq
            self.b.exec_seq += 1
            await self.send(P.exec_details(o, exec_id, o["totalQuantity"], price,
                                           time.strftime("%Y%m%d %H:%M:%S") + " America/New_York"))
            o.update(status="Filled", filled=o["totalQuantity"], remaining="0", avgFillPrice=price,
                     lastFillPrice=price)
            await self.send(P.order_status(o))
            await self.send(P.open_order(o))
            await self.send(P.commission_report(exec_id, 1.0))

    def conid_of(self, symbol):
        for m in self.s.get("symbols", []) + self.s.get("contracts", []):
            if m["symbol"] == symbol:
                return m["conId"]
        return 0

    async def on_cancelOrder(self, f, ctx):
        order_id = ctx["orderId"]
        o = self.b.orders.get(order_id)
        if o is None or (o.get("clientId") != self.client_id and self.client_id != 0):
            await self.send(P.error_message(order_id, 10147,
                                            "OrderId %d that needs to be cancelled is not found." % order_id))
            return
        if o.get("status") in FINAL_STATUSES:
            await self.send(P.error_message(order_id, 10148, "OrderId %d that needs to be cancelled cannot be "
                                                             "cancelled, state: %s." % (order_id, o["status"])))
            return
        o["status"] = "PendingCancel"
        await self.send(P.order_status(o))
        o["status"] = "Cancelled"
        await self.send(P.order_status(o))
        await self.send(P.open_order(o))
        await self.send(P.error_message(order_id, 202, "Order Canceled - reason:"))


async def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--scenario", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--record", help="append every decoded client message to this file as JSON lines")
    ap.add_argument("--positions", help="answer reqPositions with the rows of this JSON file, read afresh on "
                                        "every request, instead of the scenario's")
    ap.add_argument("--market", metavar="SEED:RATE",
                    help="a moving market: the walk's seed and its updates per second in all (over the "
                         "scenario's market block)")
    ap.add_argument("--exit-on-stdin-eof", action="store_true",
                    help="exit when standard input closes (tests: the simulator never outlives its test)")
    args = ap.parse_args()
    if args.exit_on_stdin_eof:
        def watch():
            sys.stdin.buffer.read()
            os._exit(0)
        threading.Thread(target=watch, daemon=True).start()
    with open(args.scenario, encoding="utf-8") as fh:
        scenario = json.load(fh)
    market = None
    if args.market:
        try:
            market = parse_market_option(args.market)
        except ValueError as e:
            ap.error("--market: %s" % e)
    broker = Broker(scenario, Recorder(args.record), args.positions, market)
    counter = [0]

    async def on_client(reader, writer):
        counter[0] += 1
        await Connection(broker, reader, writer, counter[0]).serve()

    loop = asyncio.get_running_loop()
    for sig, which in ((signal.SIGUSR1, "lost"), (signal.SIGUSR2, "restored")):
        loop.add_signal_handler(sig, lambda which=which: loop.create_task(send_connectivity(broker, which)))
    server = await asyncio.start_server(on_client, "127.0.0.1", args.port)
    port = server.sockets[0].getsockname()[1]
    print("PORT %d" % port, flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
