"""The Host and Origin checks in front of every route.

A web page on another site can point a name it controls at 127.0.0.1 (DNS rebinding) and then call
this server from a reader's browser as if it were its own: read the documents, spend the model
budget. Such a request names the other site in its Host header, and a cross-site call names it in
its Origin header, so a request is served only when its Host is one the server was started for and
its Origin, when it sends one, is the server's own or one given for CORS. Anything else is a 403.
"""

from __future__ import annotations

from collections.abc import Iterable
from urllib.parse import urlsplit

from starlette.datastructures import Headers
from starlette.types import ASGIApp, Receive, Scope, Send

from .errors import error_response

LOOPBACK_HOSTS = ("127.0.0.1", "localhost", "::1")
# Given as an allowed host, it turns the Host check off (for an application mounted behind a proxy
# that checks names itself); Origins are still checked.
ANY_HOST = "*"


def host_name(value: str) -> str:
    """The name of a Host header or host option without its port or brackets, lower case:
    "LocalHost:8000" -> "localhost", "[::1]:8000" -> "::1", "::1" -> "::1"."""
    value = value.strip().lower()
    if value.startswith("["):
        return value[1:].partition("]")[0]
    if value.count(":") == 1:
        return value.partition(":")[0]
    return value


def check_hosts(hosts: Iterable[str]) -> frozenset[str]:
    if isinstance(hosts, str) or not all(isinstance(host, str) for host in hosts):
        raise TypeError("allowed_hosts must be a sequence of host names (str), such as ['docs.example.com']")
    names = {host_name(host) for host in hosts}
    if "" in names:
        raise ValueError("allowed_hosts cannot hold an empty name")
    return frozenset(names | set(LOOPBACK_HOSTS))


def same_origin(origin: str, host: str) -> bool:
    """Whether the page that sent the request was served by this server under the Host it asked for
    (either scheme: a proxy in front may end TLS)."""
    parts = urlsplit(origin)
    return parts.scheme in ("http", "https") and bool(host) and parts.netloc.lower() == host.strip().lower()


class HostGuard:
    def __init__(self, app: ASGIApp, allowed_hosts: frozenset[str], cors_origins: Iterable[str]):
        self.app = app
        self.any_host = ANY_HOST in allowed_hosts
        self.hosts = allowed_hosts
        self.origins = frozenset(origin.rstrip("/") for origin in cors_origins)

    def refusal(self, scope: Scope) -> str | None:
        """Why the request is refused, or None when it may go on."""
        headers = Headers(scope=scope)
        host = headers.get("host", "")
        if not self.any_host and host_name(host) not in self.hosts:
            return "this server does not answer to the host the request names (the server's --allow-host adds one)"
        origin = headers.get("origin")
        if origin is not None and origin.rstrip("/") not in self.origins and not same_origin(origin, host):
            return "requests from pages of another origin are refused (the server's --cors-origin allows one)"
        return None

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] == "http" and (reason := self.refusal(scope)) is not None:
            await error_response(403, reason)(scope, receive, send)
            return
        await self.app(scope, receive, send)
