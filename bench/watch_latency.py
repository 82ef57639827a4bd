#!/usr/bin/python3
"""From the simulator's write to the `watch --json` line: how late the lines are and whether memory stays
flat over a long feed.

Starts the simulated DXtrade platform with a moving market (--market SEED:RATE, every symbol of a small
scenario), runs `kestrix-cli watch SYMBOLS --depth --trades --json` against it and reads its lines as they
come. The simulator stamps each QUOTE and each print with the wall-clock millisecond it builds the message
in (CLOCK_REALTIME, the turn in which it is written); the bench takes the same clock when it has read the
line, so a line's lateness is read time minus stamp (1 ms resolution, both on this machine). Reports the
percentiles of the lateness, the lines per second, and the program's resident memory sampled once a second
(after a warm-up) at the start, the end and its highest. Run it inside tests/with-keyring (a private
keyring and HOME for the demo credentials):

    tests/with-keyring /usr/bin/python3 bench/watch_latency.py build/cli/kestrix-cli [--rate 5000] [--seconds 600]
"""

import argparse
import json
import os
import selectors
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SYMBOLS = ["AAPL", "MSFT", "NVDA", "TSLA", "AMZN", "META", "GOOG", "SPY", "QQQ", "AMD"]


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--rate", type=int, default=5000, help="market steps per second in all")
    ap.add_argument("--seconds", type=int, default=600, help="how long the feed runs (default ten minutes)")
    ap.add_argument("--warmup", type=int, default=10)
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="kx-watch-bench-")
    quotes = {s: {"bid": 100.0 + i * 10, "ask": 100.04 + i * 10, "last": 100.02 + i * 10} for i, s in enumerate(SYMBOLS)}
    scenario = {"username": "demo", "password": "demo-password",
                "accounts": [{"id": "P1", "accountCode": "PAPER-1", "paperMoney": True, "positions": []}],
                "current_account": "P1", "quotes": quotes}
    with open(os.path.join(work, "scenario.json"), "w") as f:
        json.dump(scenario, f)
    sim = subprocess.Popen([sys.executable, os.path.join(HERE, "..", "sim", "dxtrade", "server.py"), "--scenario",
                            os.path.join(work, "scenario.json"), "--port", "0", "--market", "1:%d" % args.rate],
                           stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    watch = None
    try:
        port = int(sim.stdout.readline().split()[1])
        config = os.path.join(work, "config.toml")
        with open(config, "w") as f:
            f.write('[broker]\nbroker_type = "dxtrade"\nbase_url = "http://127.0.0.1:%d/"\n'
                    'username = "demo"\npassword = "demo-password"\n\n[account]\nid = "P1"\n' % port)
        env = dict(os.environ)
        env.pop("KESTRIX_DEBUG", None)
        watch = subprocess.Popen([args.binary, "--config", config, "--no-session", "watch", *SYMBOLS, "--depth",
                                  "--trades", "--json", "--duration", str(args.seconds + args.warmup + 30)],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        sel = selectors.DefaultSelector()
        sel.register(watch.stdout, selectors.EVENT_READ)
        late, lines, rss = [], 0, []
        pending = b""
        first = None
        next_sample = 0.0
        while True:
            now = time.monotonic()
            if first is not None and now - first >= args.warmup + args.seconds:
                break
            for _key, _ in sel.select(timeout=1.0):
                chunk = os.read(watch.stdout.fileno(), 1 << 20)
                if not chunk:
                    raise SystemExit("watch ended early (exit %s)" % watch.wait())
                read_ms = time.time() * 1000.0
                pending += chunk
                *whole, pending = pending.split(b"\n")
                if first is None:
                    first = time.monotonic()
                warm = time.monotonic() - first >= args.warmup
                for raw in whole:
                    lines += warm
                    if not warm:
                        continue
                    j = json.loads(raw)
                    if j.get("type") in ("quote", "trade") and "time" in j:
                        late.append(read_ms - j["time"])
            if first is not None and time.monotonic() - first >= args.warmup and time.monotonic() >= next_sample:
                rss.append(rss_mb(watch.pid))
                next_sample = time.monotonic() + 1.0
        print("rate %d steps/s, %d s after a %d s warm-up: %d lines (%.0f/s), %d stamped"
              % (args.rate, args.seconds, args.warmup, lines, lines / args.seconds, len(late)))
        print("lateness ms: p50 %.1f  p90 %.1f  p99 %.1f  p99.9 %.1f  max %.1f"
              % (percentile(late, 50), percentile(late, 90), percentile(late, 99), percentile(late, 99.9), max(late)))
        print("watch RSS MB: start %.1f  end %.1f  highest %.1f (%d samples)" % (rss[0], rss[-1], max(rss), len(rss)))
    finally:
        if watch is not None:
            watch.terminate()
            watch.wait()
        sim.terminate()
        sim.wait()


if __name__ == "__main__":
    main()
