"""Records what the client sent, one JSON object per line, flushed per line."""

import json
import threading
import time


class Recorder:
    def __init__(self, path=None):
        self._f = open(path, "a", encoding="utf-8") if path else None
        self._lock = threading.Lock()
        self._seq = 0

    def _write(self, obj):
        if self._f is None:
            return
        with self._lock:
            self._seq += 1
            line = {"seq": self._seq, "time": round(time.time(), 3)}
            line.update(obj)
            self._f.write(json.dumps(line, ensure_ascii=False) + "\n")
            self._f.flush()

    def http(self, request, body: bytes):
        # The request target exactly as received (yarl would re-normalize the percent-encoding).
        path, _, query = request.raw_path.partition("?")
        entry = {
            "kind": "http",
            "method": request.method,
            "path": path,
            "query": query,
            "version": f"{request.version.major}.{request.version.minor}",
            "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers],
        }
        try:
            entry["body"] = body.decode("utf-8")
        except UnicodeDecodeError:
            entry["body"] = None
            entry["body_hex"] = body.hex()
        self._write(entry)

    def ws(self, conn_id: int, event: str, data=None):
        entry = {"kind": "ws", "conn": conn_id, "event": event}
        if isinstance(data, str):
            entry["data"] = data
        elif isinstance(data, (bytes, bytearray)):
            entry["data_hex"] = bytes(data).hex()
        elif data is not None:
            entry["data"] = data
        self._write(entry)

    def close(self):
        if self._f is not None:
            self._f.close()
