"""What a documentation run sends the model: the size of each request's context.

A scripted run over a generated tree reads documents of about 22.7 kB one tool call at a time
(the first call lists the tree, the last few read documents already read), then answers. For
runs of 3 and 10 tool calls it prints the bytes of the last request's messages, the same divided
by four (the run's own token estimate), the sum over every request of the run (what a paid
endpoint bills as input), and how many copies of the first document the last request holds.

    python3 bench/context_size.py [--cli PATH]      default: zorv-docs on PATH
"""

from __future__ import annotations

import argparse
import json
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
from scripted_endpoint import ScriptedEndpoint, text_reply, tool_reply  # noqa: E402

DOCUMENTS = 6
TOOL_CALLS = (3, 10)


def make_tree(root: Path) -> list[str]:
    paths = []
    for n in range(DOCUMENTS):
        relative = f"guide/page{n}.md"
        lines = [f"Line {i} of page {n}: the widget service keeps its settings in widget.toml." for i in range(308)]
        (root / relative).parent.mkdir(parents=True, exist_ok=True)
        (root / relative).write_text(f"# Page {n}\n\n" + "\n".join(lines) + "\n")
        paths.append(relative)
    return paths


def script(paths: list[str], tool_calls: int):
    calls = [("docs_list", {"recursive": True})]
    calls += [("docs_read", {"path": paths[i % len(paths)]}) for i in range(tool_calls - 1)]
    replies = [tool_reply([call]) for call in calls]
    replies.append(text_reply(json.dumps({"answer": "In widget.toml.", "related_documents": paths[:1]})))
    return replies


def measure(cli: str, docs: Path, paths: list[str], tool_calls: int) -> dict:
    with ScriptedEndpoint(script(paths, tool_calls)) as endpoint:
        done = subprocess.run([cli, "--json", "--docs", str(docs), "--base-url", endpoint.base_url, "--model", "m",
                               "--api-key", "k", "Where are the widget settings kept?"], capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"run failed: {done.stderr.strip()}")
    sizes = [len(json.dumps(request["messages"])) for request in endpoint.requests]
    first = json.dumps((docs / paths[0]).read_text())[1:-1]
    return {
        "tool_calls": tool_calls,
        "last_request_bytes": sizes[-1],
        "last_request_est_tokens": (sizes[-1] + 3) // 4,
        "run_input_est_tokens": sum((size + 3) // 4 for size in sizes),
        "copies_of_first_document": "\n".join(m.get("content") or "" for m in endpoint.requests[-1]["messages"]).count(first),
    }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cli", default=shutil.which("zorv-docs"), help="the zorv-docs program to measure")
    args = parser.parse_args()
    if not args.cli:
        parser.error("no zorv-docs on PATH: pass --cli")
    with tempfile.TemporaryDirectory() as tmp:
        docs = Path(tmp)
        paths = make_tree(docs)
        print(f"document size: {(docs / paths[0]).stat().st_size} bytes")
        print(f"{'tool calls':>10} {'last request B':>15} {'last est tok':>13} {'run est tok':>12} {'copies':>7}")
        for tool_calls in TOOL_CALLS:
            row = measure(args.cli, docs, paths, tool_calls)
            print(f"{row['tool_calls']:>10} {row['last_request_bytes']:>15} {row['last_request_est_tokens']:>13} "
                  f"{row['run_input_est_tokens']:>12} {row['copies_of_first_document']:>7}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
