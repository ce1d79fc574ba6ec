"""Serving the MCP server over stdio (what a client that starts the server uses) or over
Streamable HTTP at /mcp (for clients that connect to a running server)."""

from __future__ import annotations

import socket
from collections.abc import Callable, Sequence
from typing import Any

from mcp.server import Server
from mcp.server.stdio import stdio_server
from mcp.server.transport_security import TransportSecuritySettings

HTTP_PATH = "/mcp"
LOOPBACK_NAMES = ("127.0.0.1", "localhost", "[::1]")


async def serve_stdio(server: Server[Any]) -> None:
    """Serves one client on standard input and output until it closes its end."""
    async with stdio_server() as (read_stream, write_stream):
        await server.run(read_stream, write_stream, server.create_initialization_options())


def _bracketed(host: str) -> str:
    return f"[{host}]" if ":" in host and not host.startswith("[") else host


def host_checks(host: str, allowed_hosts: Sequence[str] = ()) -> TransportSecuritySettings:
    """The Host and Origin headers a request may carry: the loopback names, the address the server
    listens on and the names given with --allow-host, with any port. Anything else is refused,
    so that a web page cannot reach the server through a name it controls (DNS rebinding); the
    checks stay on whatever address the server listens on."""
    names = list(dict.fromkeys([*LOOPBACK_NAMES, _bracketed(host), *map(_bracketed, allowed_hosts)]))
    return TransportSecuritySettings(
        enable_dns_rebinding_protection=True,
        allowed_hosts=[*names, *(f"{name}:*" for name in names)],
        allowed_origins=[f"{scheme}://{name}{port}" for scheme in ("http", "https") for name in names
                         for port in ("", ":*")],
    )


def listen(host: str, port: int) -> socket.socket:
    """The server's listening socket, bound before serving starts, so that a taken address is
    reported at once and port 0 can be announced as the port the system chose."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    return socket.create_server((host.strip("[]"), port), family=family)


async def serve_http(server: Server[Any], listener: socket.socket, host: str, allowed_hosts: Sequence[str],
                     announce: Callable[[str], None]) -> None:
    """Serves Streamable HTTP at /mcp on the listening socket until interrupted."""
    import uvicorn

    checks = host_checks(host, allowed_hosts)
    app = server.streamable_http_app(streamable_http_path=HTTP_PATH, transport_security=checks, host=host)
    config = uvicorn.Config(app, log_level="warning", lifespan="on")
    announce(f"http://{_bracketed(host)}:{listener.getsockname()[1]}{HTTP_PATH}")
    await uvicorn.Server(config).serve(sockets=[listener])
