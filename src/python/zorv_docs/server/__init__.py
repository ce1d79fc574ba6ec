"""An HTTP server for questions about one directory of documentation: an answer route, the same
run streamed as server-sent events while it works, the documents it cites, and a page to ask from.

    zorv-docs-server --docs DIR            # or: python -m zorv_docs.server --docs DIR

`create_app(docs_path, ...)` returns the ASGI application, to mount inside another one. Starlette
and uvicorn are an optional extra: `pip install 'zorv_docs[server]'`.
"""

from .app import create_app

__all__ = ["create_app"]
