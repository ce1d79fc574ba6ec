"""The one shape of every error the server answers with: `{"error": {"message": ...}}`."""

from __future__ import annotations

from starlette.responses import JSONResponse


class ApiError(Exception):
    """A request the server refuses, with the status and message the client gets."""

    def __init__(self, status: int, message: str, headers: dict[str, str] | None = None):
        super().__init__(message)
        self.status = status
        self.message = message
        self.headers = headers or {}


def error_response(status: int, message: str, headers: dict[str, str] | None = None) -> JSONResponse:
    return JSONResponse({"error": {"message": message}}, status_code=status, headers=headers)


def api_error_response(error: ApiError) -> JSONResponse:
    return error_response(error.status, error.message, error.headers)


def exception_chain_text(error: BaseException) -> str:
    """The message of a failed run with the reasons under it (its __cause__ chain), as one line.
    The run's messages never hold the API key, so they can be shown to the client."""
    parts = []
    seen: BaseException | None = error
    while seen is not None and len(parts) < 16:
        text = str(seen).strip()
        if text and (not parts or parts[-1] != text):
            parts.append(text)
        seen = seen.__cause__
    return ": ".join(parts) or type(error).__name__
