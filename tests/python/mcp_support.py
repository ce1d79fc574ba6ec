"""What the MCP server tests share: a server over a docs tree, reached with the SDK's in-process
client in both of its modes."""

from __future__ import annotations

from contextlib import asynccontextmanager

import anyio
from mcp import Client

from zorv_docs._bridge import RunSettings
from zorv_docs.mcp.server import build_server

# "legacy" is the initialize handshake over JSON-RPC streams (cancellation is a notification),
# "auto" the newer protocol's direct calls (cancellation is the caller's cancel scope).
CLIENT_MODES = ["legacy", "auto"]


@asynccontextmanager
async def mcp_client(docs_path, mode: str = "legacy", **settings):
    server = build_server(RunSettings(docs_path=str(docs_path), **settings))
    async with Client(server, mode=mode) as client:
        yield client


def only_text(result) -> str:
    """The single text block of a tool result."""
    assert [block.type for block in result.content] == ["text"]
    return result.content[0].text


# The first piece of a model reply the scripted endpoint then holds open: the run is mid-call.
HANGING_FIRST_PIECE = {"choices": [{"index": 0, "delta": {"role": "assistant", "content": "Let me"},
                                    "finish_reason": None}]}


async def cancel_answer_midway(client, endpoint, question: str):
    """Calls docs_answer, cancels it once its first progress notification (the model call) has
    come, waits until ENDPOINT sees its client go away (well before its own limit of 60 s), and
    returns a follow-up docs_list call's result: the server must go on serving."""
    model_call_started = anyio.Event()

    async def on_progress(value, total, message):
        model_call_started.set()

    async with anyio.create_task_group() as tasks:
        tasks.start_soon(lambda: client.call_tool("docs_answer", {"question": question},
                                                  progress_callback=on_progress))
        with anyio.fail_after(30):
            await model_call_started.wait()
        tasks.cancel_scope.cancel()
    assert await anyio.to_thread.run_sync(endpoint.disconnected.wait, 30)
    return await client.call_tool("docs_list", {})
