"""The `docs_answer` tool: the whole question-answering run, as `answer()` does it, with its
model calls and tool calls reported as MCP progress and the client's cancellation stopping it."""

from __future__ import annotations

import math
import threading
from typing import Any

import anyio
import anyio.from_thread
import anyio.lowlevel
import mcp_types as types
from anyio.abc import ObjectReceiveStream
from mcp.server.session import ServerSession

from .._bridge import RunSettings, RunStopped, cause_chain_text, on_worker_thread, run_question
from . import answer_context
from .run_progress import RunSteps
from .settings import MISSING_KEY_MESSAGE

NAME = "docs_answer"

_METADATA_SCHEMA = {
    "type": "object",
    "properties": {
        **{key: {"type": "string"} for key in ("model", "endpoint")},
        **{
            key: {"type": "integer"}
            for key in ("elapsed_ms", "tokens_in", "tokens_out", "estimated_cost_micro_usd", "model_calls",
                        "tool_calls", "read_documents", "read_indexes")
        },
        **{key: {"type": "number"} for key in ("input_usd_per_m_tokens", "output_usd_per_m_tokens")},
    },
}

DEFINITION = types.Tool(
    name=NAME,
    description=(
        "Answer a question from the documentation. A model agent searches and reads the documents "
        "with the docs_* tools and answers with the documents that support the answer. It makes "
        "several model calls, so it takes seconds to minutes; progress is reported per model call "
        "and tool call. The result is the answer followed by its documents, and the whole result "
        "(answer, related_documents, metadata: model, tokens, cost, calls) as structured content."
    ),
    input_schema={
        "type": "object",
        "properties": {"question": {"type": "string", "description": "The question, in natural language."},
                       answer_context.HISTORY: answer_context.HISTORY_SCHEMA},
        "required": ["question"],
        "additionalProperties": False,
    },
    output_schema={
        "type": "object",
        "properties": {
            "answer": {"type": "string"},
            "related_documents": {"type": "array", "items": {"type": "string"}},
            "metadata": _METADATA_SCHEMA,
            "evidence": answer_context.EVIDENCE_SCHEMA,
        },
        "required": ["answer", "related_documents", "metadata"],
    },
    # It reads the docs and changes nothing, but it talks to a model endpoint outside the docs root.
    annotations=types.ToolAnnotations(
        read_only_hint=True, destructive_hint=False, idempotent_hint=False, open_world_hint=True
    ),
)

# What raises a cap when a cap ended the run.
_CAP_SETTINGS = {
    "max_model_calls": "the cap on model calls (ZORV_DOCS_MAX_MODEL_CALLS raises it)",
    "max_cost_usd": "the cost cap (ZORV_DOCS_MAX_COST_USD raises it)",
}


def tool_error(message: str) -> types.CallToolResult:
    return types.CallToolResult(content=[types.TextContent(text=message)], is_error=True)


def answer_text(result: dict[str, Any], cap_reached: str | None) -> str:
    """The answer, then the documents it came from, then which cap ended the run, if one did."""
    documents = result["related_documents"]
    listed = "Documents:\n" + "\n".join(f"- {path}" for path in documents) if documents else "Documents: none"
    text = f"{result['answer']}\n\n{listed}"
    if cap_reached is not None:
        text += f"\n\nThe run stopped at {_CAP_SETTINGS.get(cap_reached, cap_reached)}."
    return text


def _question_or_error(arguments: dict[str, Any] | None) -> str | types.CallToolResult:
    arguments = arguments or {}
    unknown = sorted(set(arguments) - {"question", answer_context.HISTORY})
    if unknown:
        return tool_error(f"unknown argument: {unknown[0]}")
    if "question" not in arguments:
        return tool_error("missing required argument: question")
    question = arguments["question"]
    if not isinstance(question, str):
        return tool_error("question must be a string")
    return question


async def _report_steps(session: ServerSession, steps: ObjectReceiveStream[tuple[int, str]]) -> None:
    """Sends each step as a progress notification (nothing when the client gave no progress
    token). A client that went away ends the reporting, not the run: its cancellation does that."""
    async with steps:
        async for number, message in steps:
            try:
                await session.report_progress(number, message=message)
            except (anyio.ClosedResourceError, anyio.BrokenResourceError):
                return


class AnswerTool:
    """`docs_answer` over the server's docs root, with the server's endpoint options."""

    def __init__(self, settings: RunSettings):
        self._settings = settings
        self._evidence = answer_context.EvidenceFinder(settings.docs_path)

    async def call(self, session: ServerSession, arguments: dict[str, Any] | None) -> types.CallToolResult:
        question = _question_or_error(arguments)
        if isinstance(question, types.CallToolResult):
            return question
        earlier = answer_context.history_or_error(arguments)
        if isinstance(earlier, types.CallToolResult):
            return earlier
        if not self._settings.has_api_key():
            return tool_error(MISSING_KEY_MESSAGE)
        outcome = await self._run(session, answer_context.question_for_run(question, earlier))
        if isinstance(outcome, RunStopped):  # stopped without a cancellation of ours: nothing to answer with
            return tool_error("the run was stopped before it answered")
        if isinstance(outcome, Exception):
            return tool_error(cause_chain_text(outcome))
        result, cap_reached = outcome
        return types.CallToolResult(
            content=[types.TextContent(text=answer_text(result, cap_reached))],
            structured_content=await self._evidence.with_evidence(result),
        )

    async def _run(self, session: ServerSession, question: str) -> tuple[dict, str | None] | Exception:
        """The run on a worker thread, its steps relayed to the client as they happen; its result,
        or the error it failed with (an argument or setting it refused, a failed run, or a stop).

        When the request is cancelled (the client cancelled it or went away), the run is told to
        stop and the cancellation waits until it has: its model connection is closed and its
        tasks are joined before the request ends.
        """
        stop = threading.Event()
        steps = RunSteps()
        step_sender, step_receiver = anyio.create_memory_object_stream[tuple[int, str]](math.inf)
        event_loop = anyio.lowlevel.current_token()

        def on_event(kind: str, payload_json: str) -> None:
            # Called on the run's thread: the step crosses to the event loop, where it is sent.
            step = steps.step(kind, payload_json)
            if step is not None:
                anyio.from_thread.run_sync(step_sender.send_nowait, step, token=event_loop)

        async with anyio.create_task_group() as tasks:
            tasks.start_soon(_report_steps, session, step_receiver)
            with step_sender:
                try:
                    outcome = await on_worker_thread(
                        lambda: run_question(question, self._settings, stop, on_event), stop)
                # Caught here, not around the task group, which would wrap them in a group.
                except (TypeError, ValueError, RuntimeError, RunStopped) as error:
                    outcome = error
        return outcome
