"""What the MCP server tests share: a server over a docs tree, reached with the SDK's in-process
client in both of its modes."""

from __future__ import annotations

from contextlib import asynccontextmanager

from mcp import Client

from zorv_docs.mcp.server import build_server
from zorv_docs.mcp.settings import ServerSettings

# "legacy" is the initialize handshake over JSON-RPC streams (cancellation is a notification),
# "auto" the newer protocol's direct calls (cancellation is the caller's cancel scope).
CLIENT_MODES = ["legacy", "auto"]


@asynccontextmanager
async def mcp_client(docs_path, mode: str = "legacy", **settings):
    server = build_server(ServerSettings(docs_path=str(docs_path), **settings))
    async with Client(server, mode=mode) as client:
        yield client


def only_text(result) -> str:
    """The single text block of a tool result."""
    assert [block.type for block in result.content] == ["text"]
    return result.content[0].text
