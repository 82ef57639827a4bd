#!/usr/bin/env python3
"""From a hotkey's bytes read by the terminal to its order request written to the broker's socket.

Runs the real program (build/cli/kestrix-cli tui AAPL -> kestrix-tui) under a private tmux server against
the simulated TWS, arms it, then presses `!` (the built-in BUY 1 at the ask) --presses times, one press
every half second (beyond the desk's debounce). strace, attached to the terminal process by its id, gives
each read of standard input and each write of the order (a write of more than 100 bytes to a socket), with
their times; the figure is the time from the read that brought the key to the next such write, on any of
the program's threads. strace's own stops add to both ends: the figures are an upper bound.

  bench/tui_key_to_order.py [--presses N] [--bin build/cli/kestrix-cli]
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

LINE = re.compile(r"^(\d+)\s+(\d+\.\d+)\s+(read|write)\((\d+),\s*\"(.*?)\"(?:\.\.\.)?,\s*\d+\)\s*=\s*(\d+)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--presses", type=int, default=40)
    ap.add_argument("--bin", default=str(ROOT / "build/cli/kestrix-cli"))
    a = ap.parse_args()
    home = Path(tempfile.mkdtemp(prefix="kx-tui-keys."))
    server = f"kx-tui-keys-{os.getpid()}"
    scenario = json.loads((ROOT / "sim/tws/demo.json").read_text())
    (home / "scenario.json").write_text(json.dumps(scenario))
    sim = subprocess.Popen([sys.executable, str(ROOT / "sim/tws/server.py"), "--scenario", str(home / "scenario.json"),
                            "--port", "0", "--exit-on-stdin-eof"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           text=True)
    tracer = None
    try:
        port = next(int(line.split()[1]) for line in sim.stdout if line.startswith("PORT "))
        cfg = home / ".config/kestrix/config.toml"
        cfg.parent.mkdir(parents=True)
        cfg.write_text(f'[broker]\nbroker_type = "ibkr"\nbase_url = "http://127.0.0.1:1/"\n'
                       f'gateway_address = "127.0.0.1:{port}"\n\n[account]\nid = "DU1234567"\n\n'
                       f'[tui]\nmax_order_quantity = 1000000\nmax_order_value = 100000000\n')
        tmux(server, "new-session", "-d", "-x", "160", "-y", "48", "-s", "t",
             f"env HOME={home} XDG_RUNTIME_DIR={home} {a.bin} tui AAPL; exec sleep 3600")
        pid = find_terminal(int(tmux(server, "display-message", "-p", "-t", "t", "#{pane_pid}").strip()))
        deadline = time.time() + 30
        while "BUY 1 AAPL LMT" not in tmux(server, "capture-pane", "-p", "-t", "t") and time.time() < deadline:
            time.sleep(0.1)
        tmux(server, "send-keys", "-t", "t", "-l", ":arm")
        tmux(server, "send-keys", "-t", "t", "Enter")
        while "ARMED" not in tmux(server, "capture-pane", "-p", "-t", "t") and time.time() < deadline:
            time.sleep(0.1)
        log = home / "trace.log"
        tracer = subprocess.Popen(["strace", "-f", "-ttt", "-s", "16", "-e", "trace=read,write", "-o", str(log),
                                   "-p", str(pid)], stderr=subprocess.DEVNULL)
        time.sleep(1.0)
        for _ in range(a.presses):
            tmux(server, "send-keys", "-t", "t", "-l", "!")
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
            if call == "read" and fd == "0" and data == "!":
                key_at = float(at)
            elif call == "write" and int(fd) > 2 and int(size) > 100 and key_at is not None:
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
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
