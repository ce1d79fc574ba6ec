"""Whole runs of `zorv_docs.answer` against a local endpoint that answers at once.

Measures a run of five model calls and ten tool calls over a generated documentation tree, and a
run of five model calls without tools, and prints the mean, best and worst of each. Run it with
the module importable (for example `PYTHONPATH=build/py/src/python python3 bench/run_bench.py`).
"""

import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))

import zorv_docs  # noqa: E402
from scripted_endpoint import ScriptedEndpoint, text_reply, tool_reply  # noqa: E402

ROUNDS = 20


def make_tree(root: Path) -> None:
    for section in range(5):
        for page in range(8):
            path = root / f"section{section}" / f"page{page}.md"
            path.parent.mkdir(parents=True, exist_ok=True)
            body = "\n".join(f"Line {n} of page {page} in section {section} about widgets." for n in range(200))
            path.write_text(f"# Page {page}\n\n## Details\n\n{body}\n")
    (root / "AI_INDEX.md").write_text("# Index\n\nSections 0 to 4, pages 0 to 7.\n")


def tool_script():
    """Five model calls and ten tool calls: four turns of tools, then the answer."""
    return [
        tool_reply([("docs_search", {"query": "widgets"}), ("docs_list", {"recursive": True})]),
        tool_reply([("docs_read", {"path": "section0/page0.md"}), ("docs_read", {"path": "section1/page1.md"}),
                    ("docs_outline", {"path": "section2"})]),
        tool_reply([("docs_read_many", {"paths": ["section3/page3.md", "section4/page4.md"]}),
                    ("docs_read_range", {"path": "section0/page1.md", "start_line": 10, "end_line": 40})]),
        tool_reply([("docs_read", {"path": "AI_INDEX.md"}), ("docs_search", {"query": "line 150"}),
                    ("docs_read_range_many", {"ranges": [{"path": "section1/page2.md", "start_line": 1}]})]),
        text_reply('{"answer": "Widgets.", "related_documents": ["section0/page0.md"]}'),
    ]


def plain_script():
    """One model call that answers at once."""
    return [text_reply("x")]


def measure(root: Path, script) -> tuple[list[float], dict]:
    times = []
    for _ in range(ROUNDS):
        with ScriptedEndpoint(script()) as endpoint:
            started = time.perf_counter()
            result = zorv_docs.answer("Which widgets?", str(root), api_key="k", base_url=endpoint.base_url)
            times.append(time.perf_counter() - started)
    return times, result


def report(name: str, times: list[float]) -> None:
    print(f"{name}: mean {statistics.mean(times) * 1000:.1f} ms, best {min(times) * 1000:.1f} ms, "
          f"worst {max(times) * 1000:.1f} ms over {len(times)} runs")


def main() -> None:
    with tempfile.TemporaryDirectory() as directory:
        root = Path(directory) / "docs"
        make_tree(root)
        times, result = measure(root, tool_script)
        meta = result["metadata"]
        assert meta["model_calls"] == 5 and meta["tool_calls"] == 10, meta
        report("5 model calls + 10 tool calls", times)
        one, _ = measure(root, plain_script)
        report("1 model call, no tools", one)
        per_call = (statistics.mean(times) - statistics.mean(one)) / 4
        print(f"each further model call with its tools: {per_call * 1000:.1f} ms")


if __name__ == "__main__":
    main()
