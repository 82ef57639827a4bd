"""Scenario loading: the JSON file that drives the simulated platform (format in README.md)."""

import copy
import datetime as dt
import json
import re
import time
import zoneinfo

NEW_YORK = zoneinfo.ZoneInfo("America/New_York")

_NOW_RE = re.compile(r"^@now((?:[+-]\d+[smhd])*)$")
_NOW_STEP_RE = re.compile(r"([+-])(\d+)([smhd])")
_ET_RE = re.compile(r"^@et(?:([+-]\d+)d)?\s+(\d{1,2}):(\d{2})(?::(\d{2}))?$")
_UNIT_S = {"s": 1, "m": 60, "h": 3600, "d": 86400}


def now_ms() -> int:
    return int(time.time() * 1000)


def resolve_time(text: str, now: float):
    """"@now-2h" / "@et-3d 10:30" -> epoch milliseconds; None when the text is no time expression."""
    m = _NOW_RE.match(text)
    if m:
        secs = now
        for sign, num, unit in _NOW_STEP_RE.findall(m.group(1)):
            delta = int(num) * _UNIT_S[unit]
            secs += delta if sign == "+" else -delta
        return int(secs * 1000)
    m = _ET_RE.match(text)
    if m:
        days = int(m.group(1) or 0)
        today = dt.datetime.fromtimestamp(now, NEW_YORK).date()
        day = today + dt.timedelta(days=days)
        local = dt.datetime(day.year, day.month, day.day, int(m.group(2)), int(m.group(3)),
                            int(m.group(4) or 0), tzinfo=NEW_YORK)
        return int(local.timestamp() * 1000)
    return None


def _resolve_times(value, now):
    if isinstance(value, dict):
        return {k: _resolve_times(v, now) for k, v in value.items()}
    if isinstance(value, list):
        return [_resolve_times(v, now) for v in value]
    if isinstance(value, str) and value.startswith("@"):
        ms = resolve_time(value, now)
        return value if ms is None else ms
    return value


DEFAULTS = {
    "users": [{"username": "demo", "password": "demo-password"}],
    "csrf_token": "random",
    "login_body_strict": True,
    "check_csrf": True,
    "check_origin": True,
    "login_page_redirect": False,
    "gzip_min_bytes": 256,
    "accounts": [],
    "current_account": None,
    "switch_refuse": {},
    "user_settings": {},
    "destinations": [],
    "instruments": [],
    "borrow": {},
    "suggestions": {},
    "quotes": {},
    "reject_symbols": {},
    "locate_rules": {"*": {"mode": "quote", "rate": 0.01}},
    "history_chunk_size": 25,
    "history_delay_ms": 100,
    "history_close_after": False,
    "faults": {},
    "delays": {},
    "websocket": {},
}

WS_DEFAULTS = {
    "tracking_id": None,          # None: a fresh UUID per connection
    "heartbeat_ms": 60000,        # announced in the tracking frame
    "keepalive_ms": 250,          # 0 disables the keepalive frames
    "keepalive_text": "X",
    "framing": "atmosphere",
    "messages_per_frame": 3,
    "snapshot_delay_ms": 0,
    "frame_gap_ms": 0,
    "snapshot_order": ["ACCOUNTS", "ACCOUNT_METRICS", "POSITIONS", "ORDERS", "INSTRUMENTS",
                       "SHORT_LOCATE_DESTINATIONS", "SHORT_LOCATE_ORDER",
                       "CMEG_DEFAULT_BROKERAGE_ROUTING", "USER_SETTINGS", "QUOTE"],
    "extra_messages": [],         # raw envelopes appended to the snapshot
    "silent": False,              # upgrade, then send nothing at all
    "no_tracking_frame": False,
    "close_after_messages": None,  # send Close after this many snapshot messages
    "garbage_frames": False,      # interleave undecodable frames and a binary frame
    "ping_payload": None,         # send one Ping with this payload after the snapshot
    "ping_after_ms": 200,
}


class Scenario:
    def __init__(self, data: dict):
        now = time.time()
        data = _resolve_times(copy.deepcopy(data), now)
        merged = copy.deepcopy(DEFAULTS)
        merged.update(data)
        ws = dict(WS_DEFAULTS)
        ws.update(data.get("websocket") or {})
        merged["websocket"] = ws
        if "username" in data:
            merged["users"] = [{"username": data["username"], "password": data.get("password", "")}]
        self.d = merged
        self.ws = ws
        if isinstance(merged["switch_refuse"], list):
            merged["switch_refuse"] = {str(a): {"status": 403} for a in merged["switch_refuse"]}
        self.accounts = {}
        for acc in merged["accounts"]:
            self.accounts[str(acc["id"])] = acc
        self.instruments = {}
        for ins in merged["instruments"]:
            ins = dict(ins)
            sym = ins.get("symbol", "")
            borrow = merged["borrow"].get(sym)
            if borrow is not None:
                fields = dict(ins.get("additionalFields") or {})
                if not any(k in fields for k in ("EASY_TO_BORROW", "easyToBorrow", "easy_to_borrow")):
                    if isinstance(borrow, bool):
                        fields["EASY_TO_BORROW"] = "true" if borrow else "false"
                    elif borrow in ("ETB", "HTB"):
                        fields["EASY_TO_BORROW"] = "true" if borrow == "ETB" else "false"
                    else:
                        fields["EASY_TO_BORROW"] = str(borrow)
                ins["additionalFields"] = fields
            self.instruments[sym.upper()] = ins

    def __getitem__(self, key):
        return self.d[key]

    def get(self, key, default=None):
        return self.d.get(key, default)

    def account_record(self, acc_id):
        """The account as the ACCOUNTS message carries it (only the keys the scenario gives)."""
        acc = self.accounts.get(str(acc_id))
        if acc is None:
            return None
        keys = ("id", "accountCode", "paperMoney", "cashType", "tradeAssetTypes", "currency")
        return {k: acc[k] for k in keys if k in acc}

    def locate_rule(self, symbol: str) -> dict:
        rules = self.d["locate_rules"]
        rule = dict(rules.get("*", {}))
        rule.update(rules.get(symbol.upper(), {}))
        return rule


def load(path: str) -> Scenario:
    with open(path, encoding="utf-8") as f:
        return Scenario(json.load(f))
