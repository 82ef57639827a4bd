"""A moving simulated market, shared by the loopback simulators (Python 3, standard library only).

Per symbol a seeded random walk of the quote over a book of N contiguous price levels per side, each level
posted by a market maker, and prints at the bid or at the ask. The market advances in steps; each step
changes one symbol and yields one Change, which a simulator renders in its own wire form (whole ladders,
or the level operations that turn the previous book into the new one).

Same seed, same market: the steps of a symbol come from a generator seeded with the seed and the symbol
alone, so the n-th change of a symbol is the same in every run, whatever the timing, the other symbols or
the subscribers. The clock only decides when a step happens: steps are spread over the symbols in turn at
the configured rate (steps per second in all).
"""

import asyncio
import random
import time

MAKERS = ("NSDQ", "ARCA", "EDGX", "BATS", "IEX", "MEMX")
INSERT, UPDATE, DELETE = 0, 1, 2
ASK, BID = 0, 1  # the side numbers of a depth operation

# A step's kind, drawn with these weights: the quote moves, a level's size changes, a print.
KINDS = (("move", 3), ("size", 4), ("trade", 3))
PULL = 0.01  # per tick away from the start, taken off the chance of a further step away


def parse_option(text):
    """"SEED:RATE" (the --market option) -> {"seed": int, "rate": float}; ValueError when malformed."""
    seed, sep, rate = text.partition(":")
    if not sep:
        raise ValueError("expected SEED:RATE, for example 7:200")
    value = float(rate)
    if not value > 0:
        raise ValueError("the rate must be a positive number of updates per second")
    return {"seed": int(seed), "rate": value}


class Level:
    __slots__ = ("ticks", "size", "maker")

    def __init__(self, ticks, size, maker):
        self.ticks = ticks
        self.size = size
        self.maker = maker


class Change:
    """What one step did to a symbol. ops: (side, operation, position, Level or None) in the order they
    apply; quote: the best bid or ask (price or size) changed; trade: (price, size, maker, side) or None."""
    __slots__ = ("symbol", "seq", "ops", "quote", "trade")

    def __init__(self, symbol, seq):
        self.symbol = symbol
        self.seq = seq
        self.ops = []
        self.quote = False
        self.trade = None


class Book:
    """One symbol: prices in ticks, bids best first (falling), asks best first (rising), contiguous."""

    def __init__(self, symbol, seed, start, levels, tick):
        self.symbol = symbol
        self.tick = tick
        self.levels = levels
        self.rng = random.Random("%s/%s" % (seed, symbol))
        self.seq = 0
        bid = max(levels + 1, round(start.get("bid", 100.0) / tick))
        ask = round(start.get("ask", bid * tick + tick) / tick)
        spread = max(1, ask - bid)
        self.max_spread = max(3, spread)  # the walk starts at the scenario's quote
        self.anchor = bid
        self.bids = [self.new_level(bid - i) for i in range(levels)]
        self.asks = [self.new_level(bid + spread + i) for i in range(levels)]
        last = start.get("last")
        self.last = round(last / tick) if last is not None else None
        self.last_size = start.get("lastSize", 0)
        self.volume = int(start.get("volume", 0)) * 100  # shares
        # The previous day's close (the scenario's "close"): it stands still while the day's market moves.
        self.close = start.get("close")
        self.last_time = time.time()

    def new_level(self, ticks):
        return Level(ticks, 100 * self.rng.randint(1, 20), self.rng.choice(MAKERS))

    def price(self, ticks):
        return round(ticks * self.tick, 6)

    @property
    def bid(self):
        return self.price(self.bids[0].ticks)

    @property
    def ask(self):
        return self.price(self.asks[0].ticks)

    @property
    def bid_size(self):
        return self.bids[0].size

    @property
    def ask_size(self):
        return self.asks[0].size

    @property
    def last_price(self):
        return None if self.last is None else self.price(self.last)

    def spread(self):
        return self.asks[0].ticks - self.bids[0].ticks

    # ---- Steps ----

    def step(self):
        self.seq += 1
        ch = Change(self.symbol, self.seq)
        r = self.rng
        kind = r.choices([k for k, _ in KINDS], [w for _, w in KINDS])[0]
        if kind == "move":
            # The walk leans back toward where it started (a few ticks either way at most, as a busy stock's
            # quote over minutes): a long run neither drifts off nor leaves a resting order unreached.
            up = r.random() < min(0.9, max(0.1, 0.5 - PULL * (self.bids[0].ticks - self.anchor)))
            if self.bids[0].ticks <= self.levels + 1:
                up = True  # the walk stays above zero
            which = r.choice(("both", "bid", "ask"))
            spread = self.spread()
            # A single side moves only where the spread stays within one to three ticks (or the start's).
            if which == "bid" and not (1 <= spread - (1 if up else -1) <= self.max_spread):
                which = "both"
            if which == "ask" and not (1 <= spread + (1 if up else -1) <= self.max_spread):
                which = "both"
            if which in ("both", "bid"):
                self.shift(ch, BID, up)
            if which in ("both", "ask"):
                self.shift(ch, ASK, up)
            ch.quote = True
        elif kind == "size":
            side = r.choice((BID, ASK))
            rows = self.bids if side == BID else self.asks
            pos = r.randrange(self.levels)
            lvl = rows[pos]
            lvl.size = 100 * r.randint(1, 20)
            lvl.maker = r.choice(MAKERS)
            ch.ops.append((side, UPDATE, pos, lvl))
            ch.quote = pos == 0
        else:
            at_ask = r.random() < 0.5  # a buyer takes the ask, a seller hits the bid
            side = ASK if at_ask else BID
            top = (self.asks if at_ask else self.bids)[0]
            size = min(top.size, 100 * r.randint(1, 5))
            ch.trade = (self.price(top.ticks), size, top.maker, side)
            self.last, self.last_size = top.ticks, size
            self.volume += size
            self.last_time = time.time()
            top.size -= size
            if top.size <= 0:
                top.size = 100 * r.randint(1, 20)  # the maker posts again at the same price
            ch.ops.append((side, UPDATE, 0, top))
            ch.quote = True
        return ch

    def shift(self, ch, side, up):
        """One side's prices move one tick; the book keeps its N contiguous levels. Bids up: a new best bid
        comes in at the top and the last level drops out; asks up: the best ask goes and a level is added at
        the far end (and the reverse when moving down)."""
        rows = self.bids if side == BID else self.asks
        n = self.levels
        toward_top = up if side == BID else not up  # does the best price of this side improve?
        if toward_top:
            best = rows[0].ticks + (1 if side == BID else -1)
            lvl = self.new_level(best)
            rows.insert(0, lvl)
            ch.ops.append((side, INSERT, 0, lvl))
            rows.pop()
            ch.ops.append((side, DELETE, n, None))
        else:
            rows.pop(0)
            ch.ops.append((side, DELETE, 0, None))
            far = rows[-1].ticks + (-1 if side == BID else 1)
            lvl = self.new_level(far)
            rows.append(lvl)
            ch.ops.append((side, INSERT, n - 1, lvl))

    def snapshot_ops(self):
        """The whole book as inserts, best first on each side (how a depth stream starts)."""
        ops = []
        for side, rows in ((BID, self.bids), (ASK, self.asks)):
            for pos, lvl in enumerate(rows):
                ops.append((side, INSERT, pos, lvl))
        return ops


class Market:
    """Every symbol's book and the clock that steps them. Listeners are called with each Change (sync,
    within one turn of the event loop for all the steps due), then `flush` once per turn so that a simulator
    can write a turn's messages together."""

    def __init__(self, config, quotes, tick=0.01):
        """config: {"seed", "rate", "levels" (5), "symbols" (default: every quoted symbol)};
        quotes: {SYMBOL: {"bid", "ask", "last", ...}} the start of each walk."""
        self.seed = int(config.get("seed", 1))
        self.rate = float(config.get("rate", 10))
        self.levels = int(config.get("levels", 5))
        names = config.get("symbols") or sorted(quotes)
        self.books = {s: Book(s, self.seed, quotes.get(s, {}), self.levels, tick) for s in names}
        self.order = list(self.books)
        self.listeners = []
        self.flushers = []
        self.task = None
        self.steps = 0

    def book(self, symbol):
        return self.books.get(symbol)

    def start(self):
        """Starts the clock at the first use (a subscription or an order), so that a fresh simulator's
        first changes are those of step one."""
        if self.task is None and self.order:
            self.task = asyncio.get_running_loop().create_task(self.run())

    def advance(self, n):
        """n steps, symbols in turn; the listeners see each change."""
        for _ in range(n):
            book = self.books[self.order[self.steps % len(self.order)]]
            self.steps += 1
            ch = book.step()
            for listener in self.listeners:
                listener(book, ch)
        for flush in self.flushers:
            flush()

    async def run(self):
        t0 = time.monotonic()
        done = 0
        # After a stall (a paused process) the market takes up its pace again instead of racing through
        # every step it missed.
        burst = max(1, int(self.rate * 0.25))
        while True:
            now = time.monotonic()
            due = int((now - t0) * self.rate)
            n = due - done
            if n > burst:
                t0 += (n - burst) / self.rate
                n = burst
            if n > 0:
                self.advance(n)
                done += n
            await asyncio.sleep(max(0.001, t0 + (done + 1) / self.rate - time.monotonic()))
