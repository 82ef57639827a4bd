"""The moving market on the platform's stream: QUOTE, LADDER (whole ladders) and TIME_AND_SALE messages for
the symbols each session subscribed (PUT /api/marketdata, /api/marketdepth, /api/timeandsale), from the
changes of the shared market model (sim/market/market.py). A removal stops them."""

import asyncio
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "market"))

import market as M  # noqa: E402
from market import parse_option  # noqa: E402,F401

import atmosphere  # noqa: E402

# Messages per frame of the market's pushes, and the most a session may have waiting: beyond it the oldest
# are dropped (a stream that cannot keep up sees the latest market, and the simulator stays bounded).
FRAME_MESSAGES = 32
BACKLOG_LIMIT = 20000


def now_ms():
    return int(time.time() * 1000)


def quote_record(book):
    last = book.last_price
    return {"symbol": book.symbol, "bid": book.bid, "ask": book.ask,
            "markPrice": last if last is not None else round((book.bid + book.ask) / 2, 6), "date": now_ms()}


def ladder_record(book, model_filter):
    def levels(rows):
        return [{"price": book.price(lvl.ticks), "size": lvl.size,
                 "marketMakerTOs": [{"exchangeCode": lvl.maker, "size": lvl.size}]} for lvl in rows]
    return {"orderBookSymbol": {"symbol": book.symbol, "modelFilter": model_filter},
            "bids": levels(book.bids), "asks": levels(book.asks)}


def trade_record(book, trade):
    price, size, maker, side = trade
    return {"symbol": book.symbol, "list": [{"time": now_ms(), "exchangeCode": maker, "price": price,
                                             "size": size, "type": "TRADE",
                                             "side": "ASK" if side == M.ASK else "BID"}]}


class Subscriptions:
    """One session's market subscriptions."""

    def __init__(self):
        self.quotes = set()
        self.depth = {}  # symbol -> model filters, in the order subscribed
        self.trades = set()
        self.pending = []
        self.sender = None


class MarketStream:
    def __init__(self, config, quotes, push_frames):
        """config: the market block (None: the market stands still); push_frames(session, messages) is a
        coroutine that writes messages to the session's streams."""
        self.enabled = config is not None
        self.market = M.Market(dict(config or {"seed": 1, "rate": 1}), quotes)
        self.push_frames = push_frames
        self.sessions = {}  # session -> Subscriptions
        self.fill_hooks = []
        self.tickers = []  # called once a second while the market moves (the accounts' metrics)
        self.ticker = None
        self.market.listeners.append(self.on_change)
        self.market.flushers.append(self.flush)

    def book(self, symbol):
        return self.market.book(symbol) if self.enabled else None

    def subs(self, sess):
        s = self.sessions.get(sess)
        if s is None:
            s = self.sessions[sess] = Subscriptions()
        return s

    def started(self):
        if self.enabled:
            self.market.start()
            if self.ticker is None:
                self.ticker = asyncio.get_running_loop().create_task(self.tick())

    async def tick(self):
        while True:
            await asyncio.sleep(1.0)
            for ticker in self.tickers:
                ticker()

    def queue(self, sess, msgs):
        """Messages that go out in order with the market's (the first quote or ladder of a subscription:
        pushed later, it would overwrite newer changes)."""
        self.subs(sess).pending.extend(msgs)
        self.flush()

    def on_change(self, book, ch):
        sym = book.symbol
        for sess, s in self.sessions.items():
            if ch.quote and sym in s.quotes:
                s.pending.append(atmosphere.envelope("QUOTE", [quote_record(book)], None))
            if ch.ops and sym in s.depth:
                s.pending.append(atmosphere.envelope("LADDER", [ladder_record(book, f) for f in s.depth[sym]], None))
            if ch.trade is not None and sym in s.trades:
                s.pending.append(atmosphere.envelope("TIME_AND_SALE", [trade_record(book, ch.trade)], None))
        for hook in self.fill_hooks:
            hook(book, ch)

    def flush(self):
        for sess, s in self.sessions.items():
            if len(s.pending) > BACKLOG_LIMIT:
                del s.pending[:len(s.pending) - BACKLOG_LIMIT]
            if s.pending and s.sender is None:
                s.sender = asyncio.get_running_loop().create_task(self.send(sess, s))

    async def send(self, sess, s):
        try:
            while s.pending and sess.conns:
                msgs, s.pending = s.pending, []
                await self.push_frames(sess, msgs, per=FRAME_MESSAGES)
            s.pending.clear()
        finally:
            s.sender = None
