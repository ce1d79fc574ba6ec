"""The `zorv-docs-mcp` program (also `python -m zorv_docs.mcp`): the MCP server over stdio, or
over Streamable HTTP with --http."""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Sequence

from .._bridge import RunSettings

PROGRAM = "zorv-docs-mcp"
DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 8000
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130
# The top-level modules of the optional extra `mcp`; a missing one means the extra is not installed.
_EXTRA_MODULES = {"mcp", "mcp_types", "anyio", "uvicorn", "starlette", "pydantic"}


def _port(text: str) -> int:
    try:
        port = int(text)
    except ValueError:
        port = -1
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"not a port number from 0 to 65535: {text!r}")
    return port


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Serve the docs tools of one documentation directory, and whole answers, over the "
        "Model Context Protocol: on standard input and output, or over Streamable HTTP with --http.",
        epilog="Prices, timeouts and caps of docs_answer come from the ZORV_DOCS_* variables, as for zorv-docs.",
    )
    parser.add_argument("--docs", metavar="DIR", help="documentation directory (default: $ZORV_DOCS_PATH)")
    parser.add_argument("--api-key", metavar="KEY",
                        help="bearer token for the model endpoint of docs_answer (default: $ZORV_DOCS_API_KEY)")
    parser.add_argument("--base-url", metavar="URL", help="endpoint base URL (default: $ZORV_DOCS_BASE_URL)")
    parser.add_argument("--model", metavar="M", help="model name (default: $ZORV_DOCS_MODEL)")
    http = parser.add_argument_group("Streamable HTTP")
    http.add_argument("--http", action="store_true", help="serve Streamable HTTP at /mcp instead of stdio")
    http.add_argument("--host", metavar="HOST", help=f"address to listen on (default: {DEFAULT_HOST})")
    http.add_argument("--port", metavar="N", type=_port, help=f"port to listen on; 0 picks a free one (default: {DEFAULT_PORT})")
    http.add_argument("--allow-host", metavar="NAME", action="append", default=[],
                      help="a further name clients may reach the server by (Host and Origin headers); repeatable")
    return parser


def _settings(parser: argparse.ArgumentParser, args: argparse.Namespace) -> RunSettings:
    if not args.http and (args.host is not None or args.port is not None or args.allow_host):
        parser.error("--host, --port and --allow-host need --http")
    docs = args.docs if args.docs is not None else os.environ.get("ZORV_DOCS_PATH", "")
    if not docs:
        parser.error("pass --docs DIR or set ZORV_DOCS_PATH")
    return RunSettings(docs_path=docs, api_key=args.api_key, base_url=args.base_url, model=args.model)


def _announce(url: str) -> None:
    print(f"{PROGRAM}: serving MCP over Streamable HTTP at {url}", file=sys.stderr, flush=True)


def main(argv: Sequence[str] | None = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    settings = _settings(parser, args)
    try:
        import anyio

        from . import transports
        from .server import build_server
    except ImportError as error:
        if (error.name or "").partition(".")[0] not in _EXTRA_MODULES:
            raise
        print(f"{PROGRAM}: the MCP SDK is not installed ({error.name}): pip install 'zorv_docs[mcp]'", file=sys.stderr)
        return EXIT_USAGE
    try:
        server = build_server(settings)
    except RuntimeError as error:
        print(f"{PROGRAM}: {error}", file=sys.stderr)
        return EXIT_USAGE
    try:
        if args.http:
            host = args.host or DEFAULT_HOST
            try:
                listener = transports.listen(host, DEFAULT_PORT if args.port is None else args.port)
            except OSError as error:
                print(f"{PROGRAM}: cannot listen on {host}: {error.strerror or error}", file=sys.stderr)
                return 1
            anyio.run(transports.serve_http, server, listener, host, args.allow_host, _announce)
        else:
            anyio.run(transports.serve_stdio, server)
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED
    return 0
