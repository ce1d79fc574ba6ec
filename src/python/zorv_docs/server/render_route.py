"""POST /v1/render: `{"markdown": "..."}` as `{"html": "..."}`, the page's view of an answer, with
raw HTML escaped (see rendering)."""

from __future__ import annotations

import anyio.to_thread
from starlette.requests import Request
from starlette.responses import JSONResponse

from .errors import ApiError
from .questions import json_object, read_capped_body
from .rendering import render_markdown


async def render(request: Request) -> JSONResponse:
    document = json_object(await read_capped_body(request), frozenset({"markdown"}), '{"markdown": "..."}')
    markdown = document.get("markdown")
    if not isinstance(markdown, str):
        raise ApiError(400, '"markdown" must be a string')
    return JSONResponse({"html": await anyio.to_thread.run_sync(render_markdown, markdown)})
