"""Waiting on a simulator's stream with deadlines, for the market checks' clients: a client class derives
from Waits and gives `next(timeout)`, the next message (asyncio.TimeoutError when none comes in time)."""

import asyncio
import time

DEADLINE = 30  # seconds for anything a check waits for


class Waits:
    async def until(self, pred, timeout=DEADLINE):
        """Messages up to and including the first that pred accepts; a busy stream does not extend the
        deadline."""
        out, end = [], time.monotonic() + timeout
        while True:
            m = await self.next(max(0.01, end - time.monotonic()))
            out.append(m)
            if pred(m):
                return out
            if time.monotonic() > end:
                raise asyncio.TimeoutError("nothing of the kind awaited came; the last: %s" % (out[-1],))

    async def during(self, seconds):
        """Every message of the next `seconds`."""
        out, end = [], time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                out.append(await self.next(max(0.001, end - time.monotonic())))
            except asyncio.TimeoutError:
                break
        return out
