#!/usr/bin/env python3
"""CPU of the trading terminal with a live connection, idle and under a moving market, and how far the
screen falls behind the stream.

Runs the real program (build/cli/kestrix-cli tui AAPL, which hands over to kestrix-tui) under a private tmux
server against the simulated TWS (sim/tws/server.py) with a private HOME, reads the terminal process's CPU
time from /proc over a window, and ends everything it started by its own process id or server name.

  bench/tui_cpu.py [--rate N] [--seconds S] [--bin build/cli/kestrix-cli]

--rate 0 (the default) is the idle figure: the market stands still and only the status line's clock moves.
The lag: the status line shows the age of the active symbol's last quote as of the frame drawn ("q 0.1s");
sampled every 100 ms, it is how far behind the stream the screen is (the frame's own age plus the time
since the last update); with a refresh of 100 ms and updates every few ms it stays near one refresh.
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


def tmux(server, *args):
    return subprocess.run(["tmux", "-L", server, "-f", "/dev/null", *args], capture_output=True, text=True).stdout


def cpu_seconds(pid):
    """CPU time of every thread of the process, in nanoseconds as the scheduler counts it (utime and stime in
    /proc/PID/stat count 10 ms ticks: 0.1% of a core over 10 s, too coarse for the idle figure)."""
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except (OSError, IndexError, ValueError):
            pass  # a thread that ended meanwhile
    return total / 1e9


def find_terminal(shell_pid):
    """The kestrix-tui process below the pane's shell."""
    for _ in range(200):
        for task in Path(f"/proc/{shell_pid}/task").iterdir():
            for child in (task / "children").read_text().split():
                try:
                    if Path(f"/proc/{child}/comm").read_text().strip() == "kestrix-tui":
                        return int(child)
                except OSError:
                    pass
        time.sleep(0.05)
    raise SystemExit("the terminal program did not start")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rate", type=int, default=0)
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--bin", default=str(ROOT / "build/cli/kestrix-cli"))
    a = ap.parse_args()
    home = Path(tempfile.mkdtemp(prefix="kx-tui-bench."))
    server = f"kx-tui-bench-{os.getpid()}"
    scenario = json.loads((ROOT / "sim/tws/demo.json").read_text())
    if a.rate > 0:
        scenario["market"] = {"seed": 7, "rate": a.rate}
    (home / "scenario.json").write_text(json.dumps(scenario))
    sim = subprocess.Popen([sys.executable, str(ROOT / "sim/tws/server.py"), "--scenario", str(home / "scenario.json"),
                            "--port", "0", "--exit-on-stdin-eof"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           text=True)
    try:
        port = None
        for line in sim.stdout:
            if line.startswith("PORT "):
                port = int(line.split()[1])
                break
        cfg = home / ".config/kestrix/config.toml"
        cfg.parent.mkdir(parents=True)
        cfg.write_text(f'[broker]\nbroker_type = "ibkr"\nbase_url = "http://127.0.0.1:1/"\n'
                       f'gateway_address = "127.0.0.1:{port}"\n\n[account]\nid = "DU1234567"\n')
        cmd = f"env HOME={home} XDG_RUNTIME_DIR={home} TERM=xterm-256color {a.bin} tui AAPL; exec sleep 3600"
        tmux(server, "new-session", "-d", "-x", "200", "-y", "60", "-s", "t", cmd)
        pid = find_terminal(int(tmux(server, "display-message", "-p", "-t", "t", "#{pane_pid}").strip()))
        deadline = time.time() + 30
        while "SAFE" not in tmux(server, "capture-pane", "-p", "-t", "t") and time.time() < deadline:
            time.sleep(0.1)
        time.sleep(1.0)  # settled: the subscriptions' first answers are in
        start_cpu, start_wall = cpu_seconds(pid), time.time()
        ages = []
        while time.time() - start_wall < a.seconds:
            m = re.search(r"\bq (\d+(?:\.\d+)?)s\b", tmux(server, "capture-pane", "-p", "-t", "t"))
            if m:
                ages.append(float(m.group(1)) * 1000)
            time.sleep(0.1)
        used = cpu_seconds(pid) - start_cpu
        wall = time.time() - start_wall
        print(f"rate {a.rate}/s: {100 * used / wall:.2f}% of a core over {wall:.1f} s")
        if ages and a.rate > 0:
            ages.sort()
            print(f"quote age on screen: p50 {ages[len(ages) // 2]:.0f} ms, max {ages[-1]:.0f} ms "
                  f"({len(ages)} samples)")
    finally:
        tmux(server, "kill-server")
        sim.stdin.close()
        sim.wait(timeout=10)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
