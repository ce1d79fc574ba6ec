"""A reply as a chat-completions event stream (or, when the client asked for none, one object):
text as content deltas, a call as a `tool_calls` delta, then the finish reason, then `usage`."""

from __future__ import annotations

import json
import time
import uuid

from .adapter import Reply

# Text goes out in pieces of this many characters, as a streaming server sends it.
TEXT_PIECE = 64


def _chunk(completion_id: str, model: str, delta: dict, finish: str | None) -> dict:
    return {"id": completion_id, "object": "chat.completion.chunk", "created": int(time.time()), "model": model,
            "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}


def _usage(reply: Reply) -> dict:
    return {"prompt_tokens": reply.prompt_tokens, "completion_tokens": reply.completion_tokens,
            "total_tokens": reply.prompt_tokens + reply.completion_tokens}


def _call_id() -> str:
    return "call_" + uuid.uuid4().hex[:12]


def stream_events(reply: Reply, model: str) -> list[bytes]:
    """The server-sent events of REPLY, ending with `data: [DONE]`."""
    completion_id = "chatcmpl-" + uuid.uuid4().hex[:12]
    chunks = [_chunk(completion_id, model, {"role": "assistant", "content": ""}, None)]
    if reply.call is not None:
        call = {"index": 0, "id": _call_id(), "type": "function",
                "function": {"name": reply.call.name, "arguments": json.dumps(reply.call.arguments, ensure_ascii=False)}}
        chunks.append(_chunk(completion_id, model, {"tool_calls": [call]}, None))
        chunks.append(_chunk(completion_id, model, {}, "tool_calls"))
    else:
        for start in range(0, len(reply.text), TEXT_PIECE):
            chunks.append(_chunk(completion_id, model, {"content": reply.text[start:start + TEXT_PIECE]}, None))
        chunks.append(_chunk(completion_id, model, {}, "stop"))
    last = _chunk(completion_id, model, {}, None)
    last["choices"] = []
    last["usage"] = _usage(reply)
    chunks.append(last)
    return [f"data: {json.dumps(chunk, ensure_ascii=False)}\n\n".encode() for chunk in chunks] + [b"data: [DONE]\n\n"]


def completion_object(reply: Reply, model: str) -> dict:
    """REPLY as one chat.completion object, for a client that did not ask for a stream."""
    message: dict = {"role": "assistant", "content": reply.text or None}
    finish = "stop"
    if reply.call is not None:
        message["tool_calls"] = [{"id": _call_id(), "type": "function", "function": {
            "name": reply.call.name, "arguments": json.dumps(reply.call.arguments, ensure_ascii=False)}}]
        finish = "tool_calls"
    return {"id": "chatcmpl-" + uuid.uuid4().hex[:12], "object": "chat.completion", "created": int(time.time()),
            "model": model, "choices": [{"index": 0, "message": message, "finish_reason": finish}],
            "usage": _usage(reply)}
