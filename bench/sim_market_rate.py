#!/usr/bin/python3
"""How fast the simulators' moving market goes out: starts a simulator with --market SEED:RATE, subscribes to
every symbol of its scenario (quotes, depth and prints) with a small client, and reports over a window the
market steps delivered per second (from the prints: three steps in ten are prints), the messages and bytes
per second, the simulator's CPU share and its resident memory at the start and the end of the window.

    bench/sim_market_rate.py tws|dxtrade [--rate 5000] [--seconds 10]
"""

import argparse
import asyncio
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "unit", "simmarket"))
sys.path.insert(0, os.path.join(HERE, "..", "sim", "market"))

import market  # noqa: E402

TRADE_SHARE = dict(market.KINDS)["trade"] / sum(w for _, w in market.KINDS)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024


async def measure(sim, run_window, seconds, share=1.0):
    """share: the part of the steps that fall on the subscribed symbols."""
    cpu0, rss0, t0 = cpu_seconds(sim.proc.pid), rss_mb(sim.proc.pid), time.monotonic()
    prints, messages, size = await run_window(seconds)
    elapsed = time.monotonic() - t0
    cpu = (cpu_seconds(sim.proc.pid) - cpu0) / elapsed
    print("steps/s %.0f  messages/s %.0f  MB/s %.2f  simulator CPU %.0f%%  RSS %.1f -> %.1f MB"
          % (prints / TRADE_SHARE / share / elapsed, messages / elapsed, size / elapsed / 1e6, cpu * 100, rss0,
             rss_mb(sim.proc.pid)))


async def tws(rate, seconds):
    import tws_market as T
    with T.Sim("--market", "1:%d" % rate) as sim:
        c = await T.Client().connect(sim.port)
        for i, sym in enumerate(("AAPL", "MSFT")):  # the live symbols
            c.send(T.mkt_data(10 + i, sym))
            c.send(T.mkt_depth(20 + i, sym))
            c.send(T.tick_by_tick(30 + i, sym))
        await c.until(lambda m: m[0] == "99")

        async def window(secs):
            prints = messages = size = 0
            end = time.monotonic() + secs
            while time.monotonic() < end:
                m = await c.next()
                messages += 1
                size += sum(len(f) + 1 for f in m) + 4
                prints += m[0] == "99"
            return prints, messages, size
        # Two of the scenario's three symbols have live data: they get two thirds of the steps.
        await measure(sim, window, seconds, 2 / 3)
        c.close()


async def dxtrade(rate, seconds):
    import dxtrade_market as D
    with D.Sim("1:%d" % rate) as sim:
        c = await D.Client().open(sim.base)
        symbols = ["AAPL", "MSFT", "TSLA", "SPY", "NVDA", "GME", "AMC"]
        await c.put("/api/marketdata", {"symbolsToAdd": symbols, "symbolsToRemove": []})
        await c.put("/api/marketdepth", {"symbolsToAdd": D.depth_entries(symbols), "symbolsToRemove": []})
        await c.put("/api/timeandsale", {"symbolsToAdd": symbols, "symbolsToRemove": []})
        await c.until(lambda m: m["type"] == "TIME_AND_SALE")

        async def window(secs):
            prints = messages = size = 0
            end = time.monotonic() + secs
            while time.monotonic() < end:
                msg = await c.ws.receive(timeout=5)
                size += len(msg.data)
                for piece in D.atmosphere.split_frame(msg.data):
                    messages += 1
                    prints += piece.startswith('{"type":"TIME_AND_SALE"')
            return prints, messages, size
        await measure(sim, window, seconds)
        await c.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("sim", choices=("tws", "dxtrade"))
    ap.add_argument("--rate", type=float, default=5000)
    ap.add_argument("--seconds", type=float, default=10)
    args = ap.parse_args()
    asyncio.run((tws if args.sim == "tws" else dxtrade)(args.rate, args.seconds))


if __name__ == "__main__":
    main()
