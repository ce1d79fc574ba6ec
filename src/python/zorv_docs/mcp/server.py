"""The MCP server: the seven docs tools and `docs_answer`, over any transport the SDK offers.

The SDK's low-level server is used rather than its decorator-based one, whose input schemas come
from Python signatures: here the schemas must be the run's own, byte for byte.
"""

from __future__ import annotations

from typing import Any

import mcp_types as types
from mcp.server import Server
from mcp.server.context import ServerRequestContext

from .._bridge import RunSettings
from . import answer_tool
from .docs_tools import DocsTools

SERVER_NAME = "zorv-docs"

INSTRUCTIONS = (
    "Tools over one directory of documentation. docs_search finds lines, docs_list and docs_outline "
    "show what is there, the docs_read* tools read documents or line ranges; paths are relative to "
    "the docs root. docs_answer answers a whole question with a model agent and cites its documents."
)


def _package_version() -> str:
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("zorv_docs")
    except PackageNotFoundError:
        return ""


def build_server(settings: RunSettings) -> Server[Any]:
    """A server over `settings.docs_path`. Raises RuntimeError (the run's message) when the
    directory is missing or is not a directory."""
    docs = DocsTools(settings.docs_path)
    answer = answer_tool.AnswerTool(settings)
    tools = [*docs.definitions, answer_tool.DEFINITION]
    input_schemas = {tool.name: tool.input_schema for tool in tools}

    async def list_tools(
        ctx: ServerRequestContext[Any], params: types.PaginatedRequestParams | None
    ) -> types.ListToolsResult:
        return types.ListToolsResult(tools=tools)

    async def call_tool(ctx: ServerRequestContext[Any], params: types.CallToolRequestParams) -> types.CallToolResult:
        if params.name == answer_tool.NAME:
            return await answer.call(ctx.session, params.arguments)
        return await docs.call(params.name, params.arguments)

    return Server(
        SERVER_NAME,
        version=_package_version(),
        instructions=INSTRUCTIONS,
        get_tool_input_schema=input_schemas.get,
        on_list_tools=list_tools,
        on_call_tool=call_tool,
    )

