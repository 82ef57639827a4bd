"""Atmosphere framing as the platform's Java side writes it.

With X-Atmosphere-TrackMessageSize=true every message goes out as "<length>|<message>", where the length
counts UTF-16 code units (Java's String.length()). Several such messages may be concatenated in one
WebSocket text frame with nothing in between.
"""

import json


def utf16_len(text: str) -> int:
    return len(text.encode("utf-16-le")) // 2


def dumps(value) -> str:
    """Compact JSON with non-ASCII characters kept as they are."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def envelope(msg_type: str, body=None, account_id=None, with_account=True) -> str:
    env = {"type": msg_type}
    if with_account:
        env["accountId"] = account_id
    env["body"] = body
    return dumps(env)


def frame(messages, framing: str = "atmosphere") -> str:
    """Joins message texts into one frame.

    atmosphere: "<len>|<msg><len>|<msg>..." (the platform's own form)
    split:      "<len>|<msg>|<len>|<msg>" (a "|" between messages as well)
    bare:       the messages joined by "|", without lengths
    """
    if framing == "split":
        return "|".join(f"{utf16_len(m)}|{m}" for m in messages)
    if framing == "bare":
        return "|".join(messages)
    return "".join(f"{utf16_len(m)}|{m}" for m in messages)


def tracking_frame(tracking_id: str, heartbeat_ms: int, padding: str = "X") -> str:
    """The first frame of a connection: tracking id, heartbeat interval and heartbeat padding."""
    text = f"{tracking_id}|{heartbeat_ms}|{padding}|"
    return f"{utf16_len(text)}|{text}"


def keepalive_frame(padding: str = "X") -> str:
    return f"{utf16_len(padding)}|{padding}"


def split_frame(text: str):
    """Reads a frame back into (pieces, messages) honouring the length prefixes.

    Returns the list of message texts; anything that is not "<len>|<text>" ends the walk and the rest is
    returned as one trailing piece. Used by the self-check and handy for tests written in Python.
    """
    out = []
    rest = text
    while rest:
        bar = rest.find("|")
        if bar <= 0 or not rest[:bar].isdigit():
            out.append(rest)
            break
        n = int(rest[:bar])
        body = rest[bar + 1:]
        # Count UTF-16 units to find where the message ends.
        units = 0
        cut = 0
        while cut < len(body) and units < n:
            units += 2 if ord(body[cut]) > 0xFFFF else 1
            cut += 1
        out.append(body[:cut])
        rest = body[cut:]
        if rest.startswith("|"):
            rest = rest[1:]
    return out
