#!/usr/bin/python3
"""Simulated DXtrade web platform on loopback: login page, JSON login, cookies, account switch, the
Atmosphere WebSocket and the REST endpoints, driven by a scenario file (see README.md).

Run with Debian's interpreter: /usr/bin/python3 sim/dxtrade/server.py --scenario FILE [--port 0]
[--tls --cert C --key K] [--record FILE]. Prints "PORT <n>" on stdout once listening.
"""

import argparse
import asyncio
import json
import os
import signal
import ssl
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from aiohttp import web, WSMsgType  # noqa: E402

import atmosphere  # noqa: E402
import scenario as scenario_mod  # noqa: E402
from recorder import Recorder  # noqa: E402
from platform_state import Platform  # noqa: E402
import rest  # noqa: E402
import market_stream  # noqa: E402

UNAUTHORIZED = {"error": "Unauthorized", "message": "Full authentication is required to access this resource"}


def log(text: str):
    sys.stderr.write(f"[dxsim] {text}\n")
    sys.stderr.flush()


def json_response(obj, status=200, headers=None):
    return web.Response(status=status, text=atmosphere.dumps(obj), content_type="application/json",
                        headers=headers)


# --------------------------------------------------------------------------------------------- faults

async def apply_fault(request, plat: Platform, name: str):
    """Delays and injected failures for one endpoint. Returns a response to send instead, or None."""
    delay = plat.scen["delays"].get(name)
    if delay:
        await asyncio.sleep(delay / 1000.0)
    fault = plat.next_fault(name)
    if not fault:
        return None
    if fault.get("taken"):
        # The endpoint carries the request out; the fault then replaces its answer (record_middleware).
        request["taken_fault"] = fault
        return None
    return await fault_answer(request, fault)


async def fault_answer(request, fault):
    """What a fault sends instead of the endpoint's answer: a response, or None for a pure delay; a
    transport fault raises ConnectionResetError after ending the connection."""
    if fault.get("delay_ms"):
        await asyncio.sleep(fault["delay_ms"] / 1000.0)
    transport = request.transport
    if fault.get("close"):
        # Transport failure: the connection ends without any answer.
        if transport is not None:
            transport.abort()
        raise ConnectionResetError("fault: connection closed")
    if fault.get("garbage"):
        # Transport failure: a reply that promises more body than it delivers.
        if transport is not None:
            transport.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4096\r\n\r\npartial")
            transport.close()
        raise ConnectionResetError("fault: truncated reply")
    if "status" not in fault and not any(k in fault for k in ("json", "html", "body")):
        return None  # a pure delay
    status = int(fault.get("status", 200))
    resp = None
    if "json" in fault:
        resp = web.Response(status=status, text=atmosphere.dumps(fault["json"]), content_type="application/json")
    elif "html" in fault:
        resp = web.Response(status=status, text=fault["html"], content_type="text/html")
    else:
        resp = web.Response(status=status, text=fault.get("body", ""),
                            content_type=fault.get("content_type", "text/plain"))
    for cookie in fault.get("set_cookies", []):
        resp.headers.add("Set-Cookie", cookie)
    return resp


# ------------------------------------------------------------------------------------------ login

def login_page_html(csrf):
    meta = "" if csrf is None else f'    <meta name="csrf" content="{csrf}">\n'
    return ("<!DOCTYPE html>\n<html lang=\"en\">\n  <head>\n    <meta charset=\"utf-8\">\n"
            "    <title>Web Trading Platform</title>\n"
            "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
            f"{meta}"
            "    <link rel=\"stylesheet\" href=\"/static/app.css\">\n  </head>\n"
            "  <body>\n    <div id=\"app\">Loading...</div>\n"
            "    <script src=\"/static/app.js\"></script>\n  </body>\n</html>\n")


async def handle_login_page(request):
    plat: Platform = request.app["plat"]
    fault = await apply_fault(request, plat, "login_page")
    if fault is not None:
        return fault
    if plat.scen["login_page_redirect"] and request.path == "/":
        raise web.HTTPFound("/login")
    sess = plat.new_session()
    template = plat.scen.get("login_page_template")
    if template is not None:
        html = template.replace("{csrf}", sess.csrf)
    else:
        html = login_page_html(None if plat.scen["csrf_token"] is None else sess.csrf)
    resp = web.Response(text=html, content_type="text/html")
    resp.headers.add("Set-Cookie", f"JSESSIONID={sess.sid}; Path=/; HttpOnly")
    resp.headers.add("Set-Cookie", "DXT-LOCALE=en_US; Path=/; Max-Age=31536000")
    return resp


async def handle_login(request):
    plat: Platform = request.app["plat"]
    fault = await apply_fault(request, plat, "login")
    if fault is not None:
        return fault
    body = await request.read()
    try:
        doc = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError):
        return json_response({"error": "Bad Request", "message": "Request body is not valid JSON"}, 400)
    if (not isinstance(doc, dict) or set(doc) != {"username", "password"}
            or not isinstance(doc["username"], str) or not isinstance(doc["password"], str)):
        return json_response({"error": "Bad Request",
                              "message": "Expected an object with the members username and password"}, 400)
    if plat.scen["login_body_strict"]:
        canonical = atmosphere.dumps({"password": doc["password"], "username": doc["username"]})
        if body != canonical.encode("utf-8"):
            return json_response({"error": "Bad Request", "message": "Login body is not in the expected form"},
                                 400)
    sess = plat.session_from_request(request) or plat.new_session()
    user = plat.check_user(doc["username"], doc["password"])
    override = plat.scen.get("login_response")
    if user is None:
        answer = override if override is not None else {
            "loginInfoTO": {"successful": False, "errorCode": "INVALID_CREDENTIALS",
                            "errorMessage": "Invalid username or password"}}
        resp = json_response(answer)
        resp.headers.add("Set-Cookie", "LOGIN_ATTEMPT=1; Path=/")
        return resp
    if override is not None:
        resp = json_response(override)
        ok = isinstance(override, dict) and isinstance(override.get("loginInfoTO"), dict) \
            and override["loginInfoTO"].get("successful") is True
        if not ok:
            return resp
    else:
        resp = None
    sess = plat.authenticate(sess, user)
    if resp is None:
        resp = json_response({"loginInfoTO": {"successful": True, "userLogin": user,
                                              "domain": "default", "sessionTimeout": 1800000,
                                              "passwordExpired": False}})
    resp.headers.add("Set-Cookie", f"JSESSIONID={sess.sid}; Path=/; HttpOnly")
    resp.headers.add("Set-Cookie", f"DXT-AUTH={sess.auth}; Path=/; HttpOnly; SameSite=Lax")
    resp.headers.add("Set-Cookie", "LOGIN_ATTEMPT=; Max-Age=0; Path=/")
    return resp


def require_session(request, plat: Platform, check_csrf: bool):
    """The authenticated session of the request, or an error response."""
    sess = plat.session_from_request(request)
    if sess is None or sess.user is None or plat.cookie_of(request, "DXT-AUTH") != sess.auth:
        return None, json_response(UNAUTHORIZED, 401)
    if check_csrf and plat.scen["check_csrf"] and request.method in ("POST", "PUT", "DELETE"):
        if request.headers.get("X-CSRF-Token", None) != sess.csrf:
            return None, json_response({"error": "Forbidden", "message": "Invalid CSRF token"}, 403)
    return sess, None


async def handle_switch(request):
    plat: Platform = request.app["plat"]
    fault = await apply_fault(request, plat, "switch")
    if fault is not None:
        return fault
    sess, err = require_session(request, plat, True)
    if err is not None:
        return err
    acc_id = request.query.get("accountId", "")
    refuse = plat.scen["switch_refuse"].get(acc_id)
    if refuse is not None:
        status = int(refuse.get("status", 403))
        if "json" in refuse:
            return web.Response(status=status, text=atmosphere.dumps(refuse["json"]),
                                content_type="application/json")
        return web.Response(status=status, content_type="text/html", text=refuse.get(
            "html", f"<html><body><h1>{status} Forbidden</h1><p>Account switch is not permitted.</p>"
                    "</body></html>"))
    if acc_id not in plat.scen.accounts:
        return json_response({"error": "Bad Request", "message": f"Unknown account: {acc_id}"}, 400)
    sess.current = acc_id
    resp = json_response({"accountId": acc_id, "status": "OK"})
    resp.headers.add("Set-Cookie", f"DXT-ACCOUNT={acc_id}; Path=/")
    # The open streams learn about it, followed by the new account's data.
    msgs = [atmosphere.envelope("ACCOUNT_SWITCHED", {"accountId": acc_id}, acc_id)]
    msgs += plat.account_messages(acc_id)
    asyncio.get_running_loop().create_task(plat.push(sess, msgs))
    return resp


async def handle_settings(request):
    plat: Platform = request.app["plat"]
    fault = await apply_fault(request, plat, "settings")
    if fault is not None:
        return fault
    sess, err = require_session(request, plat, True)
    if err is not None:
        return err
    try:
        doc = json.loads((await request.read()).decode("utf-8"))
        settings = doc["settings"]
        if not isinstance(settings, dict) or not all(isinstance(v, str) for v in settings.values()):
            raise ValueError("settings must map names to text")
    except (ValueError, KeyError, TypeError, UnicodeDecodeError) as exc:
        return json_response({"error": "Bad Request", "message": f"Invalid settings: {exc}"}, 400)
    plat.save_settings(sess, settings)
    return web.Response(status=200, text="")


# -------------------------------------------------------------------------------------- websocket

async def handle_ws(request):
    plat: Platform = request.app["plat"]
    fault = await apply_fault(request, plat, "websocket")
    if fault is not None:
        return fault
    sess, err = require_session(request, plat, False)
    if err is not None:
        return err
    origin = request.headers.get("Origin")
    if origin is not None and plat.scen["check_origin"]:
        expected = f"{'https' if request.secure else 'http'}://{request.headers.get('Host', '')}"
        if origin != expected:
            return json_response({"error": "Forbidden", "message": f"Origin {origin} not allowed"}, 403)
    q = request.query
    if q.get("X-Atmosphere-Transport") != "websocket":
        return json_response({"error": "Bad Request", "message": "Unsupported transport"}, 400)
    ws = web.WebSocketResponse(autoping=False, max_msg_size=4 * 1024 * 1024)
    await ws.prepare(request)
    conn = plat.open_conn(sess, ws)
    plat.rec.ws(conn.cid, "open")
    sender = asyncio.get_running_loop().create_task(run_ws_sender(plat, conn))
    try:
        async for msg in ws:
            if msg.type == WSMsgType.TEXT:
                plat.rec.ws(conn.cid, "text", msg.data)
                await plat.on_client_text(conn, msg.data)
            elif msg.type == WSMsgType.BINARY:
                plat.rec.ws(conn.cid, "binary", msg.data)
            elif msg.type == WSMsgType.PING:
                plat.rec.ws(conn.cid, "ping", msg.data)
                await conn.send(lambda: ws.pong(msg.data))
            elif msg.type == WSMsgType.PONG:
                plat.rec.ws(conn.cid, "pong", msg.data)
            elif msg.type == WSMsgType.CLOSE:
                break
            elif msg.type == WSMsgType.ERROR:
                plat.rec.ws(conn.cid, "error", str(ws.exception()))
                break
    finally:
        plat.rec.ws(conn.cid, "close", ws.close_code)
        sender.cancel()
        plat.close_conn(conn)
        if not ws.closed:
            await ws.close()
    return ws


async def run_ws_sender(plat: Platform, conn):
    """Tracking frame, snapshot, then keepalive frames until the connection ends."""
    cfg = plat.scen.ws
    ws = conn.ws
    try:
        if cfg["silent"]:
            return
        if cfg["snapshot_delay_ms"]:
            await asyncio.sleep(cfg["snapshot_delay_ms"] / 1000.0)
        if not cfg["no_tracking_frame"]:
            await conn.send_text(atmosphere.tracking_frame(conn.tracking_id, cfg["heartbeat_ms"],
                                                           cfg["keepalive_text"]))
        msgs = plat.snapshot_messages(conn.session)
        limit = cfg["close_after_messages"]
        if limit is not None:
            msgs = msgs[:int(limit)]
        per = max(1, int(cfg["messages_per_frame"]))
        for i in range(0, len(msgs), per):
            if cfg["garbage_frames"]:
                await conn.send_text("17|{\"type\":\"ORDERS\",")
                await conn.send_text("not a frame at all")
                await conn.send(lambda: ws.send_bytes(b"\x00\x01binary"))
            await conn.send_text(atmosphere.frame(msgs[i:i + per], cfg["framing"]))
            if cfg["frame_gap_ms"]:
                await asyncio.sleep(cfg["frame_gap_ms"] / 1000.0)
        if limit is not None:
            await ws.close()
            return
        if cfg["ping_payload"] is not None:
            await asyncio.sleep(cfg["ping_after_ms"] / 1000.0)
            payload = cfg["ping_payload"].encode("utf-8")
            await conn.send(lambda: ws.ping(payload))
        interval = cfg["keepalive_ms"]
        if not interval:
            return
        ka = atmosphere.keepalive_frame(cfg["keepalive_text"])
        while not ws.closed:
            await asyncio.sleep(interval / 1000.0)
            await conn.send_text(ka)
    except (ConnectionResetError, RuntimeError, asyncio.CancelledError):
        pass


# -------------------------------------------------------------------------------------- app set-up

@web.middleware
async def record_middleware(request, handler):
    plat: Platform = request.app["plat"]
    body = await request.read()
    plat.rec.http(request, body)
    try:
        resp = await handler(request)
        taken = request.get("taken_fault")
        if taken is not None:
            resp = await fault_answer(request, taken) or resp
    except ConnectionResetError:
        # An injected transport fault: nothing more can be sent on this connection.
        raise web.HTTPException() from None
    # Like the platform's front servers: larger answers go out gzip-encoded when the client accepts it.
    min_bytes = plat.scen["gzip_min_bytes"]
    if (type(resp) is web.Response and min_bytes is not None and resp.body is not None
            and len(resp.body) >= min_bytes and "gzip" in request.headers.get("Accept-Encoding", "")):
        resp.enable_compression(web.ContentCoding.gzip)
    return resp


async def handle_not_found(request):
    return json_response({"error": "Not Found", "message": f"No endpoint {request.method} {request.path}"}, 404)


def build_app(plat: Platform) -> web.Application:
    app = web.Application(middlewares=[record_middleware], client_max_size=8 * 1024 * 1024)
    app["plat"] = plat
    r = app.router
    r.add_get("/", handle_login_page)
    r.add_get("/login", handle_login_page)
    r.add_post("/api/auth/login", handle_login)
    r.add_post("/api/accounts/switch", handle_switch)
    r.add_put("/api/users/settings", handle_settings)
    r.add_get("/client/connector", handle_ws)
    rest.add_routes(r, plat, apply_fault, require_session, json_response)
    r.add_route("*", "/{tail:.*}", handle_not_found)
    return app


async def serve(args, scen):
    rec = Recorder(args.record)
    plat = Platform(scen, rec, args.market)
    app = build_app(plat)
    runner = web.AppRunner(app, access_log=None, handle_signals=False)
    await runner.setup()
    ctx = None
    if args.tls:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(args.cert, args.key)
    site = web.TCPSite(runner, "127.0.0.1", args.port, ssl_context=ctx)
    await site.start()
    port = runner.addresses[0][1]
    sys.stdout.write(f"PORT {port}\n")
    sys.stdout.flush()
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    loop.add_signal_handler(signal.SIGUSR1, lambda: loop.create_task(plat.expire_sessions()))
    await stop.wait()
    await plat.close_all()
    await runner.cleanup()
    rec.close()


def main():
    ap = argparse.ArgumentParser(description="Simulated DXtrade web platform (loopback only)")
    ap.add_argument("--scenario", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--tls", action="store_true")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--record")
    ap.add_argument("--market", metavar="SEED:RATE",
                    help="a moving market: the walk's seed and its updates per second in all")
    args = ap.parse_args()
    if args.market:
        try:
            args.market = market_stream.parse_option(args.market)
        except ValueError as exc:
            ap.error(f"--market: {exc}")
    if args.tls and not (args.cert and args.key):
        ap.error("--tls needs --cert and --key")
    try:
        scen = scenario_mod.load(args.scenario)
    except (OSError, ValueError, KeyError, TypeError, AttributeError) as exc:
        sys.stderr.write(f"dxsim: cannot use scenario {args.scenario}: {type(exc).__name__}: {exc}\n")
        sys.exit(2)
    asyncio.run(serve(args, scen))


if __name__ == "__main__":
    main()
