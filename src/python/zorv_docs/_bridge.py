"""The one way from the package's front ends (the HTTP server, the MCP server, the Ray batch) to a run
of `_core`: the settings a run is given, a run on a worker thread that a stop flag ends and whose
events go to a sink, and a failed run's reasons as one line of text.

Settings hold the endpoint's key, and a repr reaches logs, tracebacks and Ray's error reports, so
the repr (and str) of every class of the package that holds a key comes from `repr_without_secrets`.
The key is kept out of the run's own messages by the core, which blots it out of every error.
"""

from __future__ import annotations

import dataclasses
import os
import re
import threading
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any, Callable, TypeVar

from . import _core

if TYPE_CHECKING:
    import anyio

API_KEY_VARIABLE = "ZORV_DOCS_API_KEY"

# A field or variable whose name says it holds a secret (a word of it ends in KEY, TOKEN or SECRET:
# API_KEY, ACCESSTOKEN, client_secret): its value is never shown. A count of tokens is no secret.
_SECRET_NAME = re.compile(r"(KEYS?|TOKEN|SECRETS?)(?![A-Za-z0-9])", re.IGNORECASE)
_HIDDEN = "<hidden>"
# The reasons of a failure kept in its text: a cause chain is a handful deep; a cycle is cut off.
_MOST_REASONS = 16


def names_a_secret(name: str) -> bool:
    return _SECRET_NAME.search(name) is not None


def _shown(name: str, value: object) -> str:
    if value is None:
        return "None"
    if names_a_secret(name):
        return _HIDDEN
    if isinstance(value, Mapping):
        entries = (f"{key!r}: {_shown(str(key), item)}" for key, item in value.items())
        return "{" + ", ".join(entries) + "}"
    return repr(value)


def repr_without_secrets(instance: Any) -> str:
    """A dataclass's repr in the usual form, except that the value of a field whose name says KEY,
    TOKEN or SECRET, and of every such entry of a mapping field, shows as <hidden> (None as None).
    Set it as the class's `__repr__`; `str()` falls back to it."""
    fields = (f"{field.name}={_shown(field.name, getattr(instance, field.name))}"
              for field in dataclasses.fields(instance) if field.repr)
    return f"{type(instance).__qualname__}({', '.join(fields)})"


@dataclasses.dataclass(frozen=True)
class RunSettings:
    """What every run of a front end is given besides its question. None means the ZORV_DOCS_*
    variable or the default, as for `answer()`; limits always come from the environment."""

    docs_path: str
    api_key: str | None = None
    base_url: str | None = None
    model: str | None = None
    input_usd_per_m_tokens: float | None = None
    output_usd_per_m_tokens: float | None = None
    # ZORV_DOCS_* variables to set in a process of its own before its runs (a Ray worker on
    # another node, which does not otherwise have the driver's environment).
    environment: Mapping[str, str] = dataclasses.field(default_factory=dict)

    __repr__ = repr_without_secrets

    def has_api_key(self) -> bool:
        """Whether a run would have a key. An empty key counts as none: it could only earn an
        authentication error from the endpoint after the question was sent."""
        key = self.api_key if self.api_key is not None else os.environ.get(API_KEY_VARIABLE)
        return bool(key and key.strip())


class RunStopped(Exception):
    """The run was stopped before it answered: its stop flag was set."""


EventSink = Callable[[str, str], None]


def run_question(question: str, settings: RunSettings, stop: threading.Event,
                 on_event: EventSink | None = None) -> tuple[dict[str, Any], str | None]:
    """One whole run on the calling thread (without the interpreter lock while it works), which
    polls `stop` about every 100 ms and calls `on_event(kind, payload_json)` on this thread as
    things happen. Returns what `answer()` would, and the cap that ended the run (or None).
    Raises RunStopped once stopped, TypeError or ValueError for an argument or setting the run
    refuses, RuntimeError for a failed run."""
    result, cap_reached = _core._run(
        question, settings.docs_path, settings.api_key, settings.base_url, settings.model,
        settings.input_usd_per_m_tokens, settings.output_usd_per_m_tokens,
        on_event=on_event, should_stop=stop.is_set)
    if result is None:
        raise RunStopped()
    return result, cap_reached


def answer_batch_line(text: str, number: int, settings: RunSettings) -> str:
    """The output line of one input line of a batch, as `zorv-docs --batch` writes it."""
    return _core._batch_answer(text, number, settings.docs_path, settings.api_key, settings.base_url, settings.model,
                               settings.input_usd_per_m_tokens, settings.output_usd_per_m_tokens)


T = TypeVar("T")


async def on_worker_thread(work: Callable[[], T], stop: threading.Event,
                           limiter: anyio.CapacityLimiter | None = None) -> T:
    """`work()` on a worker thread (one of `limiter`'s). Cancelling the await sets `stop`, which
    `work` is to heed, and waits until the thread has ended before the cancellation goes on: a
    run never outlives the request that asked it, and its connection is closed when that ends.
    Work that had not started when the await was cancelled never starts."""
    import anyio  # the front ends' dependency, not the package's
    import anyio.to_thread

    lock = threading.Lock()
    started = False
    abandoned = False
    finished = threading.Event()

    def tracked() -> T:
        nonlocal started
        with lock:
            if abandoned:
                raise RunStopped()
            started = True
        try:
            return work()
        finally:
            finished.set()

    try:
        return await anyio.to_thread.run_sync(tracked, limiter=limiter, abandon_on_cancel=True)
    except anyio.get_cancelled_exc_class():
        stop.set()
        with lock:
            abandoned = True
            running = started
        if running:
            with anyio.CancelScope(shield=True):
                await anyio.to_thread.run_sync(finished.wait)
        raise


def cause_chain_text(error: BaseException) -> str:
    """A failure's message with the reasons under it (its __cause__ chain), as one line: each
    message trimmed, an empty one or one that repeats the one above it left out. The run's
    messages never hold the API key, so the text can be shown to a client."""
    parts: list[str] = []
    seen: BaseException | None = error
    for _ in range(_MOST_REASONS):
        if seen is None:
            break
        text = str(seen).strip()
        if text and (not parts or parts[-1] != text):
            parts.append(text)
        seen = seen.__cause__
    return ": ".join(parts) or type(error).__name__
