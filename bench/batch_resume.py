#!/usr/bin/env python3
"""What `--resume` saves: a batch of --questions questions run in full, against the same batch
stopped after --stopped-at questions (its output holding their lines and half of the next one, as a
crash leaves it) and resumed with `zorv-docs --batch --out OUT --resume`.

The endpoint is bench/batch_throughput.py's: a process of its own that answers each question with
a tool call and an answer, at once or after --delay-ms. Each batch is timed --runs times (after a
warm-up); the resumed output is checked to hold every question's line. Run it from the repository:

    python3 bench/batch_resume.py [--cli build/release/src/cli/zorv-docs] [--questions 200]
                                  [--stopped-at 150] [--jobs 4] [--delay-ms 0]
"""

from __future__ import annotations

import argparse
import json
import statistics
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from batch_throughput import DOCS, QUESTION_SET, REPO, Endpoint, run_once  # noqa: E402


def describe(name: str, times: list[float]) -> str:
    return f"{name}: median {statistics.median(times):.3f} s (best {min(times):.3f}, worst {max(times):.3f})"


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cli", default=str(REPO / "build" / "release" / "src" / "cli" / "zorv-docs"),
                        help="the zorv-docs program (default: %(default)s)")
    parser.add_argument("--questions", type=int, default=200, help="questions in the batch (default: %(default)s)")
    parser.add_argument("--stopped-at", type=int, default=150,
                        help="questions the stopped batch had finished (default: %(default)s)")
    parser.add_argument("--jobs", type=int, default=4, help="--jobs of every batch (default: %(default)s)")
    parser.add_argument("--runs", type=int, default=5, help="timed runs of each (default: %(default)s)")
    parser.add_argument("--delay-ms", type=float, default=0,
                        help="the endpoint waits this long before each reply (default: %(default)s)")
    args = parser.parse_args(argv)
    if not 0 <= args.stopped_at < args.questions:
        parser.error("--stopped-at must be below --questions")

    question_set = QUESTION_SET.read_text().splitlines()
    endpoint = Endpoint(args.delay_ms)
    try:
        with tempfile.TemporaryDirectory() as scratch_dir:
            scratch = Path(scratch_dir)
            questions = scratch / "questions.jsonl"
            questions.write_text("".join(question_set[i % len(question_set)] + "\n" for i in range(args.questions)))
            full_out, resumed_out = scratch / "full.jsonl", scratch / "resumed.jsonl"
            common = [args.cli, "--batch", str(questions), "--jobs", str(args.jobs), "--docs", str(DOCS),
                      "--api-key", "k", "--base-url", endpoint.base_url]
            full = [*common, "--out", str(full_out)]
            resume = [*common, "--out", str(resumed_out), "--resume"]

            run_once(full)  # warm-up, and the lines the stopped batch starts from
            lines = full_out.read_text().splitlines(keepends=True)
            stopped = "".join(lines[:args.stopped_at]) + lines[args.stopped_at][:len(lines[args.stopped_at]) // 2]

            def resume_once() -> float:
                resumed_out.write_text(stopped)
                return run_once(resume)

            resume_once()  # warm-up
            full_times = [run_once(full) for _ in range(args.runs)]
            resume_times = [resume_once() for _ in range(args.runs)]
            numbers = [json.loads(line)["line"] for line in resumed_out.read_text().splitlines()]
            if numbers != list(range(1, args.questions + 1)):
                sys.exit("batch_resume: the resumed output does not hold every question's line in order")
    finally:
        endpoint.close()

    pace = f"after {args.delay_ms:g} ms" if args.delay_ms > 0 else "at once"
    print(f"{args.questions} questions over examples/docs, --jobs {args.jobs}, endpoint answering {pace}; "
          f"{args.runs} runs each")
    print(describe(f"full run of {args.questions}", full_times))
    print(describe(f"resume after {args.stopped_at} (asks {args.questions - args.stopped_at})", resume_times))
    full_median, resume_median = statistics.median(full_times), statistics.median(resume_times)
    print(f"resume saves {full_median - resume_median:.3f} s ({100 * (1 - resume_median / full_median):.0f}% of "
          f"the full run)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
