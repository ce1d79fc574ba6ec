"""The front ends' way to a run: the settings every run shares, a failure's reasons as one line, and
a run on a worker thread that a cancellation stops and waits for."""

import dataclasses
import threading
import time

import anyio
import pytest

from zorv_docs._bridge import RunSettings, cause_chain_text, on_worker_thread


def chained(*messages: str) -> Exception:
    """An exception whose __cause__ chain holds MESSAGES, outermost first."""
    error = None
    for message in reversed(messages):
        outer = RuntimeError(message)
        outer.__cause__ = error
        error = outer
    return error


@pytest.mark.parametrize("messages, text", [
    (["model call failed", "HTTP 401", "bad key"], "model call failed: HTTP 401: bad key"),
    (["  padded  ", "next\n"], "padded: next"),
    (["same", "same", "other"], "same: other"),      # a cause that only repeats its outer message
    (["same", " same\n"], "same"),                   # ... once trimmed: equal text, another string
    (["outer", "middle", "middle"], "outer: middle"),  # ... deeper down: the message right above it
    (["", "the reason"], "the reason"),
    ([""], "RuntimeError"),                           # nothing to say but what it is
    ([f"m{n}" for n in range(40)], ": ".join(f"m{n}" for n in range(16))),
])
def test_cause_chain_text(messages, text):
    assert cause_chain_text(chained(*messages)) == text


def test_run_settings_cannot_be_changed_once_made():
    # A server's one settings object serves all its runs at once: a change for one would reach the others.
    settings = RunSettings("/docs", api_key="key")
    with pytest.raises(dataclasses.FrozenInstanceError):
        settings.api_key = "another"


def test_a_cause_chain_that_loops_ends():
    error = RuntimeError("again")
    error.__cause__ = error
    assert cause_chain_text(error) == "again"


def test_cancelling_stops_the_work_and_waits_for_its_thread():
    stop = threading.Event()
    started = threading.Event()
    ended = []

    def work():
        started.set()
        stop.wait(30)
        time.sleep(0.2)  # the thread outlives the stop a moment: a cancellation that did not wait returns first
        ended.append(stop.is_set())

    async def main():
        async with anyio.create_task_group() as tasks:
            tasks.start_soon(on_worker_thread, work, stop)
            await anyio.to_thread.run_sync(started.wait, 30)
            tasks.cancel_scope.cancel()
        return list(ended)  # as the cancellation came back

    assert anyio.run(main) == [True]


def test_work_cancelled_before_its_thread_started_never_starts():
    stop = threading.Event()
    ran = []

    async def main():
        limiter = anyio.CapacityLimiter(1)
        holder = object()
        await limiter.acquire_on_behalf_of(holder)  # every thread of the limiter is taken
        with anyio.move_on_after(0.1):
            await on_worker_thread(lambda: ran.append(True), stop, limiter=limiter)
        limiter.release_on_behalf_of(holder)
        await anyio.sleep(0.1)

    anyio.run(main)
    assert ran == []
    assert stop.is_set()
