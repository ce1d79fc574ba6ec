"""The `zorv-docs-server` program (also `python -m zorv_docs.server`).

    zorv-docs-server --docs DIR [--host 127.0.0.1] [--port 8000] [--token T] [--max-runs N]
                     [--cors-origin ORIGIN]... [--allow-host NAME]... [--model M] [--base-url URL]
                     [--api-key KEY] [--log-db PATH [--log-retention-days N]]
    zorv-docs-server report --log-db PATH [--json]

It binds its socket first, prints the URL it serves on (the port the system chose for --port 0),
then serves until Ctrl-C (exit status 130) or SIGTERM.
"""

from __future__ import annotations

import argparse
import os
import socket
import sys
from typing import Sequence

EXIT_USAGE = 2
EXIT_INTERRUPTED = 130
# After Ctrl-C, requests still open get this long before their runs are stopped.
GRACEFUL_SHUTDOWN_SECONDS = 3
WILDCARD_HOSTS = ("0.0.0.0", "::", "")


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="zorv-docs-server",
        description="Serves answers to questions about one directory of documentation over HTTP: "
                    "POST /v1/answer, POST /v1/answer/stream (server-sent events), GET /v1/docs/PATH, "
                    "POST /v1/feedback, GET /healthz, and a page to ask from at /. "
                    "'zorv-docs-server report --log-db PATH' reports on the log.")
    parser.add_argument("--docs", metavar="DIR", help="documentation directory (default: $ZORV_DOCS_PATH)")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on (default: 127.0.0.1)")
    parser.add_argument("--port", type=int, default=8000, help="port to listen on; 0 picks a free one (default: 8000)")
    parser.add_argument("--token", help="bearer token every route but /healthz and the page needs "
                                        "(default: $ZORV_DOCS_SERVER_TOKEN; none: no token)")
    parser.add_argument("--max-runs", type=int, default=4, metavar="N",
                        help="questions answered at once; more get 429 (default: 4)")
    parser.add_argument("--cors-origin", action="append", default=[], metavar="ORIGIN",
                        help="an origin whose pages may call the API from a browser (repeat for more)")
    parser.add_argument("--allow-host", action="append", default=[], metavar="NAME",
                        help="a host name requests may be addressed to, besides the loopback names and the "
                             "--host address (repeat for more; '*' for any)")
    parser.add_argument("--log-db", metavar="PATH",
                        help="keep every question, its answer and the feedback on it in this SQLite file, for "
                             "'zorv-docs-server report' (default: no log; nothing is written to disk)")
    parser.add_argument("--log-retention-days", type=float, metavar="N",
                        help="delete log rows older than N days (default: 90)")
    parser.add_argument("--model", help="model name (default: $ZORV_DOCS_MODEL)")
    parser.add_argument("--base-url", help="OpenAI-compatible endpoint base URL (default: $ZORV_DOCS_BASE_URL)")
    parser.add_argument("--api-key", help="API key of the endpoint (default: $ZORV_DOCS_API_KEY)")
    return parser.parse_args(argv)


def usage_error(message: str) -> int:
    print(f"zorv-docs-server: {message}\nRun 'zorv-docs-server --help' for usage.", file=sys.stderr)
    return EXIT_USAGE


def served_url(sock: socket.socket) -> str:
    host, port = sock.getsockname()[:2]
    shown = f"[{host}]" if ":" in host else host
    return f"http://{shown}:{port}/"


def served_hosts(host: str, allowed: Sequence[str]) -> list[str]:
    """The names requests may use: those given, and the address listened on unless it is every
    address (then each name must be given, as any name could reach it)."""
    return [*allowed] if host in WILDCARD_HOSTS else [host, *allowed]


def retention(args: argparse.Namespace) -> dict:
    """The log's retention when one was given; create_app's default otherwise."""
    return {} if args.log_retention_days is None else {"log_retention_days": args.log_retention_days}


def bind(host: str, port: int) -> socket.socket:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    # Named as TCP (not protocol 0), so asyncio sets TCP_NODELAY on each accepted connection:
    # without it a response's header and body writes wait out the client's delayed ACK (~40 ms).
    sock = socket.socket(family, socket.SOCK_STREAM, socket.IPPROTO_TCP)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        sock.bind((host, port))
        sock.listen(128)
    except OSError:
        sock.close()
        raise
    return sock


def main(argv: Sequence[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv[:1] == ["report"]:
        from .report import main as report_main

        return report_main(argv[1:])
    try:
        import uvicorn

        from .app import check_token, create_app
    except ImportError as missing:
        package = (missing.name or "a package").split(".")[0]
        print(f"zorv-docs-server: {package} is missing; install the server extra: "
              "pip install 'zorv_docs[server]'", file=sys.stderr)
        return EXIT_USAGE

    args = parse_args(argv)
    docs = args.docs or os.environ.get("ZORV_DOCS_PATH")
    if not docs:
        return usage_error("pass --docs DIR or set ZORV_DOCS_PATH")
    if args.api_key is None and not os.environ.get("ZORV_DOCS_API_KEY"):
        return usage_error("pass --api-key KEY or set ZORV_DOCS_API_KEY")
    if not 0 <= args.port <= 65535:
        return usage_error("--port must be from 0 to 65535")
    if args.max_runs < 1:
        return usage_error("--max-runs must be at least 1")
    if any(not name.strip() for name in args.allow_host):
        return usage_error("--allow-host needs a host name")
    token = args.token if args.token is not None else (os.environ.get("ZORV_DOCS_SERVER_TOKEN") or None)
    try:
        check_token(token)
    except ValueError as error:  # the message never holds the token
        return usage_error(f"--token: {error}")
    try:
        app = create_app(docs, token=token, max_runs=args.max_runs, cors_origins=args.cors_origin,
                         api_key=args.api_key, base_url=args.base_url, model=args.model,
                         allowed_hosts=served_hosts(args.host, args.allow_host), log_db=args.log_db,
                         **retention(args))
    except (RuntimeError, ValueError) as error:  # no docs directory, or a log that cannot be kept
        return usage_error(str(error))

    try:
        sock = bind(args.host, args.port)
    except OSError as error:
        print(f"zorv-docs-server: cannot listen on {args.host}:{args.port}: {error.strerror}", file=sys.stderr)
        return 1
    if token is None and args.host not in ("127.0.0.1", "localhost", "::1"):
        print(f"zorv-docs-server: warning: serving on {args.host} without a token: anyone who reaches this "
              "port can ask questions on your model account (pass --token or set ZORV_DOCS_SERVER_TOKEN)",
              file=sys.stderr)
    if args.host in WILDCARD_HOSTS and not args.allow_host:
        print("zorv-docs-server: note: listening on every address, but only requests addressed to a loopback "
              "name are answered; name this machine's others with --allow-host", file=sys.stderr)
    print(f"zorv-docs-server: serving {docs} on {served_url(sock)}", flush=True)
    config = uvicorn.Config(app, log_level="warning", timeout_graceful_shutdown=GRACEFUL_SHUTDOWN_SECONDS)
    try:
        uvicorn.Server(config).run(sockets=[sock])
    except KeyboardInterrupt:
        # uvicorn shuts down cleanly on Ctrl-C, then raises the signal again for its caller.
        return EXIT_INTERRUPTED
    return 0


if __name__ == "__main__":
    sys.exit(main())
