"""What the MCP server adds to a docs tool call, and how fast `zorv-docs-mcp` starts.

Times one `docs_search` call over a generated tree (40 documents of 200 lines) made in-process on
the run's own tool body (`_core._DocsTools.call`, what a run does) and the same call through MCP:
the SDK's in-process client in both of its modes, and a `zorv-docs-mcp` subprocess over stdio.
Prints the median and the 10th and 90th percentiles of each. Then starts `zorv-docs-mcp` again
and again and times it until it answers `initialize`, beside the interpreter's start with the
package imported alone.

    build/venv/bin/python bench/mcp_overhead.py [--calls N] [--starts N]

Needs the package installed with the `mcp` extra. Measures and prints; asserts nothing.
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import anyio
from mcp import Client
from mcp.client.stdio import StdioServerParameters

from zorv_docs import _core
from zorv_docs.mcp.server import build_server
from zorv_docs._bridge import RunSettings

from run_bench import make_tree  # the same generated tree as the whole-run benchmark

PROGRAM = str(Path(sys.executable).with_name("zorv-docs-mcp"))
SEARCH = {"query": "line 150 of page", "max_matches": 50}
INITIALIZE = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
    "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}}}) + "\n"


def summary(label: str, seconds: list[float]) -> str:
    deciles = statistics.quantiles(seconds, n=10)
    return (f"{label:<34} median {statistics.median(seconds) * 1e6:8.0f} µs   "
            f"p10 {deciles[0] * 1e6:8.0f} µs   p90 {deciles[-1] * 1e6:8.0f} µs   ({len(seconds)} calls)")


def in_process(root: Path, calls: int) -> list[float]:
    tools = _core._DocsTools(str(root))
    arguments = json.dumps(SEARCH)
    times = []
    for _ in range(calls):
        started = time.perf_counter()
        tools.call("docs_search", arguments)
        times.append(time.perf_counter() - started)
    return times


async def through_client(server_or_params, calls: int, mode: str = "auto") -> list[float]:
    times = []
    async with Client(server_or_params, mode=mode) as client:
        await client.call_tool("docs_search", SEARCH)  # warm-up: the first call lists the tools
        for _ in range(calls):
            started = time.perf_counter()
            result = await client.call_tool("docs_search", SEARCH)
            times.append(time.perf_counter() - started)
            assert not result.is_error
    return times


def startup_times(root: Path, starts: int) -> list[float]:
    """Seconds from starting the program to reading its answer to `initialize`."""
    times = []
    for _ in range(starts):
        started = time.perf_counter()
        process = subprocess.Popen([PROGRAM, "--docs", str(root)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, text=True)
        process.stdin.write(INITIALIZE)
        process.stdin.flush()
        reply = process.stdout.readline()
        times.append(time.perf_counter() - started)
        assert '"id":1' in reply.replace(" ", ""), reply
        process.stdin.close()
        process.wait(timeout=30)
    return times


def import_times(starts: int) -> list[float]:
    """Seconds for the interpreter to start and import the package alone, for comparison."""
    times = []
    for _ in range(starts):
        started = time.perf_counter()
        subprocess.run([sys.executable, "-c", "import zorv_docs"], check=True)
        times.append(time.perf_counter() - started)
    return times


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--starts", type=int, default=20)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as directory:
        root = Path(directory)
        make_tree(root)
        server = build_server(RunSettings(docs_path=str(root)))
        stdio = StdioServerParameters(command=PROGRAM, args=["--docs", str(root)])
        print(f"docs_search {json.dumps(SEARCH)} over 40 documents of 200 lines")
        print(summary("in-process (_DocsTools.call)", in_process(root, args.calls)))
        print(summary("MCP in-process client, direct", anyio.run(through_client, server, args.calls, "auto")))
        print(summary("MCP in-process client, JSON-RPC", anyio.run(through_client, server, args.calls, "legacy")))
        print(summary("MCP stdio subprocess", anyio.run(through_client, stdio, args.calls, "legacy")))
        for label, starts in [("zorv-docs-mcp start until it answers initialize", startup_times(root, args.starts)),
                              ("python -c 'import zorv_docs', for comparison", import_times(args.starts))]:
            print(f"{label}: median {statistics.median(starts) * 1e3:.0f} ms, best {min(starts) * 1e3:.0f} ms, "
                  f"worst {max(starts) * 1e3:.0f} ms ({len(starts)} starts)")


if __name__ == "__main__":
    main()
