"""What `docs_answer` adds around the run, as the HTTP server does: the earlier turns a follow-up
question comes after (the client's `history`), and the evidence for the answer (the passages of
its documents that support it, with their line numbers) beside the result's own keys."""

from __future__ import annotations

from typing import Any

import anyio.to_thread
import mcp_types as types

from ..server.document_text import DocumentTexts
from ..server.evidence import answer_evidence
from ..server.follow_up import MAX_HISTORY_TURNS, Turn, history_turns, question_with_history

HISTORY = "history"

HISTORY_SCHEMA = {
    "type": "array",
    "maxItems": MAX_HISTORY_TURNS,
    "description": "Earlier questions of this conversation and the answers they got, oldest first, when the "
                   "question follows up on them (\"and how do I change it?\").",
    "items": {
        "type": "object",
        "properties": {"question": {"type": "string"}, "answer": {"type": "string"}},
        "required": ["question", "answer"],
        "additionalProperties": False,
    },
}

EVIDENCE_SCHEMA = {
    "type": "array",
    "description": "The passages of the cited documents that support the answer, best first.",
    "items": {
        "type": "object",
        "properties": {"path": {"type": "string"}, "start_line": {"type": "integer"},
                       "end_line": {"type": "integer"}, "text": {"type": "string"}},
        "required": ["path", "start_line", "end_line", "text"],
    },
}


def history_or_error(arguments: dict[str, Any] | None) -> tuple[Turn, ...] | types.CallToolResult:
    value = (arguments or {}).get(HISTORY)
    if value is None:
        return ()
    try:
        return history_turns(value)
    except ValueError as error:
        return types.CallToolResult(content=[types.TextContent(text=str(error))], is_error=True)


def question_for_run(question: str, earlier: tuple[Turn, ...]) -> str:
    return question_with_history(question, earlier)


class EvidenceFinder:
    """Reads the cited documents through the run's own confined docs_read."""

    def __init__(self, docs_path: str):
        self._texts = DocumentTexts(docs_path)

    async def with_evidence(self, result: dict[str, Any]) -> dict[str, Any]:
        """RESULT with `evidence` after its keys, from the documents it cites."""
        evidence = await anyio.to_thread.run_sync(answer_evidence, result, self._texts.text)
        return {**result, "evidence": evidence}
