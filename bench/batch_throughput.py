#!/usr/bin/env python3
"""Batch throughput: `zorv-docs --batch` over examples/docs with --jobs 1 and --jobs 4, against an
endpoint that answers at once, and the TCP connections the batches open.

The endpoint runs in a process of its own and answers at once with the replies of the tests'
scripted endpoint: every run reads one document with a tool call and answers, so each question is
two model calls and one tool call. The questions are the question set of bench/questions, repeated to --questions
lines. With hyperfine installed the timings come from it (warm-up included); otherwise each batch
is run --runs times and the mean, best and worst are printed. Run it from the repository:

    python3 bench/batch_throughput.py [--cli build/release/src/cli/zorv-docs] [--questions 100]
                                      [--delay-ms 20]

With an endpoint that answers at once the program itself is the work: a question costs it about a
millisecond of processor time, so on a machine of two cores --jobs 4 can be at most twice as fast as
--jobs 1. --delay-ms makes the endpoint wait before each reply, as a real model does; the waits of
concurrent runs then overlap.
"""

from __future__ import annotations

import argparse
import json
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
QUESTION_SET = REPO / "bench" / "questions" / "quill.jsonl"
DOCS = REPO / "examples" / "docs"


def serve(delay_s: float) -> int:
    """The endpoint process: prints its base URL, then answers "connections" on standard input with
    the number of TCP connections accepted so far, until standard input ends.

    It shares the machine's cores with the batch it serves, so it does as little as it can: both
    replies are made once, as the scripted endpoint of the tests sends them, and a request is only
    searched for a tool result (which makes the final answer its reply), never parsed."""
    sys.path.insert(0, str(REPO / "tests" / "python"))
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

    from scripted_endpoint import text_reply, tool_reply

    def stream(reply) -> bytes:
        events = "".join(f"data: {json.dumps(chunk)}\n\n" for chunk in reply.chunks) + "data: [DONE]\n\n"
        body = events.encode()
        head = (f"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: {len(body)}\r\n\r\n")
        return head.encode() + body

    read = stream(tool_reply([("docs_read", {"path": "configuration/config-file.md"})]))
    answer = stream(text_reply(json.dumps({"answer": "The server listens on port 7420.",
                                           "related_documents": ["configuration/config-file.md"]})))
    connections = 0
    lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def setup(self):
            nonlocal connections
            super().setup()
            with lock:
                connections += 1

        def log_message(self, *args):
            pass

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            if delay_s > 0:
                time.sleep(delay_s)
            self.wfile.write(answer if b'"role":"tool"' in body else read)

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    host, port = server.server_address[:2]
    print(f"http://{host}:{port}/v1", flush=True)
    for line in sys.stdin:
        if line.strip() == "connections":
            with lock:
                print(connections, flush=True)
    server.shutdown()
    return 0


class Endpoint:
    def __init__(self, delay_ms: float):
        self.process = subprocess.Popen([sys.executable, __file__, "--serve", "--delay-ms", str(delay_ms)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.base_url = self.process.stdout.readline().strip()

    def connections(self) -> int:
        self.process.stdin.write("connections\n")
        self.process.stdin.flush()
        return int(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)


def batch_command(cli: str, endpoint: Endpoint, questions: Path, jobs: int) -> list[str]:
    return [cli, "--batch", str(questions), "--jobs", str(jobs), "--docs", str(DOCS), "--api-key", "k",
            "--base-url", endpoint.base_url, "--out", "/dev/null"]


def run_once(command: list[str]) -> float:
    started = time.perf_counter()
    done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    seconds = time.perf_counter() - started
    if done.returncode != 0:
        sys.exit(f"{Path(sys.argv[0]).name}: the batch failed ({done.returncode}):\n{done.stderr}")
    return seconds


def with_hyperfine(commands: dict[str, list[str]], runs: int) -> dict[str, float]:
    with tempfile.TemporaryDirectory() as scratch:
        export = Path(scratch) / "times.json"
        subprocess.run(["hyperfine", "--warmup", "2", "--runs", str(runs), "--export-json", str(export),
                        *[subprocess.list2cmdline(command) for command in commands.values()],
                        *[arg for name in commands for arg in ("--command-name", name)]], check=True)
        results = json.loads(export.read_text())["results"]
    return {result["command"]: result["mean"] for result in results}


def by_hand(commands: dict[str, list[str]], runs: int) -> dict[str, float]:
    means = {}
    for name, command in commands.items():
        run_once(command)  # warm-up
        times = [run_once(command) for _ in range(runs)]
        means[name] = statistics.mean(times)
        print(f"{name}: mean {means[name]:.3f} s, best {min(times):.3f} s, worst {max(times):.3f} s "
              f"({runs} runs)")
    return means


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cli", default=str(REPO / "build" / "release" / "src" / "cli" / "zorv-docs"),
                        help="the zorv-docs program (default: %(default)s)")
    parser.add_argument("--questions", type=int, default=100, help="questions a batch (default: %(default)s)")
    parser.add_argument("--runs", type=int, default=10, help="timed runs of each batch (default: %(default)s)")
    parser.add_argument("--delay-ms", type=float, default=0,
                        help="the endpoint waits this long before each reply, as a real one would "
                             "(default: %(default)s, an answer at once)")
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.serve:
        return serve(args.delay_ms / 1000)

    question_set = QUESTION_SET.read_text().splitlines()
    endpoint = Endpoint(args.delay_ms)
    try:
        with tempfile.TemporaryDirectory() as scratch:
            questions = Path(scratch) / "questions.jsonl"
            questions.write_text("".join(question_set[i % len(question_set)] + "\n" for i in range(args.questions)))
            commands = {f"jobs {jobs}": batch_command(args.cli, endpoint, questions, jobs) for jobs in (1, 4)}

            pace = f"after {args.delay_ms:g} ms" if args.delay_ms > 0 else "at once"
            print(f"{args.questions} questions over examples/docs, endpoint answering {pace} in another process")
            for name, command in commands.items():
                before = endpoint.connections()
                run_once(command)
                print(f"{name}: {args.questions} questions ({2 * args.questions} model calls) opened "
                      f"{endpoint.connections() - before} TCP connection(s)")

            means = with_hyperfine(commands, args.runs) if shutil.which("hyperfine") else by_hand(commands, args.runs)
    finally:
        endpoint.close()
    one, four = means["jobs 1"], means["jobs 4"]
    print(f"jobs 1: {one:.3f} s ({args.questions / one:.0f} questions/s); jobs 4: {four:.3f} s "
          f"({args.questions / four:.0f} questions/s); jobs 4 is {one / four:.1f}x faster")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
