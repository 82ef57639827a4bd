"""Loopback HTTP + WebSocket peer for the network adapter tests (aiohttp, one port, optional TLS).

Usage: peer.py [--cert CERT --key KEY] [--bad-accept | --silent] [--trickle]
Prints "PORT <n>" once listening on 127.0.0.1 and exits when its standard input closes.

HTTP routes
  * /echo            any method: JSON {method, path_qs, raw_headers: [[name, value]...], body}
  * /gzip, /deflate  a known text, compressed, with the matching Content-Encoding
  * /redirect        302 to /final with a Set-Cookie; /final sets two cookies and echoes like /echo
  * /hop/{code}?to=U  any method: that redirect status to U, with Set-Cookie "hop{code}=1"
  * /deep/...        any method: 200 with 300,000 nested empty arrays (a document nested far too deep)
  * /received        JSON list of every request /echo and /final answered: {method, path_qs, body, cookie}
  * /status/{code}   that status, body "oops {code}", one Set-Cookie
  * /reply/{code}    any method: that status with the request's body and Content-Type (none when absent)
  * /slow            answers after 5 seconds
  * /drop            counts the request, then closes the connection without an answer
  * /hits            the number of /drop requests seen so far, as text
WebSocket route /ws?mode=...
  * echo   sends the upgrade request's raw headers as JSON text, then echoes text messages back
  * frag   text split in three fragments with a Ping "p1" between them, then Ping "pp" (no automatic
           Pong); reports the Pong payload it receives as text "pong:<payload>", then closes
  * split  one 300-byte text frame written in pieces with pauses (1 byte, 0.6 s, half, 0.6 s, rest)
  * big    one text frame of 2000 bytes
  * trickle  a text frame announcing 200 bytes, sent a byte every 20 ms (over TLS, a record per byte)
  * close  an empty Close frame, then waits
  * vanish  drops the connection at once: no Close frame, over TLS no close_notify
--bad-accept: a raw TCP server answering every request with 101 and a wrong Sec-WebSocket-Accept.
--silent: a raw TCP server that accepts connections and never answers.
--trickle: the printed port is a relay in front of the server that passes the client's bytes at once and
           the server's a byte every 10 ms (TLS records and the upgrade answer included).
"""

import argparse
import asyncio
import gzip
import json
import ssl
import struct
import sys
import zlib

from aiohttp import WSMsgType, web

TEXT = "compressed text " * 50


def raw_headers(request):
    return [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers]


RECEIVED = []


async def echo(request):
    body = await request.read()
    RECEIVED.append({"method": request.method, "path_qs": request.path_qs, "body": body.decode("utf-8", "replace"),
                     "cookie": request.headers.get("Cookie")})
    return web.json_response({
        "method": request.method,
        "path_qs": request.path_qs,
        "raw_headers": raw_headers(request),
        "body": body.decode("utf-8", "replace"),
    })


async def gzipped(request):
    return web.Response(body=gzip.compress(TEXT.encode()), headers={"Content-Encoding": "gzip",
                                                                   "Content-Type": "text/plain"})


async def deflated(request):
    return web.Response(body=zlib.compress(TEXT.encode()), headers={"Content-Encoding": "deflate",
                                                                   "Content-Type": "text/plain"})


async def redirect(request):
    resp = web.Response(status=302, headers={"Location": "/final"})
    resp.headers.add("Set-Cookie", "hop=1; Path=/")
    return resp


async def hop(request):
    code = int(request.match_info["code"])
    await request.read()
    resp = web.Response(status=code, headers={"Location": request.query["to"]})
    resp.headers.add("Set-Cookie", f"hop{code}=1; Path=/")
    return resp


async def deep(request):
    await request.read()
    return web.Response(text="[" * 300000 + "]" * 300000, content_type="application/json")


async def received(request):
    return web.json_response(RECEIVED)


async def final(request):
    resp = await echo(request)
    resp.headers.add("Set-Cookie", "session=abc; Path=/; HttpOnly")
    resp.headers.add("set-cookie", "blank=; Max-Age=0")
    return resp


async def status(request):
    code = int(request.match_info["code"])
    resp = web.Response(status=code, text=f"oops {code}")
    resp.headers.add("Set-Cookie", "failed=yes")
    return resp


async def reply(request):
    resp = web.Response(status=int(request.match_info["code"]), body=await request.read())
    if "Content-Type" in request.headers:
        resp.headers["Content-Type"] = request.headers["Content-Type"]
    else:
        del resp.headers["Content-Type"]
    return resp


async def slow(request):
    await asyncio.sleep(5)
    return web.Response(text="late")


DROPS = 0


async def drop(request):
    global DROPS
    DROPS += 1
    await request.read()
    request.transport.close()
    return web.Response(text="never sent")


async def hits(request):
    return web.Response(text=str(DROPS))


def frame(opcode, payload, fin=True):
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack("!H", n)
    else:
        head += bytes([127]) + struct.pack("!Q", n)
    return head + payload


async def ws(request):
    mode = request.query.get("mode", "echo")
    sock = web.WebSocketResponse(autoping=(mode != "frag"))
    await sock.prepare(request)
    transport = request.transport
    if mode == "echo":
        await sock.send_str(json.dumps(raw_headers(request)))
        async for msg in sock:
            if msg.type == WSMsgType.TEXT:
                await sock.send_str(msg.data)
    elif mode == "frag":
        transport.write(frame(0x1, b"frag", fin=False) + frame(0x9, b"p1") + frame(0x0, b"men", fin=False))
        transport.write(frame(0x0, b"ted"))
        await sock.ping(b"pp")
        while True:
            msg = await sock.receive()
            if msg.type == WSMsgType.PONG and msg.data == b"p1":
                continue
            if msg.type == WSMsgType.PONG:
                await sock.send_str("pong:" + msg.data.decode())
                continue
            break
    elif mode == "split":
        data = frame(0x1, b"x" * 300)
        transport.write(data[:1])
        await asyncio.sleep(0.6)
        transport.write(data[1:150])
        await asyncio.sleep(0.6)
        transport.write(data[150:])
        await sock.receive()
    elif mode == "big":
        transport.write(frame(0x1, b"y" * 2000))
        await sock.receive()
    elif mode == "trickle":
        for byte in frame(0x1, b"t" * 200):
            transport.write(bytes([byte]))
            await asyncio.sleep(0.02)
        await sock.receive()
    elif mode == "close":
        transport.write(frame(0x8, b""))
        await sock.receive()
    elif mode == "vanish":
        transport.abort()
    return sock


async def bad_accept(reader, writer):
    try:
        await reader.readuntil(b"\r\n\r\n")
        writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
        await writer.drain()
        await reader.read()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    writer.close()


async def silent(reader, writer):
    await reader.read()
    writer.close()


async def relay(upstream_port, reader, writer):
    up_reader, up_writer = await asyncio.open_connection("127.0.0.1", upstream_port)

    async def forward(src, dst, trickle):
        try:
            while data := await src.read(4096):
                for i in range(len(data)) if trickle else [None]:
                    dst.write(data if i is None else data[i:i + 1])
                    await dst.drain()
                    if trickle:
                        await asyncio.sleep(0.01)
        except (ConnectionError, asyncio.CancelledError):
            pass
        dst.close()

    await asyncio.gather(forward(reader, up_writer, False), forward(up_reader, writer, True))


async def wait_stdin_closed():
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.buffer.read)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--bad-accept", action="store_true")
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--trickle", action="store_true")
    args = parser.parse_args()
    ctx = None
    if args.cert:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(args.cert, args.key)
    if args.bad_accept or args.silent:
        server = await asyncio.start_server(bad_accept if args.bad_accept else silent, "127.0.0.1", 0, ssl=ctx)
        port = server.sockets[0].getsockname()[1]
    else:
        app = web.Application()
        app.router.add_route("*", "/echo", echo)
        app.router.add_get("/gzip", gzipped)
        app.router.add_get("/deflate", deflated)
        app.router.add_get("/redirect", redirect)
        app.router.add_route("*", "/final", final)
        app.router.add_route("*", "/hop/{code}", hop)
        app.router.add_get("/received", received)
        app.router.add_route("*", "/deep{tail:.*}", deep)
        app.router.add_route("*", "/status/{code}", status)
        app.router.add_route("*", "/reply/{code}", reply)
        app.router.add_route("*", "/slow", slow)
        app.router.add_route("*", "/drop", drop)
        app.router.add_get("/hits", hits)
        app.router.add_get("/ws", ws)
        runner = web.AppRunner(app, access_log=None)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=ctx)
        await site.start()
        port = runner.addresses[0][1]
    if args.trickle:
        upstream = port
        server = await asyncio.start_server(lambda r, w: relay(upstream, r, w), "127.0.0.1", 0)
        port = server.sockets[0].getsockname()[1]
    print(f"PORT {port}", flush=True)
    await wait_stdin_closed()


if __name__ == "__main__":
    asyncio.run(main())
