"""An HTTP server for questions about one directory of documentation: an answer route, the same
run streamed as server-sent events while it works, the documents it cites, and a page to ask from.

    zorv-docs-server --docs DIR            # or: python -m zorv_docs.server --docs DIR

`create_app(docs_path, ...)` returns the ASGI application, to mount inside another one. Starlette
and uvicorn are an optional extra: `pip install 'zorv_docs[server]'`.
"""

__all__ = ["create_app"]


def __getattr__(name: str):
    # Imported on first use, so that the program can say which extra is missing instead of
    # failing while its package is imported.
    if name == "create_app":
        try:
            from .app import create_app
        except ImportError as missing:
            raise ImportError(f"zorv_docs.server needs the server extra ({missing.name} is missing): "
                              "pip install 'zorv_docs[server]'", name=missing.name) from missing
        return create_app
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
