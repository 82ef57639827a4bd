"""Runs the demo's simulator start/stop path (scripts/demo --selfcheck) to its three endings -- success, a
failing step, an interrupt while it runs -- and checks with the process ids it recorded that no simulator
it started is left running.

Usage: test_demo_cleanup.py DEMO_SCRIPT
"""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

DEMO = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../scripts/demo")


def alive(pid):
    """True while the process runs (a zombie has ended); its command line must still be a simulator."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            cmdline = f.read()
    except FileNotFoundError:
        return False
    return state != "Z" and b"server.py" in cmdline


def recorded_pids(path, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path) as f:
                text = f.read()
            if text.endswith("\n") and len(text.split()) == 2:
                return [int(p) for p in text.split()]
        time.sleep(0.05)
    raise AssertionError("the demo did not record two simulator process ids")


class DemoCleanup(unittest.TestCase):
    def run_demo(self, ending, interrupt=None):
        with tempfile.TemporaryDirectory() as tmp:
            pidfile = os.path.join(tmp, "pids")
            proc = subprocess.Popen(["bash", DEMO, "--selfcheck", pidfile, ending],
                                    stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE)
            pids = []
            try:
                pids = recorded_pids(pidfile)
                self.assertTrue(all(alive(p) for p in pids), "the simulators were not running")
                proc.stdin.write(b"\n")  # seen: the demo may take its ending now
                proc.stdin.close()
                if interrupt is not None:
                    proc.send_signal(interrupt)
                proc.wait(timeout=60)
                err = proc.stderr.read()
                left = [p for p in pids if alive(p)]
                self.assertEqual(left, [], "simulators left running")
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
                proc.stderr.close()
                if not proc.stdin.closed:
                    proc.stdin.close()
                for p in pids:
                    if alive(p):
                        os.kill(p, signal.SIGKILL)  # a simulator this test's demo run started
            return proc.returncode, err

    def test_endings(self):
        for ending, interrupt, status in [("ok", None, 0), ("fail", None, 1),
                                          ("wait", signal.SIGINT, 130), ("wait", signal.SIGTERM, 143)]:
            with self.subTest(ending=ending, interrupt=interrupt):
                code, err = self.run_demo(ending, interrupt)
                self.assertEqual(code, status, err)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
