#!/usr/bin/python3
"""The simulated TWS with a moving market, driven by a small client of its own: streams arrive at the rate,
the same seed gives the same changes, cancels stop them, refusals come where TWS refuses, delayed data is in
the delayed tick types, and a resting limit order fills when the walk reaches it."""

import asyncio
import json
import os
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "sim", "tws"))
import protocol as P  # noqa: E402
from waits import DEADLINE, Waits  # noqa: E402

SCENARIO = os.path.join(ROOT, "sim", "tws", "demo.json")


def check(cond, what):
    if not cond:
        raise AssertionError(what)


class Sim:
    """The simulator as a child process, ended by its pid."""

    def __init__(self, *args, scenario=SCENARIO):
        self.tmp = tempfile.TemporaryDirectory()
        self.record = os.path.join(self.tmp.name, "record.jsonl")
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "sim", "tws", "server.py"),
                                      "--scenario", scenario, "--record", self.record, "--exit-on-stdin-eof",
                                      *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        check(line.startswith("PORT "), "no PORT line: %r" % line)
        self.port = int(line.split()[1])

    def recorded(self):
        with open(self.record, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.tmp.cleanup()


class Client(Waits):
    async def connect(self, port, client_id=1):
        self.reader, self.writer = await asyncio.open_connection("127.0.0.1", port)
        self.writer.write(b"API\0" + P.frame(b"v100..178"))
        await self.next()  # server hello
        self.send([71, 2, client_id, ""])
        await self.until(lambda m: m[0] == "9")
        return self

    def send(self, fields):
        self.writer.write(P.frame(P.encode_fields(fields)))

    async def next(self, timeout=DEADLINE):
        head = await asyncio.wait_for(self.reader.readexactly(4), timeout)
        body = await asyncio.wait_for(self.reader.readexactly(struct.unpack(">I", head)[0]), timeout)
        return P.split_payload(body)

    async def barrier(self):
        """Everything the simulator sent before it read this point: reqIds is answered in order."""
        self.send([8, 1, 1])
        return await self.until(lambda m: m[0] == "9")

    def close(self):
        self.writer.close()


def contract(symbol):
    return [0, symbol, "STK", "", "0", "", "", "SMART", "", "USD", "", ""]


def mkt_data(req_id, symbol, snapshot=0):
    return [1, 11, req_id] + contract(symbol) + [0, "", snapshot, 0, ""]


def mkt_depth(req_id, symbol, rows=5, exchange="SMART", smart=1):
    c = contract(symbol)
    c[7] = exchange
    return [10, 5, req_id] + c + [rows, smart, ""]


def tick_by_tick(req_id, symbol, kind="AllLast"):
    return [97, req_id] + contract(symbol) + [kind, 0, 0]


def for_req(messages, req_id, ids):
    """Messages of one request: quote ids carry the request id in field 2, depth (12, 13) too, tick by tick
    (99) in field 1."""
    out = []
    for m in messages:
        if m[0] in ids and m[1 if m[0] == "99" else 2] == str(req_id):
            out.append(m)
    return out


DEPTH = ("12", "13")
QUOTE = ("1", "2", "46", "58", "81")


def apply_depth(messages, rows):
    """Builds the book from a depth stream's operations and checks it: a view of `rows` rows per side stays
    that deep (an insert comes only into a view of at most `rows` rows, the row it pushes out is deleted
    next; a delete only from a full view, the row it pulls in is inserted next), rows carry their market
    makers, and the book is in price order."""
    book = {0: [], 1: []}
    for m in messages:
        check(m[0] == "13", "depth not in the L2 form: %s" % m)
        pos, op, side = int(m[3]), int(m[5]), int(m[6])
        if op == 0:
            check(len(book[side]) <= rows, "an insert into a view that was not trimmed: %s" % book)
            check(m[4] != "", "a row without its market maker: %s" % m)
            book[side].insert(pos, float(m[7]))
        elif op == 1:
            book[side][pos] = float(m[7])
        else:
            check(len(book[side]) >= rows, "a delete from a view short of rows: %s" % book)
            del book[side][pos]
    # The stream may have been cut between the two operations of a move.
    bids, asks = book[1], book[0]
    check(rows - 1 <= len(bids) <= rows + 1 and rows - 1 <= len(asks) <= rows + 1 and bids == sorted(bids, reverse=True) and asks == sorted(asks)
          and bids[0] < asks[0], "book out of order after the updates: %s %s" % (bids, asks))


async def rate_and_cancel():
    rate = 3000  # steps per second over the three symbols of the scenario's market data
    with Sim("--market", "5:%d" % rate) as sim:
        c = await Client().connect(sim.port)
        c.send(mkt_depth(1, "AAPL"))
        c.send(mkt_data(2, "AAPL"))
        c.send(tick_by_tick(3, "AAPL"))
        first = await c.until(lambda m: m[0] == "99")  # the first print: the market moves
        window = 2.0
        got = await c.during(window)
        depth = for_req(got, 1, DEPTH)
        apply_depth(for_req(first + got, 1, DEPTH), 5)
        per_symbol = rate / 3 * window
        # Every step of AAPL changes its book (one to four level operations).
        check(per_symbol * 0.4 <= len(depth) <= per_symbol * 4 * 1.5,
              "%d depth updates in %.1f s at %d steps/s over three symbols" % (len(depth), window, rate))
        check(for_req(got, 2, QUOTE) and for_req(got, 3, ("99",)), "quotes or prints missing")
        for m in for_req(got, 3, ("99",)):
            check(m[2] == "2" and float(m[5]) > 0 and m[7], "not an AllLast print: %s" % m)
        c.send([2, 2, 2])          # cancelMktData
        c.send([11, 1, 1, 1])      # cancelMktDepth
        c.send([98, 3])            # cancelTickByTickData
        await c.barrier()
        after = await c.during(0.5)
        check(not for_req(after, 1, DEPTH) and not for_req(after, 2, QUOTE) and not for_req(after, 3, ("99",)),
              "updates after the cancels: %s" % after[:3])
        c.send([11, 1, 77, 1])     # a depth request that does not exist
        err = await c.until(lambda m: m[0] == "4" and m[2] == "77")
        check(err[-1][3] == "310", "unknown depth cancel: %s" % err[-1])
        c.close()
        names = [e["name"] for e in sim.recorded()]
        for name in ("reqMktDepth", "reqTickByTickData", "cancelMktData", "cancelMktDepth", "cancelTickByTickData"):
            check(name in names, "%s not recorded: %s" % (name, names))


async def first_changes(seed, count=300):
    """The first depth messages of AAPL on a fresh simulator (its first request starts the market)."""
    with Sim("--market", "%d:2000" % seed) as sim:
        c = await Client().connect(sim.port)
        c.send(mkt_depth(1, "AAPL", rows=3, exchange="NASDAQ", smart=0))
        out = []
        while len(out) < count:
            out += for_req([await c.next()], 1, DEPTH)
        c.close()
        return out[:count]


async def same_seed_same_market():
    a, b, other = await asyncio.gather(first_changes(9), first_changes(9), first_changes(10))
    if a != b:
        raise AssertionError("the same seed gave different markets: %s" % (
            next((x, y) for x, y in zip(a, b) if x != y),))
    check(a != other, "another seed gave the same market")
    apply_depth(a, 3)


# Requests TWS refuses, and the code each gets (with the request's id).
REFUSALS = [
    ("depth without a live subscription", lambda i: mkt_depth(i, "TSLA"), "354"),
    ("tick-by-tick without a live subscription", lambda i: tick_by_tick(i, "TSLA"), "10089"),
    ("depth of an unknown contract", lambda i: mkt_depth(i, "ZZZZ"), "200"),
    ("tick-by-tick of an unknown contract", lambda i: tick_by_tick(i, "ZZZZ"), "200"),
    ("a stream without a live subscription", lambda i: mkt_data(i, "TSLA"), "354"),
]


async def refusals():
    with Sim("--market", "3:300") as sim:
        c = await Client().connect(sim.port)
        for i, (what, request, code) in enumerate(REFUSALS, start=10):
            c.send(request(i))
            err = await c.until(lambda m: m[0] == "4" and m[2] == str(i))
            check(err[-1][3] == code, "%s: %s" % (what, err[-1]))
        # The limits: three depth and three tick-by-tick streams at once.
        for i in range(3):
            c.send(mkt_depth(20 + i, ["AAPL", "MSFT", "AAPL"][i]))
            c.send(tick_by_tick(30 + i, "MSFT"))
        c.send(mkt_depth(23, "MSFT"))
        c.send(tick_by_tick(33, "AAPL"))
        errors = [m for m in await c.until(lambda m: m[0] == "4" and m[2] == "33") if m[0] == "4" and m[2] != "-1"]
        check([m[2:4] for m in errors] == [["23", "309"], ["33", "10190"]], "limits: %s" % errors)
        # A freed depth line can be taken again.
        c.send([11, 1, 20, 1])
        c.send(mkt_depth(24, "MSFT"))
        got = await c.until(lambda m: m[0] in DEPTH + ("4",) and m[2] == "24")
        check(got[-1][0] in DEPTH, "depth after a cancel refused: %s" % got[-1])
        # Delayed data in force: the stream comes in the delayed tick types, and stays in them as it moves.
        c.send([59, 1, 3])
        c.send(mkt_data(40, "TSLA"))
        start = await c.until(lambda m: m[0] == "4" and m[2] == "40")
        check(start[-1][3] == "10167" and ["58", "1", "40", "3"] in start, "delayed start: %s" % start)
        got = for_req(await c.during(1.0), 40, ("1", "2", "46"))
        check(got and all(int(m[3]) in (66, 67, 68, 69, 70, 71, 74, 88, 75) for m in got),
              "delayed stream outside the delayed tick types: %s" % got[:5])
        # The scenario's previous close, once, as the delayed close tick.
        closes = [m for m in got if m[0] == "1" and m[3] == "75"]
        check(len(closes) == 1 and float(closes[0][4]) == 246.3, "delayed close: %s" % closes)
        c.close()


def order(order_id, action, qty, limit):
    fields = {name: "" for name in P.CLIENT_LAYOUTS["placeOrder"]}
    fields.update(msgId=3, orderId=order_id, symbol="AAPL", secType="STK", exchange="SMART", currency="USD",
                  action=action, totalQuantity=qty, orderType="LMT", lmtPrice=limit, tif="DAY",
                  account="DU1234567", transmit=1)
    return [fields[name] for name in P.CLIENT_LAYOUTS["placeOrder"]]


async def resting_order_fills():
    with Sim("--market", "4:3000") as sim:
        c = await Client().connect(sim.port)
        c.send([61, 1])  # reqPositions
        before = [m for m in await c.until(lambda m: m[0] == "62") if m[0] == "61" and m[4] == "AAPL"]
        held = float(before[0][14]) if before else 0.0
        c.send(mkt_data(1, "AAPL"))
        got = await c.until(lambda m: m[0] == "1" and m[3] == "1")
        bid = float(got[-1][4])
        # The stream starts with the previous close (tick 9) after the quote's values.
        got += await c.until(lambda m: m[0] == "1" and m[3] == "9")
        check(float(got[-1][4]) == 187.91, "previous close: %s" % got[-1])
        limit = round(bid - 0.02, 2)  # below the market: it rests, until the walk comes down to it
        c.send(order(100, "BUY", "10", limit))
        got = await c.until(lambda m: m[0] == "3" and m[1] == "100" and m[2] != "PreSubmitted")
        check(got[-1][2] == "Submitted", "not resting: %s" % got[-1])
        got += await c.until(lambda m: m[0] == "3" and m[1] == "100" and m[2] == "Filled")
        execs = [m for m in got if m[0] == "11" and m[2] == "100"]
        check(len(execs) == 1 and float(execs[0][20]) <= limit, "fill above the limit %s: %s" % (limit, execs))
        asks = [float(m[4]) for m in for_req(got, 1, ("1",)) if m[3] == "2"]
        check(asks and asks[-1] <= limit, "filled before the ask reached the limit: %s" % asks[-3:])
        pos = await c.until(lambda m: m[0] == "61" and m[4] == "AAPL")
        check(float(pos[-1][14]) == held + 10, "position after the fill: %s (was %s)" % (pos[-1][14], held))
        c.close()


async def message_rate_limit():
    """With TWS's limit of 50 messages a second in the scenario, the 51st within a second is refused with
    error 100 and not carried out; what comes in the next second is taken again."""
    with open(SCENARIO, encoding="utf-8") as f:
        scenario = json.load(f)
    scenario["max_messages_per_second"] = 50
    path = os.path.join(tempfile.mkdtemp(), "paced.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(scenario, f)
    with Sim("--market", "8:100", scenario=path) as sim:
        c = await Client().connect(sim.port)  # startApi is the first message of the second
        for i in range(49):
            c.send(mkt_data(100 + i, "AAPL", snapshot=1))
        c.send(mkt_depth(200, "AAPL"))
        got = await c.until(lambda m: m[0] == "4" and m[3] == "100")
        check(for_req(got, 148, ("57",)), "a message within the limit not answered")
        check(not for_req(got, 200, DEPTH), "the message beyond the limit was carried out")
        t0 = time.monotonic()
        while time.monotonic() - t0 < 1.1:
            await c.during(0.2)
        c.send(mkt_depth(201, "AAPL"))
        got = await c.until(lambda m: m[0] in DEPTH and m[2] == "201")
        check(not [m for m in got if m[0] == "4" and m[3] == "100"], "refused after the second passed")
        c.close()
        refused = [e for e in sim.recorded() if e.get("ignored") == "rate"]
        check(len(refused) == 1 and refused[0]["name"] == "reqMktDepth", "recorded refusals: %s" % refused)


async def main():
    await rate_and_cancel()
    await same_seed_same_market()
    await refusals()
    await resting_order_fills()
    await message_rate_limit()
    print("tws market check passed")


if __name__ == "__main__":
    asyncio.run(main())
