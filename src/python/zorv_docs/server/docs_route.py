"""GET /v1/docs/PATH: a document's text, read by the run's own docs_read tool (a longer one than
it reads is served in part, and says so in the X-Document-Truncated header). With `?format=html`,
the document as HTML for the page: Markdown rendered with raw HTML escaped, other text as lines.

Whether a path may be read is decided by the tool alone, against the docs root it opened once:
anything it refuses (a path outside the root, a directory, a missing file) is a 404 here.
"""

from __future__ import annotations

import anyio.to_thread
from starlette.requests import Request
from starlette.responses import HTMLResponse, PlainTextResponse, Response

from .document_text import DocumentTexts
from .errors import ApiError
from .rendering import render_document

TRUNCATED_HEADER = "X-Document-Truncated"


class DocumentReader:
    def __init__(self, docs_path: str):
        self.texts = DocumentTexts(docs_path)

    async def read(self, request: Request) -> Response:
        path = request.path_params["path"]
        shown_as = request.query_params.get("format", "text")
        if shown_as not in ("text", "html"):
            raise ApiError(400, f"format must be text or html, not {shown_as!r}")
        document = await anyio.to_thread.run_sync(self.texts.document, path)
        if document is None:
            # The tool's own message is not repeated: it may name the server's own directories.
            raise ApiError(404, f"no document at {path!r}")
        headers = {
            # Documents are shown as text or in the page, never run as a page of this origin.
            "X-Content-Type-Options": "nosniff",
            "Content-Security-Policy": "default-src 'none'; sandbox",
            TRUNCATED_HEADER: "true" if document["truncated"] else "false",
        }
        if shown_as == "html":
            rendered = await anyio.to_thread.run_sync(render_document, path, document["content"])
            return HTMLResponse(rendered, headers=headers)
        return PlainTextResponse(document["content"], headers=headers)
