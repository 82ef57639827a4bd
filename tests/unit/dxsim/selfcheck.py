#!/usr/bin/python3
"""Self-check of the simulated DXtrade platform: login, WebSocket snapshot, one REST call, recording."""

import asyncio
import json
import os
import re
import subprocess
import sys
import tempfile

from aiohttp import ClientSession, CookieJar, WSMsgType

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "sim", "dxtrade"))
import atmosphere  # noqa: E402

QUERY = ("X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript&X-Atmosphere-Transport=websocket"
         "&X-Atmosphere-TrackMessageSize=true&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8"
         "&X-atmo-protocol=true&sessionState=dx-new&guest-mode=false")
UUID_RE = re.compile(r"^[0-9a-fA-F-]{36}$")


def check(cond, what):
    if not cond:
        raise AssertionError(what)


async def drive(base, record):
    async with ClientSession(cookie_jar=CookieJar(unsafe=True)) as http:
        async with http.get(base + "/api/instruments/info?symbol=AAPL") as r:
            check(r.status == 401, f"unauthenticated request not rejected: {r.status}")
        async with http.get(base) as r:
            page = await r.text()
        m = re.search(r'name="csrf"[^>]*?content="([^"]*)"', page)
        check(m is not None, "login page carries no csrf token")
        csrf = m.group(1)
        body = '{"password":"demo-password","username":"demo"}'
        headers = {"Content-Type": "application/json; charset=UTF-8", "X-Requested-With": "XMLHttpRequest"}
        async with http.post(base + "/api/auth/login", data=body, headers=headers) as r:
            doc = await r.json()
        check(doc["loginInfoTO"]["successful"] is True, f"login failed: {doc}")

        tracking, messages, keepalives = None, [], 0
        async with http.ws_connect(base.replace("http://", "ws://") + "/client/connector?" + QUERY) as ws:
            deadline = asyncio.get_running_loop().time() + 1.5
            while asyncio.get_running_loop().time() < deadline:
                msg = await ws.receive(timeout=2)
                check(msg.type == WSMsgType.TEXT, f"unexpected frame {msg.type}")
                pieces = atmosphere.split_frame(msg.data)
                if pieces == ["X"]:
                    keepalives += 1
                    continue
                for piece in pieces:
                    head = piece.split("|")[0]
                    if tracking is None and UUID_RE.match(head):
                        tracking = head
                        continue
                    messages.append(json.loads(piece))
        types = [m["type"] for m in messages]
        check(tracking is not None, "no tracking id frame")
        check(types[0] == "ACCOUNTS", f"snapshot does not start with ACCOUNTS: {types}")
        check(messages[0]["body"]["currentAccount"]["paperMoney"] is True, "current account not paper")
        check(any("|" in json.dumps(m) for m in messages), "no message containing '|'")
        check(keepalives >= 2, f"too few keepalive frames: {keepalives}")

        headers = {"X-CSRF-Token": csrf, "X-Atmosphere-tracking-id": tracking}
        async with http.get(base + "/api/instruments/info?symbol=AAPL&timezoneOffset=-300&withExDividends=true",
                            headers=headers) as r:
            check(r.status == 200, f"instrument info status {r.status}")
            ins = await r.json()
        check(ins["additionalFields"]["EASY_TO_BORROW"] == "true", f"instrument: {ins}")

    with open(record, encoding="utf-8") as f:
        lines = [json.loads(line) for line in f]
    login = [e for e in lines if e.get("path") == "/api/auth/login"]
    check(len(login) == 1 and login[0]["body"] == body, "login request not recorded")
    names = [h[0].lower() for h in login[0]["headers"]]
    check(names.index("content-type") < names.index("x-requested-with"), "header order lost")
    check(any(e.get("kind") == "ws" and e.get("event") == "open" for e in lines), "stream not recorded")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        record = os.path.join(tmp, "record.jsonl")
        proc = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "sim", "dxtrade", "server.py"),
                                 "--scenario", os.path.join(ROOT, "sim", "dxtrade", "scenarios", "basic.json"),
                                 "--port", "0", "--record", record], stdout=subprocess.PIPE, text=True)
        try:
            line = proc.stdout.readline()
            check(line.startswith("PORT "), f"no PORT line: {line!r}")
            asyncio.run(drive(f"http://127.0.0.1:{int(line.split()[1])}", record))
        finally:
            proc.terminate()
            proc.wait(timeout=10)
    print("dxsim self-check passed")


if __name__ == "__main__":
    main()
