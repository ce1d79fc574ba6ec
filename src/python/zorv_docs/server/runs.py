"""Runs of the question-answering agent on worker threads, as many at once as the server allows.

A run blocks its thread (without the interpreter lock) until it ends. It polls a stop flag about
every 100 ms, which a client that goes away sets, and it reports what happens as it happens
through `on_event` on its own thread; those events are handed to the event loop in order.
"""

from __future__ import annotations

import asyncio
import math
import statistics
import threading
import time
from collections import deque
from dataclasses import dataclass, field
from typing import Any

import anyio

from .._bridge import EventSink, RunSettings, on_worker_thread, run_question
from .errors import ApiError


@dataclass(eq=False)
class Slot:
    """One run's place: its stop flag, and whether its thread has started."""

    stop: threading.Event = field(default_factory=threading.Event)
    taken_at: float = field(default_factory=lambda: time.monotonic())
    started: bool = False


class RunSlots:
    """At most `limit` runs at once; one more is refused with 429 and a Retry-After of about how
    long recent runs took (at least 1 s, at most 60 s; 1 s before any run finished).

    A slot is given back by the run's own thread when the run has really ended, so capacity never
    comes back while a stopped run is still winding down."""

    RECENT = 20

    def __init__(self, limit: int):
        if isinstance(limit, bool) or not isinstance(limit, int) or limit < 1:
            raise ValueError(f"max_runs must be a whole number of at least 1, not {limit!r}")
        self.limit = limit
        self._lock = threading.Lock()
        self._held: set[Slot] = set()
        self._recent_seconds: deque[float] = deque(maxlen=self.RECENT)
        # Runs happen on these threads, so a server's runs never wait behind other blocking work.
        self.threads = anyio.CapacityLimiter(limit)

    @property
    def running(self) -> int:
        with self._lock:
            return len(self._held)

    def retry_after_seconds(self) -> int:
        if not self._recent_seconds:
            return 1
        return max(1, min(60, math.ceil(statistics.median(self._recent_seconds))))

    def take(self) -> Slot:
        with self._lock:
            if len(self._held) >= self.limit:
                raise ApiError(
                    429, f"too many questions at once (at most {self.limit}); try again shortly",
                    headers={"Retry-After": str(self.retry_after_seconds())})
            slot = Slot()
            self._held.add(slot)
            return slot

    def give_back(self, slot: Slot) -> None:
        """From any thread; a slot given back twice counts once."""
        with self._lock:
            if slot in self._held:
                self._held.discard(slot)
                self._recent_seconds.append(time.monotonic() - slot.taken_at)

    def release_unstarted(self, slot: Slot) -> None:
        """The request is over: a run that never reached its thread gives its slot back here; a
        started one is stopped and gives it back from its thread."""
        slot.stop.set()
        if not slot.started:
            self.give_back(slot)

    async def stop_all(self, limit_seconds: float = 10.0) -> None:
        """Stops every run and waits (at most `limit_seconds`) until their threads have ended."""
        with self._lock:
            for slot in self._held:
                slot.stop.set()
        deadline = time.monotonic() + limit_seconds
        while self.running and time.monotonic() < deadline:
            await anyio.sleep(0.02)


async def run_on_worker(slots: RunSlots, slot: Slot, question: str, settings: RunSettings,
                        on_event: EventSink | None = None) -> dict[str, Any]:
    """Runs on one of the server's run threads, which gives the slot back when the run ends. To
    end a run early, set its slot's stop flag; cancelling this await sets it too, and waits for the
    thread to end."""

    def work() -> dict[str, Any]:
        slot.started = True
        try:
            result, _cap_reached = run_question(question, settings, slot.stop, on_event)
            return result
        finally:
            slots.give_back(slot)

    return await on_worker_thread(work, slot.stop, limiter=slots.threads)


def loop_event_sink(queue: "asyncio.Queue[tuple[str, str]]") -> EventSink:
    """An `on_event` that hands each event of the run's thread to the event loop, in order."""
    loop = asyncio.get_running_loop()

    def on_event(kind: str, payload_json: str) -> None:
        loop.call_soon_threadsafe(queue.put_nowait, (kind, payload_json))

    return on_event
