"""GET /v1/docs/PATH: a document's text, read by the run's own docs_read tool.

Whether a path may be read is decided by the tool alone, against the docs root it opened once:
anything it refuses (a path outside the root, a directory, a missing file) is a 404 here.
"""

from __future__ import annotations

import json

import anyio.to_thread
from starlette.requests import Request
from starlette.responses import PlainTextResponse

from .. import _core
from .errors import ApiError

# The most the tool reads of one document; a longer document is served in part, and says so in
# the X-Document-Truncated header.
MAX_DOCUMENT_BYTES = 1_000_000
TRUNCATED_HEADER = "X-Document-Truncated"


class DocumentReader:
    def __init__(self, docs_path: str):
        self.tools = _core._DocsTools(docs_path)

    async def read(self, request: Request) -> PlainTextResponse:
        path = request.path_params["path"]
        arguments = json.dumps({"path": path, "max_bytes": MAX_DOCUMENT_BYTES})
        result_json, is_error = await anyio.to_thread.run_sync(self.tools.call, "docs_read", arguments)
        if is_error:
            # The tool's own message is not repeated: it may name the server's own directories.
            raise ApiError(404, f"no document at {path!r}")
        document = json.loads(result_json)
        headers = {
            # Documents are shown as text, never run as a page of this origin.
            "X-Content-Type-Options": "nosniff",
            "Content-Security-Policy": "default-src 'none'; sandbox",
            TRUNCATED_HEADER: "true" if document["truncated"] else "false",
        }
        return PlainTextResponse(document["content"], headers=headers)
