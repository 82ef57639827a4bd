#!/usr/bin/env python3
"""From a hotkey's bytes to its order request on the broker's socket.

Runs the real program (build/cli/kestrix-cli tui AAPL -> kestrix-tui) on a terminal of its own (a pty this
script holds, 160x48) against the simulated TWS, arms it, then presses the key --presses times, one press
every half second (beyond the desk's debounce), on an AAPL position of 2^40 shares so that every close-half
press halves a position that is still there.

  bench/tui_key_to_order.py [--presses N] [--key C|!] [--measure sim|perf|strace] [--bin build/cli/kestrix-cli]

--key !  buys 1 at the ask of the streamed quote (the simulator's market moves 20 steps a second): its path
         holds no broker round trip. --key C (the default) closes half the position, which re-reads the
         position from TWS first (the close's safety rule): one round trip to the Python simulator.

--measure sim (the default): no tracer. The press's time is taken right before its byte is written to the
    terminal's pty; the end is the simulator's own record of the placeOrder message (`--record`: the time it
    decoded the frame). Both are CLOCK_MONOTONIC of this machine (Python's time.monotonic). The figure holds
    more than the program's part: the pty's delivery, waking the terminal, and the simulator's event loop
    reading and decoding the frame. It is the one the goal is read on: an upper bound no tracer distorts.
--measure perf: the kernel's own system call tracepoints (`perf trace`, root or perf_event_paranoid -1),
    written to a ring buffer: the program is not stopped, each traced call costs it a few microseconds.
    From the return of the read of standard input that brought the key (one byte, fd 0) to the return of
    the next send of 100 to 400 bytes on a socket, the placeOrder frame (in this run the program's other
    messages are 9, 20 and 511 bytes: reqPositions and its cancel, reqAccountSummary). The goal is read on
    this one: it is the span the goal names, the key's bytes read to the order written to the socket.
--measure strace: strace attached to the terminal process by its id gives each read of standard input and
    each placeOrder frame written to the socket (any thread); the figure is from the read that brought the
    key to that write. strace stops the program at every system call of every thread (the audit log, the
    wake-ups, the screen's writes): the figures are inflated, most of all under load; they show where the
    time goes (`KX_BENCH_KEEP=1` keeps the trace).

Presses that sent no order (refused: the audit log says why) are counted apart.
"""
import argparse
import fcntl
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def wait_for(what, deadline, step=0.02):
    while time.time() < deadline:
        got = what()
        if got:
            return got
        time.sleep(step)
    return None


class Record:
    """The simulator's record of the client's messages, read as it grows."""

    def __init__(self, path):
        self.path, self.offset, self.entries = path, 0, []

    def poll(self):
        if not self.path.exists():
            return self.entries
        with self.path.open("rb") as f:
            f.seek(self.offset)
            data = f.read()
        end = data.rfind(b"\n") + 1
        self.offset += end
        for line in data[:end].splitlines():
            self.entries.append(json.loads(line))
        return self.entries

    def named(self, name):
        return [e for e in self.poll() if e.get("name") == name]


class Pane:
    """The terminal program on a pty of ours; its output is read and thrown away as it comes."""

    def __init__(self, argv, env, cols=160, rows=48):
        self.master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))

        def own_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=env,
                                     preexec_fn=own_terminal, close_fds=True)
        os.close(slave)
        self.tail = b""
        self.reader = threading.Thread(target=self._drain, daemon=True)
        self.reader.start()

    def _drain(self):
        while True:
            try:
                data = os.read(self.master, 65536)
            except OSError:
                return
            if not data:
                return
            self.tail = (self.tail + data)[-65536:]

    def write(self, data):
        os.write(self.master, data)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.write(b"\x03")  # Ctrl+C: quits at once, sends nothing
                self.proc.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait(timeout=10)
        os.close(self.master)


# An strace line: pid, time, then the call (maybe unfinished) or a resumption.
STRACE = re.compile(r"^(\d+)\s+(\d+\.\d+)\s+(.*)$")
CALL = re.compile(r"^(read|write|sendto)\((\d+),\s*(.*)$")
RESUMED = re.compile(r"^<\.\.\. (read|write|sendto) resumed>\s*(.*)$")
DATA = re.compile(r'^"((?:[^"\\]|\\.)*)"')


def c_bytes(text):
    """strace's C-escaped string as bytes."""
    out, i = bytearray(), 0
    while i < len(text):
        c = text[i]
        if c != "\\":
            out += c.encode("latin-1", "replace")
            i += 1
            continue
        n = text[i + 1]
        simple = {"n": 10, "t": 9, "r": 13, "v": 11, "f": 12, "\\": 92, '"': 34}
        if n in simple:
            out.append(simple[n])
            i += 2
        elif n == "x":
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        else:
            m = re.match(r"[0-7]{1,3}", text[i + 1:])
            out.append(int(m.group(0), 8) & 0xFF)
            i += 1 + len(m.group(0))
    return bytes(out)


def strace_calls(text):
    """(time, call, fd, leading bytes) of every read/write/sendto, an interrupted one joined with its end: a
    read's data comes with its end (timed there), a write's with its start (timed there)."""
    pending = {}  # pid -> (call, fd) of a read waiting for its end
    for line in text.splitlines():
        m = STRACE.match(line)
        if not m:
            continue
        pid, at, rest = m.group(1), float(m.group(2)), m.group(3)
        call = CALL.match(rest)
        if call:
            name, fd, args = call.group(1), int(call.group(2)), call.group(3)
            if name == "read" and args.startswith("<unfinished"):
                pending[pid] = fd
                continue
            data = DATA.match(args)
            yield at, name, fd, c_bytes(data.group(1)) if data else b""
            continue
        resumed = RESUMED.match(rest)
        if resumed and resumed.group(1) == "read" and pid in pending:
            data = DATA.match(resumed.group(2))
            yield at, "read", pending.pop(pid), c_bytes(data.group(1)) if data else b""


def strace_latencies(text, key):
    """Milliseconds from each read of the key on standard input to the next placeOrder frame (TWS message 3:
    a 4-byte length, then "3\\0") written to a socket."""
    out, key_at = [], None
    for at, name, fd, data in strace_calls(text):
        if name == "read" and fd == 0 and data == key:
            key_at = at
        elif name in ("write", "sendto") and fd > 2 and data[4:6] == b"3\0" and key_at is not None:
            out.append((at - key_at) * 1000)
            key_at = None
    return out


# A `perf trace -T` line: the time in ms, the duration, the thread, the call and its result. A zero argument
# is not printed (a read of fd 0 shows no fd).
PERF = re.compile(r"^\s*(\d+\.\d+) \(\s*([\d.]+) ms\): \S+ (read|sendto)\((.*)\)\s+= (\d+)")


def perf_latencies(text):
    """Milliseconds from the return of each one-byte read of standard input to the return of the next send of
    100 to 400 bytes (sendto: the TWS connection's; the screen and the audit log use write)."""
    out, key_at = [], None
    for line in text.splitlines():
        m = PERF.match(line)
        if not m:
            continue
        at, took, call, args, result = float(m.group(1)), float(m.group(2)), m.group(3), m.group(4), int(m.group(5))
        fd = re.search(r"\bfd: (\d+)", args)
        fd = int(fd.group(1)) if fd else 0
        if call == "read" and fd == 0 and result == 1:
            key_at = at + took
        elif call == "sendto" and fd > 2 and 100 < result < 400 and key_at is not None:
            out.append(at + took - key_at)
            key_at = None
    return out


def percentiles(values):
    values = sorted(values)
    p = lambda q: values[min(len(values) - 1, int(q * len(values)))]  # noqa: E731
    return f"p50 {p(0.5):.3f} ms, p99 {p(0.99):.3f} ms, max {values[-1]:.3f} ms"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--presses", type=int, default=40)
    ap.add_argument("--key", default="C", choices=["C", "!"],
                    help="C: close half (re-reads the position from TWS first); !: buy 1 at the ask (a streamed quote)")
    ap.add_argument("--measure", default="sim", choices=["sim", "perf", "strace"])
    ap.add_argument("--bin", default=str(ROOT / "build/cli/kestrix-cli"))
    a = ap.parse_args()
    key = a.key.encode()
    home = Path(tempfile.mkdtemp(prefix="kx-tui-keys."))
    scenario = json.loads((ROOT / "sim/tws/demo.json").read_text())
    scenario["positions"][0]["position"] = str(2 ** 40)  # AAPL
    (home / "scenario.json").write_text(json.dumps(scenario))
    record = Record(home / "record.jsonl")
    sim = subprocess.Popen([sys.executable, str(ROOT / "sim/tws/server.py"), "--scenario", str(home / "scenario.json"),
                            "--port", "0", "--exit-on-stdin-eof", "--record", str(record.path)]
                           + (["--market", "7:20"] if a.key == "!" else []),
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    pane = tracer = None
    try:
        port = next(int(line.split()[1]) for line in sim.stdout if line.startswith("PORT "))
        cfg = home / ".config/kestrix/config.toml"
        cfg.parent.mkdir(parents=True)
        cfg.write_text(f'[broker]\nbroker_type = "ibkr"\nbase_url = "http://127.0.0.1:1/"\n'
                       f'gateway_address = "127.0.0.1:{port}"\n\n[account]\nid = "DU1234567"\n\n'
                       f'[tui]\nmax_order_quantity = 1e15\nmax_order_value = 1e18\n')
        audit = home / ".local/state/kestrix/tui-audit.log"
        audit_text = lambda: audit.read_text() if audit.exists() else ""  # noqa: E731
        env = {"HOME": str(home), "XDG_RUNTIME_DIR": str(home), "TERM": "xterm-256color",
               "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": os.environ.get("LANG", "C.UTF-8")}
        pane = Pane([a.bin, "tui", "AAPL"], env)
        deadline = time.time() + 30
        # Settled: the desk is up and the active symbol's streams are asked for (and a second for their answers).
        if not wait_for(lambda: "desk started SAFE" in audit_text() and record.named("reqMktData"), deadline):
            raise SystemExit("the terminal did not start:\n" + pane.tail.decode("utf-8", "replace")[-2000:])
        time.sleep(1.0)
        pane.write(b":arm\r")
        if not wait_for(lambda: "ARMED:" in audit_text(), deadline):
            raise SystemExit("the terminal did not arm: " + audit_text()[-2000:])
        if a.measure == "strace":
            log = home / "trace.log"
            tracer = subprocess.Popen(["strace", "-f", "-ttt", "-s", "16", "-e", "trace=read,write,sendto", "-o",
                                       str(log), "-p", str(pane.proc.pid)], stderr=subprocess.DEVNULL)
            time.sleep(1.0)
        elif a.measure == "perf":
            log = home / "perf-trace.log"
            tracer = subprocess.Popen(["perf", "trace", "-T", "-e", "read,sendto", "-o", str(log), "-p",
                                       str(pane.proc.pid)], stderr=subprocess.DEVNULL)
            time.sleep(1.5)
        latencies, unsent = [], 0
        for _ in range(a.presses):
            before = len(record.named("placeOrder"))
            written = time.monotonic()
            pane.write(key)
            placed = wait_for(lambda: record.named("placeOrder")[before:], time.time() + 0.45, step=0.005)
            if placed:
                latencies.append((placed[0]["time"] - written) * 1000)
            else:
                unsent += 1
            time.sleep(max(0.0, written + 0.5 - time.monotonic()))
        refused = sorted({line.split(": refused: ", 1)[1] for line in audit_text().splitlines() if ": refused: " in line})
        tail = f"; {unsent} presses sent nothing ({'; '.join(refused) or 'no refusal in the audit log'})" if unsent else ""
        if a.measure != "sim":
            time.sleep(0.5)
            tracer.send_signal(signal.SIGINT)  # perf writes what it has buffered on SIGINT
            tracer.wait(timeout=10)
            tracer = None
        if a.measure == "perf":
            traced = perf_latencies(log.read_text(errors="replace"))
            if not traced:
                raise SystemExit("no key was seen to an order in the trace (perf trace needs root)" + tail)
            print(f"{len(traced)} presses: key read -> placeOrder written {percentiles(traced)} (perf trace){tail}")
        elif a.measure == "strace":
            traced = strace_latencies(log.read_text(errors="replace"), key)
            if not traced:
                raise SystemExit("no key was seen to an order in the trace" + tail)
            print(f"{len(traced)} presses: key read -> placeOrder written {percentiles(traced)} (under strace){tail}")
        else:
            if not latencies:
                raise SystemExit("no press sent an order" + tail)
            print(f"{len(latencies)} presses: key written to the pty -> placeOrder decoded by the simulator "
                  f"{percentiles(latencies)} (no tracer){tail}")
    finally:
        if tracer:
            tracer.terminate()
            tracer.wait(timeout=10)
        if pane:
            pane.close()
        sim.stdin.close()
        try:
            sim.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.kill(sim.pid, signal.SIGTERM)
            sim.wait(timeout=10)
        if not os.environ.get("KX_BENCH_KEEP"):
            shutil.rmtree(home, ignore_errors=True)
        else:
            print(home)


if __name__ == "__main__":
    main()
