#!/usr/bin/env python3
"""Ray batch throughput: `python -m zorv_docs.ray_batch` over examples/docs on a local Ray instance
with one worker and with two, against the endpoint of bench/batch_throughput.py (in a process of
its own; --delay-ms makes it wait before each reply, as a model does). Each batch is run --runs
times, one worker and two workers alternating, and the questions per second of each are printed,
with and without Ray's start (the job's own report of its elapsed time excludes it).

    python3 bench/ray_batch_throughput.py [--questions 100] [--delay-ms 50] [--jobs-per-worker 2]

Needs Ray and zorv_docs importable by this interpreter (e.g. PYTHONPATH=build/release/src/python).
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

sys.path.insert(0, str(Path(__file__).resolve().parent))
from batch_throughput import DOCS, QUESTION_SET, Endpoint  # noqa: E402


def run_once(endpoint: Endpoint, questions: Path, summary: Path, workers: int, jobs_per_worker: int) -> tuple[float, float]:
    """Wall seconds of the whole command, and the batch's own elapsed seconds from its summary."""
    command = [sys.executable, "-m", "zorv_docs.ray_batch", "--local-cpus", "2", "--workers", str(workers),
               "--jobs-per-worker", str(jobs_per_worker), "--batch", str(questions), "--docs", str(DOCS),
               "--api-key", "k", "--base-url", endpoint.base_url, "--out", "/dev/null", "--summary-json", str(summary)]
    started = time.perf_counter()
    done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    wall = time.perf_counter() - started
    if done.returncode != 0:
        sys.exit(f"ray_batch_throughput: the batch failed ({done.returncode}):\n{done.stderr}")
    return wall, json.loads(summary.read_text())["elapsed_ms"] / 1000


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--questions", type=int, default=100)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--delay-ms", type=float, default=50)
    parser.add_argument("--jobs-per-worker", type=int, default=2)
    args = parser.parse_args(argv)

    question_set = QUESTION_SET.read_text().splitlines()
    endpoint = Endpoint(args.delay_ms)
    times: dict[int, list[tuple[float, float]]] = {1: [], 2: []}
    try:
        with tempfile.TemporaryDirectory() as scratch:
            questions = Path(scratch) / "questions.jsonl"
            questions.write_text("".join(question_set[i % len(question_set)] + "\n" for i in range(args.questions)))
            for _ in range(args.runs):
                for workers in (1, 2):
                    times[workers].append(run_once(endpoint, questions, Path(scratch) / "summary.json", workers,
                                                   args.jobs_per_worker))
    finally:
        endpoint.close()

    print(f"{args.questions} questions over examples/docs, endpoint answering after {args.delay_ms:g} ms, "
          f"{args.jobs_per_worker} runs per worker, median of {args.runs}")
    rates = {}
    for workers, runs in times.items():
        wall = statistics.median(t for t, _ in runs)
        batch = statistics.median(b for _, b in runs)
        rates[workers] = args.questions / batch
        print(f"{workers} worker(s): {args.questions / batch:.1f} questions/s in the batch ({batch:.2f} s), "
              f"{args.questions / wall:.1f} questions/s with Ray's start ({wall:.2f} s)")
    print(f"two workers: {rates[2] / rates[1]:.2f}x one")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
