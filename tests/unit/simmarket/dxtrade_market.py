#!/usr/bin/python3
"""The simulated DXtrade platform with a moving market, driven by a small client of its own: quotes,
ladders and prints arrive at the rate for the subscribed symbols only, the same seed gives the same ladders,
a removal stops them, and a working limit order fills when the walk reaches it."""

import asyncio
import json
import os
import re
import subprocess
import sys
import time

from aiohttp import ClientSession, CookieJar, WSMsgType

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "sim", "dxtrade"))
import atmosphere  # noqa: E402
from waits import DEADLINE, Waits  # noqa: E402

SCENARIO = os.path.join(ROOT, "sim", "dxtrade", "scenarios", "demo.json")
QUERY = "X-Atmosphere-tracking-id=0&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
SYMBOLS = 7  # quoted symbols of the scenario: the market's steps go round all of them


def check(cond, what):
    if not cond:
        raise AssertionError(what)


class Sim:
    def __init__(self, market):
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "sim", "dxtrade", "server.py"),
                                      "--scenario", SCENARIO, "--market", market],
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        check(line.startswith("PORT "), "no PORT line: %r" % line)
        self.base = "http://127.0.0.1:%d" % int(line.split()[1])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(timeout=10)


class Client(Waits):
    """A logged-in session with its stream; messages are decoded as they come."""

    async def open(self, base):
        self.base = base
        self.http = ClientSession(cookie_jar=CookieJar(unsafe=True))
        async with self.http.get(base) as r:
            self.csrf = re.search(r'name="csrf"[^>]*?content="([^"]*)"', await r.text()).group(1)
        async with self.http.post(base + "/api/auth/login", data='{"password":"demo-password","username":"demo"}',
                                  headers={"Content-Type": "application/json"}) as r:
            check((await r.json())["loginInfoTO"]["successful"], "login failed")
        self.ws = await self.http.ws_connect(base.replace("http://", "ws://") + "/client/connector?" + QUERY)
        self.buffered = []
        return self

    async def put(self, path, body):
        async with self.http.put(self.base + path, json=body, headers={"X-CSRF-Token": self.csrf}) as r:
            check(r.status == 200, "%s: %s" % (path, r.status))

    async def post(self, path, body):
        async with self.http.post(self.base + path, json=body, headers={"X-CSRF-Token": self.csrf}) as r:
            check(r.status == 200, "%s: %s %s" % (path, r.status, await r.text()))
            return await r.json()

    async def next(self, timeout=DEADLINE):
        end = time.monotonic() + timeout
        while not self.buffered:
            # Keepalive frames carry no message: they do not extend the wait.
            msg = await self.ws.receive(timeout=max(0.001, end - time.monotonic()))
            check(msg.type == WSMsgType.TEXT, "stream ended: %s" % msg.type)
            for piece in atmosphere.split_frame(msg.data):
                if piece.startswith("{"):
                    self.buffered.append(json.loads(piece))
        return self.buffered.pop(0)

    async def close(self):
        await self.ws.close()
        await self.http.close()


def market(messages, kind, symbol):
    return [m for m in messages if m["type"] == kind and any(r.get("symbol", r.get("orderBookSymbol", {}).get(
        "symbol")) == symbol for r in m["body"])]


def depth_entries(symbols):
    return [{"modelFilter": f, "symbol": s} for s in symbols for f in ("ORDER", "COMPOSITE_REGIONAL")]


async def rate_and_removal():
    rate = 2100
    with Sim("2:%d" % rate) as sim:
        c = await Client().open(sim.base)
        await c.put("/api/marketdata", {"symbolsToAdd": ["AAPL"], "symbolsToRemove": []})
        await c.put("/api/marketdepth", {"symbolsToAdd": depth_entries(["AAPL"]), "symbolsToRemove": []})
        await c.put("/api/timeandsale", {"symbolsToAdd": ["AAPL"], "symbolsToRemove": []})
        await c.until(lambda m: m["type"] == "TIME_AND_SALE")
        window = 2.0
        got = await c.during(window)
        ladders = market(got, "LADDER", "AAPL")
        steps = rate / SYMBOLS * window
        # Every step of AAPL changes its book: one LADDER (both model filters) each.
        check(steps * 0.4 <= len(ladders) <= steps * 1.5,
              "%d ladders in %.1f s at %d steps/s over %d symbols" % (len(ladders), window, rate, SYMBOLS))
        check(all([b["orderBookSymbol"]["modelFilter"] for b in m["body"]] == ["ORDER", "COMPOSITE_REGIONAL"]
                  for m in ladders), "ladders without both model filters")
        quotes, prints = market(got, "QUOTE", "AAPL"), market(got, "TIME_AND_SALE", "AAPL")
        check(quotes and prints, "quotes or prints missing")
        check({m["type"] for m in got} <= {"QUOTE", "LADDER", "TIME_AND_SALE", "ACCOUNT_METRICS"}
              and not any(r["symbol"] != "AAPL" for m in quotes for r in m["body"]),
              "data of a symbol not subscribed")
        for m in prints:
            e = m["body"][0]["list"][0]
            check(e["price"] > 0 and e["size"] > 0 and e["exchangeCode"], "not a print: %s" % m)
        await c.put("/api/marketdata", {"symbolsToAdd": [], "symbolsToRemove": ["AAPL"]})
        await c.put("/api/marketdepth", {"symbolsToAdd": [], "symbolsToRemove": depth_entries(["AAPL"])})
        await c.put("/api/timeandsale", {"symbolsToAdd": [], "symbolsToRemove": ["AAPL"]})
        await c.during(0.5)  # what was on its way before the removals
        after = await c.during(1.0)
        check(not [m for m in after if m["type"] in ("QUOTE", "LADDER", "TIME_AND_SALE")],
              "market data after the removals: %s" % after[:2])
        await c.close()


async def first_ladders(seed, count=200):
    """The first ladders of AAPL on a fresh platform (its first subscription starts the market)."""
    with Sim("%d:1400" % seed) as sim:
        c = await Client().open(sim.base)
        await c.put("/api/marketdepth", {"symbolsToAdd": depth_entries(["AAPL"]), "symbolsToRemove": []})
        out = []
        while len(out) < count:
            m = await c.next()
            if m["type"] == "LADDER":
                out.append(m["body"])
        await c.close()
        return out


async def same_seed_same_market():
    a, b, other = await asyncio.gather(first_ladders(21), first_ladders(21), first_ladders(22))
    if a != b:
        raise AssertionError("the same seed gave different ladders at %d" % next(
            i for i, (x, y) in enumerate(zip(a, b)) if x != y))
    check(a != other, "another seed gave the same market")
    for body in a:
        book = body[0]
        bids, asks = [lv["price"] for lv in book["bids"]], [lv["price"] for lv in book["asks"]]
        check(len(bids) == len(asks) == 5 and bids == sorted(bids, reverse=True) and asks == sorted(asks)
              and bids[0] < asks[0] and all(lv["marketMakerTOs"] for lv in book["bids"] + book["asks"]),
              "not a book: %s" % book)


async def resting_order_fills():
    with Sim("6:2100") as sim:
        c = await Client().open(sim.base)
        snapshot = await c.until(lambda m: m["type"] == "POSITIONS")
        held = sum(p["quantity"] for p in snapshot[-1]["body"] if p["symbol"] == "AAPL")
        basis = next(p["costBasis"] for p in snapshot[-1]["body"] if p["symbol"] == "AAPL")
        await c.put("/api/marketdata", {"symbolsToAdd": ["AAPL"], "symbolsToRemove": []})
        quote = (await c.until(lambda m: m["type"] == "QUOTE" and m["body"][0]["symbol"] == "AAPL"))[-1]["body"][0]
        # The subscription's summary: the scenario's previous close.
        summary = (await c.until(lambda m: m["type"] == "SUMMARY"))[-1]["body"]
        check(summary == [{"symbol": "AAPL", "prevDayClose": 187.91}], "summary: %s" % summary)
        limit = round(quote["bid"] - 0.02, 2)  # below the market: it works, until the walk comes down to it
        placed = await c.post("/api/orders/single", {
            "accountId": "D4821007", "orderType": "LIMIT", "orderSide": "BUY", "quantity": 10, "limitPrice": limit,
            "timeInForce": "DAY", "requestId": "rest-1", "legs": [{"symbol": "AAPL", "positionEffect": "OPENING"}]})
        oid = placed["orderId"]

        def status(m):
            return next((o["status"] for o in m["body"] if o.get("orderId") == oid), None) \
                if m["type"] == "ORDERS" else None
        got = await c.until(lambda m: status(m) is not None)
        check(status(got[-1]) == "WORKING", "not working: %s" % got[-1])
        got = await c.until(lambda m: status(m) == "COMPLETED")
        filled = next(o for o in got[-1]["body"] if o.get("orderId") == oid)
        check(filled["averagePrice"] <= limit, "filled above the limit %s: %s" % (limit, filled))
        asks = [m["body"][0]["ask"] for m in market(got, "QUOTE", "AAPL")]
        check(asks and asks[-1] <= limit, "filled before the ask reached the limit: %s" % asks[-3:])
        positions = await c.until(lambda m: m["type"] == "POSITIONS")
        now = sum(p["quantity"] for p in positions[-1]["body"] if p["symbol"] == "AAPL")
        check(now == held + 10, "position after the fill: %s (was %s)" % (now, held))
        # The average price paid takes the fill in.
        pos = next(p for p in positions[-1]["body"] if p["symbol"] == "AAPL")
        average = (held * basis + 10 * filled["averagePrice"]) / now
        check(abs(pos["costBasis"] - average) < 1e-6 and abs(pos["cost"] - now * pos["costBasis"]) < 1e-6,
              "average after the fill: %s, want %s" % (pos, average))
        await c.close()


async def pnl_moves():
    """The account's metrics follow the market: each ACCOUNT_METRICS carries the scenario's figures plus every
    position's quantity times the change of its symbol's mid since the start, from the quotes sent before
    it."""
    with open(SCENARIO, encoding="utf-8") as f:
        scenario = json.load(f)
    account = next(a for a in scenario["accounts"] if a["id"] == scenario["current_account"])
    base = account["metrics"]
    held = {p["symbol"]: p["quantity"] for p in account["positions"]}
    with Sim("12:700") as sim:
        c = await Client().open(sim.base)
        # The snapshot's quotes of the position symbols: the market before its first step.
        snapshot = (await c.until(lambda m: m["type"] == "QUOTE"))[-1]["body"]
        start = {q["symbol"]: (q["bid"] + q["ask"]) / 2 for q in snapshot}
        check(set(held) <= set(start), "snapshot quotes: %s" % snapshot)
        check(all(start[s] == (q["bid"] + q["ask"]) / 2 for s, q in scenario["quotes"].items() if s in start),
              "the market does not start at the scenario's quotes: %s" % snapshot)
        await c.put("/api/marketdata", {"symbolsToAdd": sorted(held), "symbolsToRemove": []})
        mids, seen = dict(start), []
        while len(seen) < 3:
            m = await c.next()
            if m["type"] == "QUOTE":
                for q in m["body"]:
                    mids[q["symbol"]] = (q["bid"] + q["ask"]) / 2
            elif m["type"] == "ACCOUNT_METRICS":
                move = sum(qty * (mids[s] - start[s]) for s, qty in held.items())
                got = m["body"]["allMetrics"]
                for key in ("openPl", "equity", "dayNetPl"):
                    check(abs(got[key] - round(base[key] + move, 2)) < 0.006,
                          "%s %s, want %s + %s" % (key, got[key], base[key], move))
                check(got["availableFunds"] == base["availableFunds"], "a figure that does not move moved")
                seen.append(got["openPl"])
        check(len(set(seen)) > 1, "the profit and loss stood still: %s" % seen)
        await c.close()


async def main():
    await rate_and_removal()
    await same_seed_same_market()
    await resting_order_fills()
    await pnl_moves()
    print("dxtrade market check passed")


if __name__ == "__main__":
    asyncio.run(main())
