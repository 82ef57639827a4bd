#!/usr/bin/env python3
"""From a hotkey's bytes read by the terminal to its order request written to the broker's socket.

Runs the real program (build/cli/kestrix-cli tui AAPL -> kestrix-tui) under a private tmux server against
the simulated TWS, arms it, then presses `C` (the built-in close of half the position, an opposite market
order; it needs no quote) --presses times, one press every half second (beyond the desk's debounce), on an
AAPL position of 2^40 shares so every press halves a position that is still there. strace, attached to the terminal process by its id, gives
each read of standard input and each send of the order (a TWS API frame of more than 100 bytes), with
their times; the figure is the time from the read that brought the key to the next such write, on any of
the program's threads. strace's own stops add to both ends: the figures are an upper bound.

  bench/tui_key_to_order.py [--presses N] [--key C|!] [--bin build/cli/kestrix-cli]
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))
from tui_cpu import find_terminal, tmux  # noqa: E402

LINE = re.compile(r"^(\d+)\s+(\d+\.\d+)\s+(read|write|sendto)\((\d+),\s*\"(.*?)\"(?:\.\.\.)?,\s*\d+.*\)\s*=\s*(\d+)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--presses", type=int, default=40)
    ap.add_argument("--key", default="C", choices=["C", "!"],
                    help="C: close half (re-reads the position from TWS first); !: buy 1 at the ask (a streamed quote)")
    ap.add_argument("--bin", default=str(ROOT / "build/cli/kestrix-cli"))
    a = ap.parse_args()
    home = Path(tempfile.mkdtemp(prefix="kx-tui-keys."))
    server = f"kx-tui-keys-{os.getpid()}"
    scenario = json.loads((ROOT / "sim/tws/demo.json").read_text())
    scenario["positions"][0]["position"] = str(2 ** 40)  # AAPL
    (home / "scenario.json").write_text(json.dumps(scenario))
    sim = subprocess.Popen([sys.executable, str(ROOT / "sim/tws/server.py"), "--scenario", str(home / "scenario.json"),
                            "--port", "0", "--exit-on-stdin-eof"] + (["--market", "7:20"] if a.key == "!" else []), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           text=True)
    tracer = None
    try:
        port = next(int(line.split()[1]) for line in sim.stdout if line.startswith("PORT "))
        cfg = home / ".config/kestrix/config.toml"
        cfg.parent.mkdir(parents=True)
        cfg.write_text(f'[broker]\nbroker_type = "ibkr"\nbase_url = "http://127.0.0.1:1/"\n'
                       f'gateway_address = "127.0.0.1:{port}"\n\n[account]\nid = "DU1234567"\n\n'
                       f'[tui]\nmax_order_quantity = 1e15\nmax_order_value = 1e18\n')
        tmux(server, "new-session", "-d", "-x", "160", "-y", "48", "-s", "t",
             f"env HOME={home} XDG_RUNTIME_DIR={home} {a.bin} tui AAPL; exec sleep 3600")
        pid = find_terminal(int(tmux(server, "display-message", "-p", "-t", "t", "#{pane_pid}").strip()))
        deadline = time.time() + 30
        while "CLOSE " not in tmux(server, "capture-pane", "-p", "-t", "t") and time.time() < deadline:
            time.sleep(0.1)
        tmux(server, "send-keys", "-t", "t", "-l", ":arm")
        tmux(server, "send-keys", "-t", "t", "Enter")
        while "ARMED" not in tmux(server, "capture-pane", "-p", "-t", "t") and time.time() < deadline:
            time.sleep(0.1)
        log = home / "trace.log"
        tracer = subprocess.Popen(["strace", "-f", "-ttt", "-s", "16", "-e", "trace=read,write,sendto", "-o", str(log),
                                   "-p", str(pid)], stderr=subprocess.DEVNULL)
        time.sleep(1.0)
        for _ in range(a.presses):
            tmux(server, "send-keys", "-t", "t", "-l", a.key)
            time.sleep(0.5)
        time.sleep(0.5)
        tracer.terminate()
        tracer.wait(timeout=10)
        tracer = None
        latencies, key_at = [], None
        for line in log.read_text().splitlines():
            m = LINE.match(line)
            if not m:
                continue
            _, at, call, fd, data, size = m.groups()
            if call == "read" and fd == "0" and data == a.key:
                key_at = float(at)
            # The TWS API frame: a 4-byte length first (the audit log's lines begin with digits).
            elif call in ("write", "sendto") and int(fd) > 2 and int(size) > 100 and data.startswith("\\0") \
                    and key_at is not None:
                latencies.append((float(at) - key_at) * 1000)
                key_at = None
        latencies.sort()
        if not latencies:
            raise SystemExit("no key was seen to an order")
        p = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))]  # noqa: E731
        print(f"{len(latencies)} presses: key read -> order written p50 {p(0.5):.3f} ms, p99 {p(0.99):.3f} ms, "
              f"max {latencies[-1]:.3f} ms (under strace)")
    finally:
        if tracer:
            tracer.terminate()
        tmux(server, "kill-server")
        sim.stdin.close()
        sim.wait(timeout=10)
        if not os.environ.get("KX_BENCH_KEEP"):
            shutil.rmtree(home, ignore_errors=True)
        else:
            print(home)


if __name__ == "__main__":
    main()
