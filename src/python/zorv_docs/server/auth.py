"""Bearer-token protection of every route but the health check and the page.

The page is a static file that holds no secret; a browser opening it cannot send an
Authorization header, so it is served without one and sends the token itself on every call it
makes. Tokens are compared in constant time, and no response ever repeats the token.
"""

from __future__ import annotations

import hmac

from starlette.types import ASGIApp, Receive, Scope, Send

from .errors import error_response

# Paths (below the application's own root) that answer without a token.
OPEN_PATHS = frozenset({"/healthz", "/"})


def bearer_token(scope: Scope) -> bytes | None:
    """The token of the request's `Authorization: Bearer T` header, or None."""
    for name, value in scope.get("headers", ()):
        if name == b"authorization":
            scheme, _, token = value.partition(b" ")
            if scheme.lower() == b"bearer" and token.strip():
                return token.strip()
            return None
    return None


def token_matches(given: bytes | None, expected: bytes) -> bool:
    # compare_digest takes as long for any wrong token of a given length as for the right one.
    return given is not None and hmac.compare_digest(given, expected)


def route_path(scope: Scope) -> str:
    """The request's path below the application's mount point."""
    path = scope.get("path", "")
    root = scope.get("root_path", "")
    if root and path.startswith(root):
        path = path[len(root) :]
    return path or "/"


class BearerTokenMiddleware:
    def __init__(self, app: ASGIApp, token: str):
        self.app = app
        self.token = token.encode()

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http" or route_path(scope) in OPEN_PATHS:
            await self.app(scope, receive, send)
            return
        if not token_matches(bearer_token(scope), self.token):
            response = error_response(
                401, "missing or wrong bearer token (send Authorization: Bearer TOKEN)",
                headers={"WWW-Authenticate": "Bearer"})
            await response(scope, receive, send)
            return
        await self.app(scope, receive, send)
