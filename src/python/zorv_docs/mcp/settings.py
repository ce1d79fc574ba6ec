"""What the MCP server is started with: the docs root and the endpoint of `docs_answer`."""

from __future__ import annotations

import os
from dataclasses import dataclass, field

API_KEY_VARIABLE = "ZORV_DOCS_API_KEY"

MISSING_KEY_MESSAGE = (
    f"docs_answer needs an API key for the model endpoint: set {API_KEY_VARIABLE} in the environment "
    "the MCP client starts the server with, or start the server with --api-key KEY"
)


@dataclass(frozen=True)
class ServerSettings:
    """The docs root every tool reads, and the endpoint options that `docs_answer` passes to the
    run. `None` means "not given": the run then takes the ZORV_DOCS_* variable or its default, as
    `answer()` does. Prices and limits always come from the environment."""

    docs_path: str
    # Kept out of repr() so that no traceback or debug print shows it.
    api_key: str | None = field(default=None, repr=False)
    base_url: str | None = None
    model: str | None = None

    def has_api_key(self) -> bool:
        """Whether a run would have a key. An empty key counts as none: it could only earn an
        authentication error from the endpoint after the question was sent."""
        key = self.api_key if self.api_key is not None else os.environ.get(API_KEY_VARIABLE)
        return bool(key and key.strip())
