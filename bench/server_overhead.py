#!/usr/bin/env python3
"""The HTTP server's cost: POST /v1/answer against a direct `answer()` call, and answers per
second with --max-runs 4 against an endpoint that waits before each reply.

Both use the tests' scripted endpoint (in this process) over examples/docs; every run reads one
document with a tool call and answers, so a question is two model calls and one tool call. The
server is `zorv-docs-server` in a process of its own, as users run it.

1. Overhead: --rounds pairs of questions, one direct `answer()` call and one POST /v1/answer
   (through one kept-alive HTTP client) in turn, so both see the same machine; the medians and
   their difference are printed.
2. Throughput: --questions questions sent by --max-runs clients at once to a server started with
   that --max-runs, against an endpoint that waits --delay-ms before each reply.

    build/venv/bin/python bench/server_overhead.py [--rounds 200] [--questions 200] [--delay-ms 100]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import httpx2 as httpx

REPO = Path(__file__).resolve().parent.parent
DOCS = REPO / "examples" / "docs"
sys.path.insert(0, str(REPO / "tests" / "python"))

import zorv_docs  # noqa: E402
from scripted_endpoint import ScriptedEndpoint, text_reply, tool_reply  # noqa: E402

API_KEY = "bench-key"
QUESTION = "What port does the Quill server listen on by default?"
DOCUMENT = "configuration/config-file.md"


def model(delay_s: float):
    """A `respond` that reads one document, then answers once the conversation holds its result."""
    read = tool_reply([("docs_read", {"path": DOCUMENT})])
    answer = text_reply(json.dumps({"answer": "The server listens on port 7420.", "related_documents": [DOCUMENT]}))
    if delay_s:
        # Outside the endpoint's lock (which `respond` runs under), so concurrent calls wait together.
        read.before = answer.before = lambda: time.sleep(delay_s)

    def respond(request):
        has_result = any(message.get("role") == "tool" for message in request["messages"])
        return answer if has_result else read

    return respond


class Server:
    """`zorv-docs-server` on 127.0.0.1, a port of the system's choosing."""

    def __init__(self, base_url: str, max_runs: int):
        program = Path(sys.executable).parent / "zorv-docs-server"
        env = {**os.environ, "ZORV_DOCS_API_KEY": API_KEY}
        self.process = subprocess.Popen(
            [str(program), "--docs", str(DOCS), "--port", "0", "--base-url", base_url, "--model", "bench/model",
             "--max-runs", str(max_runs)], stdout=subprocess.PIPE, text=True, env=env)
        self.url = self.process.stdout.readline().split(" on ")[-1].strip().rstrip("/")

    def __enter__(self) -> "Server":
        return self

    def __exit__(self, *exc) -> None:
        self.process.terminate()
        self.process.wait(30)


def milliseconds(seconds: float) -> str:
    return f"{seconds * 1000:.2f} ms"


def overhead(rounds: int) -> None:
    with ScriptedEndpoint([], respond=model(0.0), keep_requests=False) as endpoint, \
            Server(endpoint.base_url, max_runs=4) as server, httpx.Client(base_url=server.url, timeout=60) as client:
        direct, served, health = [], [], []
        for index in range(rounds + 5):  # the first five warm both up and are not counted
            start = time.perf_counter()
            zorv_docs.answer(QUESTION, str(DOCS), api_key=API_KEY, base_url=endpoint.base_url, model="bench/model")
            middle = time.perf_counter()
            response = client.post("/v1/answer", json={"question": QUESTION})
            end = time.perf_counter()
            assert response.status_code == 200, response.text
            client.get("/healthz")
            after = time.perf_counter()
            if index >= 5:
                direct.append(middle - start)
                served.append(end - middle)
                health.append(after - end)
    print(f"overhead over {rounds} rounds (median; p90 in brackets):")
    print(f"  answer() direct     {milliseconds(statistics.median(direct))} "
          f"({milliseconds(statistics.quantiles(direct, n=10)[-1])})")
    print(f"  POST /v1/answer     {milliseconds(statistics.median(served))} "
          f"({milliseconds(statistics.quantiles(served, n=10)[-1])})")
    print(f"  difference          {milliseconds(statistics.median(served) - statistics.median(direct))}")
    print(f"  (GET /healthz, the HTTP round trip alone: {milliseconds(statistics.median(health))})")


def throughput(questions: int, max_runs: int, delay_ms: int) -> None:
    with ScriptedEndpoint([], respond=model(delay_ms / 1000), keep_requests=False) as endpoint, \
            Server(endpoint.base_url, max_runs=max_runs) as server:
        refused = 0
        lock = threading.Lock()

        def client_loop(count: int) -> None:
            nonlocal refused
            with httpx.Client(base_url=server.url, timeout=60) as client:
                for _ in range(count):
                    response = client.post("/v1/answer", json={"question": QUESTION})
                    if response.status_code == 429:
                        with lock:
                            refused += 1
                    else:
                        assert response.status_code == 200, response.text

        shares = [questions // max_runs + (1 if i < questions % max_runs else 0) for i in range(max_runs)]
        start = time.perf_counter()
        with ThreadPoolExecutor(max_runs) as pool:
            list(pool.map(client_loop, shares))
        elapsed = time.perf_counter() - start
    ideal = max_runs / (2 * delay_ms / 1000)
    print(f"throughput: {questions} questions, --max-runs {max_runs}, {max_runs} clients, endpoint waits "
          f"{delay_ms} ms a call (2 calls a question):")
    print(f"  {questions / elapsed:.1f} answers/s in {elapsed:.2f} s (at most {ideal:.1f}/s if only the "
          f"endpoint's waits counted); {refused} refused with 429")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--questions", type=int, default=200)
    parser.add_argument("--max-runs", type=int, default=4)
    parser.add_argument("--delay-ms", type=int, default=100)
    args = parser.parse_args()
    overhead(args.rounds)
    throughput(args.questions, args.max_runs, args.delay_ms)
    return 0


if __name__ == "__main__":
    sys.exit(main())
