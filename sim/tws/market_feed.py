"""The moving market on the TWS wire: streaming quotes (tickPrice / tickSize / tickString), market depth
(updateMktDepth / updateMktDepthL2 inserts, updates and deletes) and tick-by-tick data, per subscription,
from the changes of the shared market model (sim/market/market.py)."""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "market"))

import market as M  # noqa: E402
from market import parse_option as parse_market_option  # noqa: E402,F401
import protocol as P  # noqa: E402

# Tick types of a quote, live and delayed: price, size of that price.
LIVE_TICKS = {"bid": (1, 0), "ask": (2, 3), "last": (4, 5), "volume": 8, "time": 45, "close": 9}
DELAYED_TICKS = {"bid": (66, 69), "ask": (67, 70), "last": (68, 71), "volume": 74, "time": 88, "close": 75}

# The exchange a market maker code stands for, in tick-by-tick prints and SMART depth rows.
EXCHANGES = {"NSDQ": "NASDAQ", "ARCA": "ARCA", "EDGX": "EDGX", "BATS": "BATS", "IEX": "IEX", "MEMX": "MEMX"}

# Above this many bytes waiting in a connection's socket buffer, market data for it is skipped: a client
# that does not read must not grow the simulator without bound.
BACKLOG_LIMIT = 8 << 20


def backlogged(conn):
    transport = conn.writer.transport
    return transport is None or transport.get_write_buffer_size() > BACKLOG_LIMIT


class QuoteSub:
    def __init__(self, conn, req_id, ticks):
        self.conn, self.req_id, self.ticks = conn, req_id, ticks
        self.sent = {}

    def values(self, book):
        """The quote values a stream starts with, in the order TWS sends them."""
        out = []
        for side, price, size in (("bid", book.bid, book.bid_size), ("ask", book.ask, book.ask_size),
                                  ("last", book.last_price, book.last_size)):
            if price is not None:
                out.append(P.tick_price(self.req_id, self.ticks[side][0], price, size, 1))
                out.append(P.tick_size(self.req_id, self.ticks[side][1], size))
                self.sent[side] = (price, size)
        out.append(P.tick_size(self.req_id, self.ticks["volume"], book.volume // 100))
        out.append(P.tick_string(self.req_id, self.ticks["time"], str(int(book.last_time))))
        if book.close is not None:
            # The previous close, once per stream as TWS sends it (no size goes with it).
            out.append(P.tick_price(self.req_id, self.ticks["close"], book.close, 0, 0))
        return out

    def on_change(self, book, ch):
        conn = self.conn
        if ch.quote:
            for side, price, size in (("bid", book.bid, book.bid_size), ("ask", book.ask, book.ask_size)):
                old = self.sent.get(side)
                if old == (price, size):
                    continue
                if old is None or old[0] != price:
                    conn.queue_fields(P.tick_price(self.req_id, self.ticks[side][0], price, size, 1))
                conn.queue_fields(P.tick_size(self.req_id, self.ticks[side][1], size))
                self.sent[side] = (price, size)
        if ch.trade is not None:
            price, size = ch.trade[0], ch.trade[1]
            conn.queue_fields(P.tick_price(self.req_id, self.ticks["last"][0], price, size, 0))
            conn.queue_fields(P.tick_size(self.req_id, self.ticks["last"][1], size))
            conn.queue_fields(P.tick_size(self.req_id, self.ticks["volume"], book.volume // 100))
            conn.queue_fields(P.tick_string(self.req_id, self.ticks["time"], str(int(book.last_time))))
            self.sent["last"] = (price, size)


class DepthSub:
    """rows: the rows per side the request asked for (at most the book's levels); l2: rows carry a market
    maker (updateMktDepthL2), smart: SMART depth (the maker field names the exchange)."""

    def __init__(self, conn, req_id, rows, l2, smart):
        self.conn, self.req_id, self.rows, self.l2, self.smart = conn, req_id, rows, l2, smart

    def message(self, book, side, op, pos, lvl):
        price = book.price(lvl.ticks) if lvl is not None else 0.0
        size = lvl.size if lvl is not None else 0
        if self.l2:
            maker = "" if lvl is None else EXCHANGES.get(lvl.maker, lvl.maker) if self.smart else lvl.maker
            return P.update_mkt_depth_l2(self.req_id, pos, maker, op, side, price, size, self.smart)
        return P.update_mkt_depth(self.req_id, pos, op, side, price, size)

    def start(self, book):
        return [self.message(book, side, op, pos, lvl) for side, op, pos, lvl in book.snapshot_ops()
                if pos < self.rows]

    def on_change(self, book, ch):
        k = self.rows
        full = k >= book.levels
        for side, op, pos, lvl in ch.ops:
            if full:
                self.conn.queue_fields(self.message(book, side, op, pos, lvl))
                continue
            if pos >= k:
                continue
            self.conn.queue_fields(self.message(book, side, op, pos, lvl))
            # A view of the first k rows: an insert pushes row k out of it, a delete pulls row k in.
            rows = book.bids if side == M.BID else book.asks
            if op == M.INSERT:
                self.conn.queue_fields(self.message(book, side, M.DELETE, k, None))
            elif op == M.DELETE:
                self.conn.queue_fields(self.message(book, side, M.INSERT, k - 1, rows[k - 1]))


class TickByTickSub:
    def __init__(self, conn, req_id, kind):
        self.conn, self.req_id, self.kind = conn, req_id, kind

    def on_change(self, book, ch):
        now = int(time.time())
        if self.kind in (1, 2) and ch.trade is not None:
            price, size, maker = ch.trade[0], ch.trade[1], ch.trade[2]
            self.conn.queue_fields(P.tick_by_tick_trade(self.req_id, self.kind, now, price, size,
                                                        EXCHANGES.get(maker, maker)))
        elif self.kind == 3 and ch.quote:
            self.conn.queue_fields(P.tick_by_tick_bid_ask(self.req_id, now, book.bid, book.ask, book.bid_size,
                                                          book.ask_size))
        elif self.kind == 4 and ch.quote:
            self.conn.queue_fields(P.tick_by_tick_midpoint(self.req_id, now, round((book.bid + book.ask) / 2, 6)))


class Feed:
    """The market of one simulator and the subscriptions on it, by symbol. With the market off the books
    stand still: depth requests get the book once, streams get their first values and nothing after."""

    def __init__(self, config, quotes):
        self.enabled = config is not None
        self.config = dict(config or {"seed": 1, "rate": 1})
        self.market = M.Market(self.config, quotes)
        self.subs = {}  # symbol -> {(conn, kind, req_id): sub}
        self.change_hooks = []  # called with (book, change) after the subscriptions (order fills)
        self.market.listeners.append(self.on_change)

    def limit(self, name, default):
        return int(self.config.get(name, default))

    def count(self, kind):
        return sum(1 for subs in self.subs.values() for key in subs if key[1] == kind)

    def add(self, symbol, conn, kind, req_id, sub):
        self.subs.setdefault(symbol, {})[(conn, kind, req_id)] = sub
        if self.enabled:
            self.market.start()

    def remove(self, conn, kind, req_id):
        """True when the connection had that subscription."""
        for subs in self.subs.values():
            if subs.pop((conn, kind, req_id), None) is not None:
                return True
        return False

    def drop_connection(self, conn):
        for subs in self.subs.values():
            for key in [k for k in subs if k[0] is conn]:
                del subs[key]

    def on_change(self, book, ch):
        for (conn, _, _), sub in list(self.subs.get(book.symbol, {}).items()):
            if not conn.closed and not backlogged(conn):
                sub.on_change(book, ch)
        for hook in self.change_hooks:
            hook(book, ch)
