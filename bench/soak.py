"""Many scripted runs of answer() in one process: resident-set and file-descriptor growth.

Each run asks one question of a scripted endpoint that calls docs_search once and then answers, so
every run goes through the whole path: config, engine, provider, one tool, the answer. The endpoint
runs in a child process and keeps nothing of the requests, so that only the module's memory counts
(an endpoint in the same process that keeps every request it gets grows by about 55 kB a run). After a warm-up the resident set and
the number of open descriptors are sampled; a leak shows as growth that rises with the run count.

    python bench/soak.py                 # 1,000 runs after 50 of warm-up
    python bench/soak.py --runs 200 --json-out soak.json

Run it with the module installed (`pip install .`), or with PYTHONPATH pointing at a build.
"""

from __future__ import annotations

import argparse
import json
import multiprocessing
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))

from scripted_endpoint import ScriptedEndpoint, text_reply, tool_reply  # noqa: E402
from process_stats import open_descriptors, resident_bytes  # noqa: E402


def respond(request: dict):
    """Searches once, then answers once the search result is in the conversation."""
    searched = any(message.get("role") == "tool" for message in request["messages"])
    if searched:
        return text_reply("Quill listens on port 7420 (see guide/config.md).")
    return tool_reply([("docs_search", {"query": "port"})])


def serve(ready, stop, address):
    with ScriptedEndpoint([], respond=respond, keep_requests=False) as endpoint:
        address.value = endpoint.base_url.encode()
        ready.set()
        stop.wait()


def make_docs(root: Path) -> Path:
    files = {
        "AI_INDEX.md": "# Index\n\n- guide/config.md: configuring Quill\n",
        "guide/config.md": "# Configuring Quill\n\nQuill listens on port 7420 unless `port` says otherwise.\n",
        "faq.md": "# FAQ\n\nQuill stores notes as plain text.\n",
    }
    for relative, text in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return root


def soak(base_url: str, docs: Path, runs: int, warmup: int, samples: int) -> dict:
    import zorv_docs

    def one_run():
        result = zorv_docs.answer("Which port?", str(docs), api_key="soak", base_url=base_url, model="m")
        assert "7420" in result["answer"], result

    for _ in range(warmup):
        one_run()
    every = max(1, runs // samples)
    points = [(0, resident_bytes(), open_descriptors())]
    started = time.monotonic()
    for done in range(1, runs + 1):
        one_run()
        if done % every == 0 or done == runs:
            points.append((done, resident_bytes(), open_descriptors()))
    elapsed = time.monotonic() - started
    growth = points[-1][1] - points[0][1]
    return {
        "runs": runs,
        "warmup": warmup,
        "seconds": round(elapsed, 2),
        "runs_per_second": round(runs / elapsed, 1),
        "rss_after_warmup_mb": round(points[0][1] / 2**20, 2),
        "rss_end_mb": round(points[-1][1] / 2**20, 2),
        "rss_growth_mb": round(growth / 2**20, 2),
        "rss_growth_bytes_per_run": round(growth / runs),
        "fds_after_warmup": points[0][2],
        "fds_end": points[-1][2],
        "samples": [{"runs": n, "rss_mb": round(r / 2**20, 2), "fds": f} for n, r, f in points],
    }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=1000)
    parser.add_argument("--warmup", type=int, default=50)
    parser.add_argument("--samples", type=int, default=10)
    parser.add_argument("--json-out", type=Path)
    args = parser.parse_args()

    context = multiprocessing.get_context("spawn")
    ready, stop = context.Event(), context.Event()
    address = context.Array("c", 128)
    server = context.Process(target=serve, args=(ready, stop, address), daemon=True)
    server.start()
    try:
        if not ready.wait(30):
            raise SystemExit("the scripted endpoint did not start")
        with tempfile.TemporaryDirectory() as tmp:
            report = soak(address.value.decode(), make_docs(Path(tmp) / "docs"), args.runs, args.warmup,
                          args.samples)
    finally:
        stop.set()
        server.join(10)
    for sample in report["samples"]:
        print(f"{sample['runs']:>6} runs  {sample['rss_mb']:8.2f} MB  {sample['fds']:4d} fds")
    print(f"resident-set growth over {report['runs']} runs after {report['warmup']} of warm-up: "
          f"{report['rss_growth_mb']} MB ({report['rss_growth_bytes_per_run']} B a run); "
          f"descriptors {report['fds_after_warmup']} -> {report['fds_end']}; "
          f"{report['runs_per_second']} runs/s")
    if args.json_out:
        args.json_out.write_text(json.dumps(report, indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
