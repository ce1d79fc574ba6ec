"""Documents read by the run's own docs_read tool, confined to the docs root it opened once."""

from __future__ import annotations

import json

from .. import _core

# The most the tool reads of one document; a longer document is read in part, and says so.
MAX_DOCUMENT_BYTES = 1_000_000


class DocumentTexts:
    def __init__(self, docs_path: str):
        # Raises RuntimeError with the run's message when the directory is missing.
        self.tools = _core._DocsTools(docs_path)

    def document(self, path: str) -> dict | None:
        """The tool's result for PATH (content, truncated, ...), or None when it refuses it (a path
        outside the root, a directory, a missing file)."""
        arguments = json.dumps({"path": path, "max_bytes": MAX_DOCUMENT_BYTES})
        result_json, is_error = self.tools.call("docs_read", arguments)
        return None if is_error else json.loads(result_json)

    def text(self, path: str) -> str | None:
        document = self.document(path)
        return None if document is None else document["content"]
