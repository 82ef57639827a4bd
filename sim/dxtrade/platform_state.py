"""The platform's mutable state: sessions, open streams, and the accounts' positions, orders and locates."""

import asyncio
import copy
import json
import secrets
import uuid

import atmosphere
import generated
import market_stream
from market_stream import MarketStream


class Session:
    def __init__(self, sid: str, csrf: str):
        self.sid = sid
        self.csrf = csrf
        self.user = None
        self.auth = None
        self.current = None
        self.conns = set()


class Conn:
    """One open WebSocket; writes are serialized."""

    def __init__(self, cid: int, session: Session, ws, tracking_id: str):
        self.cid = cid
        self.session = session
        self.ws = ws
        self.tracking_id = tracking_id
        self.lock = asyncio.Lock()

    async def send(self, make_coro):
        async with self.lock:
            if self.ws.closed:
                return
            await make_coro()

    async def send_text(self, text: str):
        await self.send(lambda: self.ws.send_str(text))


class AccountData:
    def __init__(self, acc: dict):
        self.metrics = copy.deepcopy(acc.get("metrics"))
        self.positions = copy.deepcopy(acc.get("positions", []))
        self.orders = copy.deepcopy(acc.get("orders", []))
        self.history = copy.deepcopy(acc.get("history", [])) + generated.history(
            acc.get("generated_history"), str(acc.get("accountCode", acc.get("id"))))
        self.locates = copy.deepcopy(acc.get("locates", []))
        self.default_routes = copy.deepcopy(acc.get("defaultRoutes"))
        self.destinations = acc.get("destinations")


class Platform:
    def __init__(self, scen, rec, market=None):
        """market: the --market option's seed and rate, over the scenario's `market` block."""
        self.scen = scen
        self.rec = rec
        config = scen.get("market")
        if market is not None:
            config = dict(config or {}, **market)
        self.stream = MarketStream(config, scen["quotes"], self.push)
        self.stream.tickers.append(self.push_moved_metrics)
        self.start_marks = {sym: self.mid(book) for sym, book in self.stream.market.books.items()}
        self.sessions = {}
        self.data = {aid: AccountData(acc) for aid, acc in scen.accounts.items()}
        self.user_settings = dict(scen["user_settings"])
        self._fault_uses = {}
        self._next_cid = 0
        self._next_id = 1000
        for d in self.data.values():
            for rec_ in d.locates:
                if isinstance(rec_.get("orderId"), int):
                    self._next_id = max(self._next_id, rec_["orderId"])
            for o in d.orders + d.history:
                for key in ("orderId", "orderChainId"):
                    if isinstance(o.get(key), int):
                        self._next_id = max(self._next_id, o[key])

    # ----------------------------------------------------------------------------- ids and faults

    def next_id(self) -> int:
        self._next_id += 1
        return self._next_id

    def next_fault(self, name: str):
        """The fault for this use of the endpoint: a dict (optionally limited by "times") or a list used in
        turn, one entry per request (null entries mean no fault)."""
        fault = self.scen["faults"].get(name)
        if fault is None:
            return None
        use = self._fault_uses.get(name, 0)
        self._fault_uses[name] = use + 1
        if isinstance(fault, list):
            return fault[use] if use < len(fault) else None
        times = fault.get("times")
        if times is not None and use >= times:
            return None
        return fault

    # ------------------------------------------------------------------------------------ sessions

    def new_session(self) -> Session:
        token = self.scen["csrf_token"]
        if token is None:
            csrf = ""
        elif token == "random":
            csrf = secrets.token_hex(16)
        else:
            csrf = str(token)
        sess = Session(secrets.token_hex(16).upper(), csrf)
        self.sessions[sess.sid] = sess
        return sess

    @staticmethod
    def cookie_of(request, name: str):
        """Cookie value by name, read from the raw Cookie header (first match)."""
        for header in request.headers.getall("Cookie", []):
            for part in header.split(";"):
                k, sep, v = part.strip().partition("=")
                if sep and k.strip() == name:
                    return v.strip()
        return None

    def session_from_request(self, request):
        sid = self.cookie_of(request, "JSESSIONID")
        return self.sessions.get(sid) if sid else None

    def check_user(self, username: str, password: str):
        for u in self.scen["users"]:
            if u.get("username") == username and u.get("password") == password:
                return username
        return None

    def authenticate(self, sess: Session, user: str) -> Session:
        """A fresh session id at login (the pre-login id is retired), keeping the CSRF token."""
        self.sessions.pop(sess.sid, None)
        sess.sid = secrets.token_hex(16).upper()
        sess.user = user
        sess.auth = secrets.token_urlsafe(24)
        cur = self.scen["current_account"]
        sess.current = None if cur is None else str(cur)
        self.sessions[sess.sid] = sess
        return sess

    def open_conn(self, sess: Session, ws) -> Conn:
        self._next_cid += 1
        tid = self.scen.ws["tracking_id"] or str(uuid.uuid4())
        conn = Conn(self._next_cid, sess, ws, tid)
        sess.conns.add(conn)
        return conn

    def close_conn(self, conn: Conn):
        conn.session.conns.discard(conn)
        if not conn.session.conns:
            self.stream.sessions.pop(conn.session, None)

    async def expire_sessions(self):
        """Ends every logged-in session as the platform does when a web session times out: its cookies get
        401 from then on and its streams close."""
        expired = [sess for sess in self.sessions.values() if sess.user is not None]
        for sess in expired:
            self.sessions.pop(sess.sid, None)
            for conn in list(sess.conns):
                if not conn.ws.closed:
                    await conn.ws.close()

    async def close_all(self):
        for sess in self.sessions.values():
            for conn in list(sess.conns):
                if not conn.ws.closed:
                    await conn.ws.close()

    async def push(self, sess: Session, msgs, delay_ms: int = 0, close_after: bool = False, per=None):
        """Sends messages to every open stream of the session, as frames of the configured size (or of
        `per` messages); with close_after, each stream is then closed (a Close frame)."""
        if delay_ms:
            await asyncio.sleep(delay_ms / 1000.0)
        cfg = self.scen.ws
        per = max(1, int(per or cfg["messages_per_frame"]))
        for conn in list(sess.conns):
            try:
                for i in range(0, len(msgs), per):
                    await conn.send_text(atmosphere.frame(msgs[i:i + per], cfg["framing"]))
                if close_after:
                    await conn.send(conn.ws.close)
            except (ConnectionResetError, RuntimeError):
                pass

    # ------------------------------------------------------------------------------------ messages

    def accounts_message(self, current) -> str:
        body = {
            "currentAccount": self.scen.account_record(current) if current is not None else None,
            "availableAccounts": [self.scen.account_record(a) for a in self.scen.accounts],
        }
        return atmosphere.envelope("ACCOUNTS", body, None)

    def account_id_value(self, acc_id):
        """The account id as the scenario spells it (a number stays a number)."""
        acc = self.scen.accounts.get(str(acc_id))
        return acc["id"] if acc else acc_id

    def instruments_for(self, symbols):
        out = []
        for sym in symbols:
            ins = self.scen.instruments.get(str(sym).upper())
            if ins is not None and ins not in out:
                out.append(ins)
        return out

    def account_messages(self, acc_id) -> list:
        """Metrics, positions, working orders and locates of one account."""
        d = self.data.get(str(acc_id))
        if d is None:
            return []
        aid = self.account_id_value(acc_id)
        msgs = []
        if d.metrics is not None:
            msgs.append(atmosphere.envelope("ACCOUNT_METRICS", {"allMetrics": d.metrics}, aid))
        msgs.append(atmosphere.envelope("POSITIONS", d.positions, aid))
        msgs.append(atmosphere.envelope("ORDERS", d.orders, aid))
        msgs.append(atmosphere.envelope("SHORT_LOCATE_ORDER", d.locates, aid))
        return msgs

    def snapshot_messages(self, sess: Session) -> list:
        cur = sess.current
        d = self.data.get(str(cur)) if cur is not None else None
        aid = self.account_id_value(cur) if cur is not None else None
        by_type = {"ACCOUNTS": [self.accounts_message(cur)]}
        if d is not None:
            if d.metrics is not None:
                by_type["ACCOUNT_METRICS"] = [atmosphere.envelope("ACCOUNT_METRICS", {"allMetrics": d.metrics}, aid)]
            by_type["POSITIONS"] = [atmosphere.envelope("POSITIONS", d.positions, aid)]
            by_type["ORDERS"] = [atmosphere.envelope("ORDERS", d.orders, aid)]
            symbols = [p.get("symbol") for p in d.positions] + [self.order_symbol(o) for o in d.orders]
            instruments = self.instruments_for([s for s in symbols if s])
            if instruments:
                by_type["INSTRUMENTS"] = [atmosphere.envelope("INSTRUMENTS", instruments, None)]
            dests = d.destinations if d.destinations is not None else self.scen["destinations"]
            by_type["SHORT_LOCATE_DESTINATIONS"] = [
                atmosphere.envelope("SHORT_LOCATE_DESTINATIONS", {"destinationCodes": dests}, aid)]
            by_type["SHORT_LOCATE_ORDER"] = [atmosphere.envelope("SHORT_LOCATE_ORDER", d.locates, aid)]
            quotes = [self.quote_record(s) for s in dict.fromkeys(s for s in symbols if s)]
            quotes = [q for q in quotes if q is not None]
            if quotes:
                by_type["QUOTE"] = [atmosphere.envelope("QUOTE", quotes, None)]
        routes = {}
        for acc_id, ad in self.data.items():
            if ad.default_routes:
                routes[acc_id] = ad.default_routes
        if routes:
            by_type["CMEG_DEFAULT_BROKERAGE_ROUTING"] = [
                atmosphere.envelope("CMEG_DEFAULT_BROKERAGE_ROUTING", {"defaultRoutes": routes}, None)]
        by_type["USER_SETTINGS"] = [atmosphere.envelope("USER_SETTINGS", {"settings": self.user_settings}, None)]
        msgs = []
        for t in self.scen.ws["snapshot_order"]:
            msgs += by_type.get(t, [])
        for extra in self.scen.ws["extra_messages"]:
            msgs.append(extra if isinstance(extra, str) else atmosphere.dumps(extra))
        return msgs

    @staticmethod
    def order_symbol(order: dict):
        if order.get("instrument"):
            return order["instrument"]
        for leg in order.get("legs") or []:
            if leg.get("instrument"):
                return leg["instrument"]
        ins = order.get("instruments")
        if isinstance(ins, dict) and ins:
            return sorted(ins)[0]
        return None

    def summary_record(self, symbol: str):
        """The day's summary of a symbol whose scenario quote has a "close": its previous day's close."""
        q = self.scen["quotes"].get(str(symbol).upper())
        if q is None or q.get("close") is None:
            return None
        return {"symbol": str(symbol).upper(), "prevDayClose": q["close"]}

    def quote_record(self, symbol: str):
        book = self.stream.book(str(symbol).upper())
        if book is not None:
            return market_stream.quote_record(book)
        q = self.scen["quotes"].get(str(symbol).upper())
        if q is None:
            return None
        rec = {"symbol": str(symbol).upper()}
        rec.update({k: q[k] for k in ("bid", "ask", "markPrice", "date") if k in q})
        if "markPrice" not in rec and "last" in q:
            rec["markPrice"] = q["last"]
        return rec

    # ------------------------------------------------------------------------------ moving market

    @staticmethod
    def mid(book):
        return (book.bid + book.ask) / 2

    # The metrics that carry the open positions' profit and loss, and the value of the account.
    MOVED_METRICS = ("openPl", "dayOpenPl", "dayNetPl", "equity", "netLiquidation")

    def moved_metrics(self, acc_id):
        """The account's metrics as the market moved them since the start: every position in a symbol of
        the market gains its quantity times the change of the symbol's mid (bid and ask)."""
        d = self.data.get(str(acc_id))
        if d is None or d.metrics is None:
            return None
        move = 0.0
        for pos in d.positions:
            book = self.stream.book(str(pos.get("symbol", "")).upper())
            if book is not None:
                move += float(pos.get("quantity", 0.0)) * (self.mid(book) - self.start_marks[book.symbol])
        metrics = dict(d.metrics)
        for key in self.MOVED_METRICS:
            if isinstance(metrics.get(key), (int, float)):
                metrics[key] = round(metrics[key] + move, 2)
        return metrics

    def push_moved_metrics(self):
        """Once a second while the market moves: ACCOUNT_METRICS to every session, for its current account,
        in order with the quotes it reflects."""
        for sess in list(self.sessions.values()):
            if not sess.conns or sess.current is None:
                continue
            metrics = self.moved_metrics(sess.current)
            if metrics is not None:
                aid = self.account_id_value(sess.current)
                self.stream.queue(sess, [atmosphere.envelope("ACCOUNT_METRICS", {"allMetrics": metrics}, aid)])

    # ------------------------------------------------------------------------ client messages

    def save_settings(self, sess: Session, settings: dict):
        self.user_settings.update(settings)
        msg = atmosphere.envelope("USER_SETTINGS", {"settings": self.user_settings}, None)
        asyncio.get_running_loop().create_task(self.push(sess, [msg], 50))

    async def on_client_text(self, conn: Conn, text: str):
        """The only message the client sends is SAVE_USER_SETTINGS; anything else is only recorded."""
        raw = text
        head, sep, rest = raw.partition("|")
        if sep and head.isdigit():
            raw = rest
        try:
            doc = json.loads(raw)
        except json.JSONDecodeError:
            return
        if not isinstance(doc, dict) or doc.get("type") != "SAVE_USER_SETTINGS":
            return
        body = doc.get("body")
        settings = body.get("settings") if isinstance(body, dict) else None
        if isinstance(settings, dict) and all(isinstance(v, str) for v in settings.values()):
            self.save_settings(conn.session, settings)
