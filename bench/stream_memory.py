"""Peak memory of a run whose endpoint sends one very long event-stream line.

An endpoint streams `data: {"choices":[{"delta":{"content":"xxxx…` with the given number of bytes
in one line, then (for a line that ends) the rest of the event, a finish reason and the end marker.
Each size runs in a fresh child process calling answer(); the child's peak resident set is read
from the operating system, so the figure is the whole process's, Python included.

    python bench/stream_memory.py                         # 8 MiB, 15 MiB, 64 MiB, 1 GiB lines
    python bench/stream_memory.py --sizes 1500 --unterminated   # a 1,500 MiB line that never ends
    python bench/stream_memory.py --sizes 60 100 --events-of 1  # that much output in 1 MiB events

Run it with the module installed (`pip install .`), or with PYTHONPATH pointing at a build.
"""

from __future__ import annotations

import argparse
import json
import resource
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

PIECE = b"x" * (1 << 20)

CHILD = """
import json, sys, time, resource
import zorv_docs
started = time.monotonic()
try:
    result = zorv_docs.answer("q?", sys.argv[1], api_key="k", base_url=sys.argv[2], model="m")
    outcome = "answer of %d bytes" % len(result["answer"])
except RuntimeError as error:
    chain = []
    while error is not None:
        chain.append(str(error))
        error = error.__cause__
    outcome = " / ".join(chain[-2:])
print(json.dumps({"seconds": round(time.monotonic() - started, 2), "outcome": outcome}))
"""


def make_handler(line_bytes: int, terminated: bool, event_bytes: int):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length", "0")))
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                if event_bytes:
                    self._send_events(line_bytes, event_bytes)
                    return
                self.wfile.write(b'data: {"choices":[{"delta":{"content":"')
                sent = 0
                while sent < line_bytes:
                    piece = PIECE[: min(len(PIECE), line_bytes - sent)]
                    self.wfile.write(piece)
                    sent += len(piece)
                if terminated:
                    self.wfile.write(b'"},"finish_reason":"stop"}]}\n\ndata: [DONE]\n\n')
            except OSError:
                pass  # the client gave up on the line, as it should past its limit
            self.close_connection = True

        def _send_events(self, total: int, each: int):
            """The same output as events of `each` bytes of text."""
            sent = 0
            while sent < total:
                size = min(each, total - sent)
                self.wfile.write(b'data: {"choices":[{"delta":{"content":"' + b"x" * size + b'"}}]}\n\n')
                sent += size
            self.wfile.write(b'data: {"choices":[{"delta":{},"finish_reason":"stop"}]}\n\ndata: [DONE]\n\n')

    return Handler


def measure(docs: Path, line_bytes: int, terminated: bool, event_bytes: int) -> dict:
    server = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(line_bytes, terminated, event_bytes))
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base_url = f"http://127.0.0.1:{server.server_address[1]}/v1"
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    child = subprocess.run([sys.executable, "-c", CHILD, str(docs), base_url], capture_output=True, text=True,
                           env={"ZORV_DOCS_MAX_MODEL_CALLS": "1", "PATH": "/usr/bin:/bin", **_python_env()})
    peak_kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    server.shutdown()
    server.server_close()
    if child.returncode != 0:
        raise SystemExit(child.stderr)
    report = json.loads(child.stdout.strip().splitlines()[-1])
    # RUSAGE_CHILDREN keeps the largest child's peak: sizes run smallest first, so a smaller peak
    # after a larger one would be hidden; say so rather than report it.
    report["peak_rss_mb"] = round(peak_kib / 1024, 1) if peak_kib > before else None
    return report


def _python_env() -> dict:
    import os

    return {name: value for name, value in os.environ.items() if name.startswith(("PYTHON", "VIRTUAL_ENV", "HOME"))}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=float, nargs="+", default=[8, 15, 64, 1024], help="line sizes in MiB")
    parser.add_argument("--unterminated", action="store_true", help="the line never ends")
    parser.add_argument("--events-of", type=float, default=0,
                        help="send the output as events of this many MiB instead of one line")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        docs = Path(tmp)
        (docs / "a.md").write_text("# A\n")
        print(f"{'line MiB':>9}  {'peak RSS MB':>11}  {'s':>6}  outcome")
        for size in sorted(args.sizes):
            report = measure(docs, int(size * (1 << 20)), not args.unterminated, int(args.events_of * (1 << 20)))
            peak = "hidden" if report["peak_rss_mb"] is None else f"{report['peak_rss_mb']:.1f}"
            print(f"{size:>9g}  {peak:>11}  {report['seconds']:>6}  {report['outcome']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
