"""The seven docs tools as MCP tools: the run's own table and the run's own tool bodies.

The names, descriptions and input schemas are those the run shows its model
(`_core._tool_definitions()`), and every call goes to the C++ tool body through `_core._DocsTools`,
which confines it to the docs root. Nothing here looks at a path or an argument.
"""

from __future__ import annotations

import json
from typing import Any

import anyio.to_thread
import mcp_types as types
from mcp.shared.exceptions import MCPError

from .. import _core

# The tools only read files under the docs root: nothing is changed, and nothing outside it is
# reached, so clients may call them without asking the user each time.
DOCS_TOOL_ANNOTATIONS = types.ToolAnnotations(
    read_only_hint=True,
    destructive_hint=False,
    idempotent_hint=True,
    open_world_hint=False,
)


class DocsTools:
    """One docs root, opened once, and the tool table that reads it."""

    def __init__(self, docs_path: str):
        # Raises RuntimeError with the run's message when the directory is missing.
        self._tools = _core._DocsTools(docs_path)
        self.definitions = [
            types.Tool(
                name=definition["name"],
                description=definition["description"],
                input_schema=definition["parameters"],
                annotations=DOCS_TOOL_ANNOTATIONS,
            )
            for definition in json.loads(_core._tool_definitions())
        ]
        self.names = frozenset(tool.name for tool in self.definitions)

    async def call(self, name: str, arguments: dict[str, Any] | None) -> types.CallToolResult:
        """Runs one tool on a worker thread (the body holds no interpreter lock, and a search of a
        large tree must not hold up the server's other requests).

        A success is the run's result text as is. A failure of the tool (a bad argument, a path
        outside the root, a missing file) is a tool result marked as an error whose text is the
        tool's own message, the one a run's model reads as `{"error": ...}`.
        """
        if name not in self.names:
            raise MCPError(types.INVALID_PARAMS, f"unknown tool: {name}")
        text, is_error = await anyio.to_thread.run_sync(self._tools.call, name, json.dumps(arguments or {}))
        if is_error:
            text = json.loads(text)["error"]
        return types.CallToolResult(content=[types.TextContent(text=text)], is_error=is_error)
