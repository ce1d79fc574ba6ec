"""`python -m zorv_docs.local serve`: the reading aid as an endpoint on 127.0.0.1.

Without --upstream it starts the pinned server and model from the local cache; with it, it uses
any OpenAI-compatible chat server the user runs (llama.cpp's, Ollama, vLLM, ...). Each --docs tree
is indexed (or its index brought up to date) first, showing progress; its passages' vectors, with
the local-embeddings extra, are filled while it serves. It then prints the base URL
and model name to point zorv-docs or answer() at, and serves until Ctrl-C or SIGTERM, either of
which stops everything it started.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import signal
import sqlite3
import sys
import threading

from . import embedder
from .adapter import Adapter
from .front import AdapterServer
from .index_progress import ProgressLine
from .library import Library
from .pinned import NotInstalled, serve_model
from .upstream import Upstream

# The run needs a key; the adapter takes any text.
LOCAL_API_KEY = "local"
UPSTREAM_KEY_VARIABLE = "ZORV_DOCS_UPSTREAM_API_KEY"


def parse_args(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="python -m zorv_docs.local",
                                     description="Serves the local model through the reading aid.")
    commands = parser.add_subparsers(dest="command", required=True)
    serve = commands.add_parser("serve", help="serve until Ctrl-C or SIGTERM; prints the base URL and model")
    serve.add_argument("--upstream", metavar="URL",
                       help="an OpenAI-compatible server's base URL (.../v1); default: the pinned local model")
    serve.add_argument("--upstream-model", metavar="NAME", help="the model to ask the --upstream server for")
    serve.add_argument("--host", default="127.0.0.1", help="address to listen on (default: %(default)s)")
    serve.add_argument("--port", type=int, default=0, help="port to listen on (default: a free one)")
    serve.add_argument("--docs", metavar="DIR", action="append", default=[],
                       help="a documentation tree the runs will ask about, indexed before serving (repeat for "
                            "several); runs over other trees are searched instead")
    args = parser.parse_args(argv)
    for docs in args.docs:
        if not os.path.isdir(docs):
            parser.error(f"--docs: {docs} is not a directory")
    if bool(args.upstream) != bool(args.upstream_model):
        parser.error("--upstream and --upstream-model go together")
    if not 0 <= args.port <= 65535:
        parser.error("--port must be from 0 to 65535")
    return args


@contextlib.contextmanager
def _upstream(args: argparse.Namespace):
    if args.upstream:
        yield Upstream(args.upstream, args.upstream_model, os.environ.get(UPSTREAM_KEY_VARIABLE))
        return
    with serve_model() as (base_url, model):
        yield Upstream(base_url, model)


def _stop_on_signals() -> threading.Event:
    stopping = threading.Event()
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, lambda *_: stopping.set())
    return stopping


def _announce(server: AdapterServer) -> None:
    print(f"base URL: {server.base_url}\nmodel:    {server.model}\napi key:  any text (for example {LOCAL_API_KEY})\n"
          f"for example: ZORV_DOCS_INPUT_USD_PER_M_TOKENS=0 ZORV_DOCS_OUTPUT_USD_PER_M_TOKENS=0 zorv-docs "
          f"--base-url {server.base_url} --model {server.model} --api-key {LOCAL_API_KEY} --docs DIR QUESTION\n"
          f"serving until Ctrl-C", flush=True)


def _embedder() -> embedder.Embedder | None:
    loaded, why_not = embedder.load()
    print("zorv_docs.local: " + (f"the indexes rank by words and by meaning ({loaded.name})" if loaded else
                                 f"the indexes rank by words alone: {why_not}"), file=sys.stderr, flush=True)
    return loaded


def _index(trees: list[str]) -> Library:
    library = Library(embedder=_embedder() if trees else None)
    for root in trees:
        report = ProgressLine(root)
        # The words are indexed before serving; the vectors, which take minutes on a large tree,
        # while it serves.
        refreshed = library.add(root, report, vectors_in_background=True)
        report.done(refreshed)
    return library


def serve(args: argparse.Namespace) -> int:
    stopping = _stop_on_signals()
    library = None
    try:
        library = _index(args.docs)
        with _upstream(args) as upstream:
            if stopping.is_set():
                return 0
            with AdapterServer(Adapter(upstream, library), upstream.model, args.host, args.port) as server:
                _announce(server)
                while not stopping.wait(0.5):
                    pass
    except (NotInstalled, RuntimeError, OSError, sqlite3.Error) as error:
        print(f"zorv_docs.local: {error}", file=sys.stderr)
        return 1
    finally:
        if library is not None:
            library.close()
    print("zorv_docs.local: stopped", file=sys.stderr, flush=True)
    return 0


def main(argv: list[str] | None = None) -> int:
    args = parse_args(sys.argv[1:] if argv is None else argv)
    return serve(args)
