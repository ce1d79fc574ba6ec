"""What `docs_answer` says when it has no key to run with."""

from __future__ import annotations

from .._bridge import API_KEY_VARIABLE

MISSING_KEY_MESSAGE = (
    f"docs_answer needs an API key for the model endpoint: set {API_KEY_VARIABLE} in the environment "
    "the MCP client starts the server with, or start the server with --api-key KEY"
)
