"""POST /v1/answer and POST /v1/answer/stream.

Both are plain ASGI endpoints rather than request handlers: after the body is read they keep
listening on the connection, so a client that goes away stops its run within the run's polling
interval (about 100 ms), whether or not anything is being sent to it at that moment.
"""

from __future__ import annotations

import asyncio
import json
import threading
from dataclasses import dataclass

import anyio
import anyio.to_thread
from starlette.requests import Request
from starlette.responses import JSONResponse, Response
from starlette.types import Receive, Scope, Send

from .._bridge import EventSink, RunSettings, RunStopped, cause_chain_text
from .answered import AnswerBook
from .errors import ApiError, api_error_response, error_response
from .follow_up import Turn
from .questions import AnswerRequest, ClientGone, parse_answer_request, read_capped_body
from .reads import DocumentsRead
from .runs import RunSlots, Slot, loop_event_sink, run_on_worker
from .sse import KEEPALIVE_SECONDS, SSE_HEADERS, sse_comment, sse_event

# The run's own events forwarded to the stream, under the same names.
FORWARDED_EVENTS = frozenset({"model_start", "model_end", "tool_call", "tool_result", "text", "notice"})


class Disconnect:
    """Listens on the connection once the request is read: the client's going away, or this
    listener being cancelled (the server stopping), sets `stop`, which ends the run."""

    def __init__(self, stop: threading.Event) -> None:
        self.stop = stop
        self.client_gone = False

    async def watch(self, receive: Receive) -> None:
        try:
            while (await receive())["type"] != "http.disconnect":
                pass
            self.client_gone = True
        finally:
            self.stop.set()


def run_failure(error: Exception) -> tuple[int, str]:
    """The status and message of a run that raised: bad input the checks here did not catch is the
    client's (400), anything else is a failure of the run or of the endpoint behind it (502)."""
    if isinstance(error, (ValueError, TypeError)):
        return 400, str(error)
    return 502, cause_chain_text(error)


@dataclass(frozen=True)
class Asked:
    """One request's question and the turns it follows."""

    request: AnswerRequest
    earlier: list[Turn]


class AnswerEndpoint:
    def __init__(self, settings: RunSettings, slots: RunSlots, book: AnswerBook, streamed: bool):
        self.settings = settings
        self.slots = slots
        self.book = book
        self.streamed = streamed

    async def _answered(self, asked: Asked, on_event: EventSink | None, slot: Slot) -> dict:
        """The run's result, with the server's own members after its keys."""
        reads = DocumentsRead(on_event)
        question = self.book.run_question(asked.request, asked.earlier)
        result = await run_on_worker(self.slots, slot, question, self.settings, reads)
        extra = await anyio.to_thread.run_sync(self.book.complete, asked.request, asked.earlier, result, reads.paths)
        return {**result, **extra}

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        try:
            request = parse_answer_request(await read_capped_body(Request(scope, receive)))
            asked = Asked(request, self.book.earlier_turns(request))
            slot = self.slots.take()
        except ApiError as error:
            await api_error_response(error)(scope, receive, send)
            return
        except ClientGone:
            return
        try:
            if self.streamed:
                await self._stream(slot, asked, scope, receive, send)
            else:
                await self._answer(slot, asked, scope, receive, send)
        finally:
            self.slots.release_unstarted(slot)

    async def _answer(self, slot: Slot, asked: Asked, scope: Scope, receive: Receive, send: Send) -> None:
        disconnect = Disconnect(slot.stop)
        response: Response | None = None
        async with anyio.create_task_group() as group:
            group.start_soon(disconnect.watch, receive)
            try:
                response = JSONResponse(await self._answered(asked, None, slot))
            except RunStopped:
                pass
            except Exception as error:  # noqa: BLE001 - every failure becomes the client's error body
                response = error_response(*run_failure(error))
            group.cancel_scope.cancel()
        if response is not None and not disconnect.client_gone:
            await response(scope, receive, send)

    async def _stream(self, slot: Slot, asked: Asked, scope: Scope, receive: Receive, send: Send) -> None:
        disconnect = Disconnect(slot.stop)
        events: asyncio.Queue[tuple[str, str]] = asyncio.Queue()
        on_event = loop_event_sink(events)
        await send({"type": "http.response.start", "status": 200, "headers": SSE_HEADERS})
        async with anyio.create_task_group() as group:
            group.start_soon(disconnect.watch, receive)
            group.start_soon(self._run_into, events, slot, asked, on_event)
            await self._pump(events, send)
            group.cancel_scope.cancel()
        await send({"type": "http.response.body", "body": b"", "more_body": False})

    async def _run_into(self, events: "asyncio.Queue[tuple[str, str]]", slot: Slot, asked: Asked,
                        on_event: EventSink) -> None:
        """Runs, then puts the run's end on the queue behind all of its events."""
        try:
            result = await self._answered(asked, on_event, slot)
            events.put_nowait(("answer", json.dumps(result, ensure_ascii=False, separators=(",", ":"))))
        except RunStopped:
            events.put_nowait(("stopped", ""))
        except Exception as error:  # noqa: BLE001 - every failure becomes the stream's error event
            _status, message = run_failure(error)
            events.put_nowait(("error", json.dumps({"message": message}, ensure_ascii=False)))

    @staticmethod
    async def _pump(events: "asyncio.Queue[tuple[str, str]]", send: Send) -> None:
        """Sends each event as it arrives, a comment when nothing came for a while (so proxies
        keep the connection), and returns after the run's end."""
        while True:
            item = None
            with anyio.move_on_after(KEEPALIVE_SECONDS):
                item = await events.get()
            if item is None:
                await send({"type": "http.response.body", "body": sse_comment("keep-alive"), "more_body": True})
                continue
            kind, data = item
            if kind == "stopped":
                return
            if kind in FORWARDED_EVENTS or kind in ("answer", "error"):
                await send({"type": "http.response.body", "body": sse_event(kind, data), "more_body": True})
            if kind in ("answer", "error"):
                return
