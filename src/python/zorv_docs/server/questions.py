"""Reading an answer request: its body, capped while it arrives, and the question in it."""

from __future__ import annotations

import json

from starlette.requests import ClientDisconnect, Request

from .errors import ApiError

MAX_BODY_BYTES = 64 * 1024
MAX_QUESTION_CHARS = 4000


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


def parse_question(body: bytes) -> str:
    """The question of a body `{"question": "..."}`, or a 400 that says what is wrong with it."""
    try:
        document = json.loads(body)
    except (ValueError, UnicodeDecodeError) as error:
        raise ApiError(400, f"request body is not valid JSON: {error}") from None
    if not isinstance(document, dict):
        raise ApiError(400, 'request body must be a JSON object: {"question": "..."}')
    unknown = sorted(set(document) - {"question"})
    if unknown:
        raise ApiError(400, f"unknown member in request body: {', '.join(unknown)}")
    question = document.get("question")
    if not isinstance(question, str):
        raise ApiError(400, '"question" must be a string')
    try:
        question.encode("utf-8")
    except UnicodeEncodeError:
        raise ApiError(400, "question is not valid Unicode text (it holds a lone surrogate)") from None
    trimmed = question.strip()
    if not trimmed:
        raise ApiError(400, "question cannot be empty")
    if len(trimmed) > MAX_QUESTION_CHARS:
        raise ApiError(400, f"question is over {MAX_QUESTION_CHARS} characters ({len(trimmed)})")
    return question
