"""Reading an answer request: its body, capped while it arrives, and the question in it with what it
follows up on."""

from __future__ import annotations

import json
from dataclasses import dataclass

from starlette.requests import ClientDisconnect, Request

from .errors import ApiError
from .follow_up import MAX_QUESTION_CHARS, Turn, history_turns, text_member

MAX_BODY_BYTES = 64 * 1024


class ClientGone(Exception):
    """The client closed its connection before its request was read."""


async def read_capped_body(request: Request, limit: int = MAX_BODY_BYTES) -> bytes:
    """The whole body, refused with 413 as soon as it is known to be over `limit` bytes: from its
    declared length before anything is read, or while it arrives (a chunked body has none)."""
    declared = request.headers.get("content-length")
    if declared is not None and declared.strip().isdigit() and int(declared) > limit:
        raise ApiError(413, f"request body is over {limit} bytes")
    chunks: list[bytes] = []
    size = 0
    try:
        async for chunk in request.stream():
            size += len(chunk)
            if size > limit:
                raise ApiError(413, f"request body is over {limit} bytes")
            chunks.append(chunk)
    except ClientDisconnect as gone:
        raise ClientGone() from gone
    return b"".join(chunks)


@dataclass(frozen=True)
class AnswerRequest:
    """A question, and what it follows: a conversation kept by the server, or earlier turns the
    client sends itself (never both)."""

    question: str
    conversation_id: str | None = None
    history: tuple[Turn, ...] = ()


def json_object(body: bytes, allowed: frozenset[str], shape: str) -> dict:
    """The body as a JSON object with no member but ALLOWED, or a 400 that says what is wrong."""
    try:
        document = json.loads(body)
    except (ValueError, UnicodeDecodeError) as error:
        raise ApiError(400, f"request body is not valid JSON: {error}") from None
    if not isinstance(document, dict):
        raise ApiError(400, f"request body must be a JSON object: {shape}")
    unknown = sorted(set(document) - allowed)
    if unknown:
        raise ApiError(400, f"unknown member in request body: {', '.join(unknown)}")
    return document


def checked_text(value: object, name: str, limit: int) -> str:
    """VALUE as a non-blank string of at most LIMIT characters (trimmed), or a 400 naming NAME."""
    try:
        return text_member(value, name, limit)
    except ValueError as error:
        raise ApiError(400, str(error)) from None


def parse_history(value: object) -> tuple[Turn, ...]:
    try:
        return history_turns(value)
    except ValueError as error:
        raise ApiError(400, str(error)) from None


def parse_answer_request(body: bytes) -> AnswerRequest:
    """`{"question": "...", "conversation_id"?: "...", "history"?: [...]}`, or a 400 that says
    what is wrong with it."""
    document = json_object(body, frozenset({"question", "conversation_id", "history"}), '{"question": "..."}')
    question = checked_text(document.get("question"), "question", MAX_QUESTION_CHARS)
    if "conversation_id" in document and "history" in document:
        raise ApiError(400, 'give either "conversation_id" or "history", not both')
    conversation_id = document.get("conversation_id")
    if conversation_id is not None and (not isinstance(conversation_id, str) or not conversation_id.strip()):
        raise ApiError(400, '"conversation_id" must be a non-empty string')
    history = parse_history(document["history"]) if document.get("history") is not None else ()
    return AnswerRequest(question, conversation_id, history)

