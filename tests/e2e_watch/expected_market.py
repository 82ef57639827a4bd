#!/usr/bin/python3
"""The moving market of one symbol as the simulators compute it (sim/market/market.py), for the watch tests
to compare what the program printed with: with the same seed, start quote and levels, the n-th change of a
symbol is the same in every run. Prints one JSON line per state, the start first, then one per step:

    {"seq": n, "bid", "ask", "last", "bids": [[price, size, maker], ...], "asks": [...],
     "trade": [price, size, maker] or null, "quote": bool}

    expected_market.py SEED SYMBOL BID ASK LAST LEVELS STEPS
"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim", "market"))

import market  # noqa: E402


def state(book, seq, ch):
    def rows(levels):
        return [[book.price(lvl.ticks), lvl.size, lvl.maker] for lvl in levels]
    trade = None
    if ch is not None and ch.trade is not None:
        price, size, maker, _side = ch.trade
        trade = [price, size, maker]
    return {"seq": seq, "bid": book.bid, "ask": book.ask, "last": book.last_price, "bids": rows(book.bids),
            "asks": rows(book.asks), "trade": trade, "quote": ch is None or ch.quote}


def main():
    seed, symbol, bid, ask, last, levels, steps = sys.argv[1:8]
    book = market.Book(symbol, int(seed), {"bid": float(bid), "ask": float(ask), "last": float(last)},
                       int(levels), 0.01)
    out = [json.dumps(state(book, 0, None))]
    for n in range(1, int(steps) + 1):
        ch = book.step()
        out.append(json.dumps(state(book, n, ch)))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
