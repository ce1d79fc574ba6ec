"""Batch runs spread over a Ray cluster: the questions of a batch file answered by workers on any
number of machines, written as the same JSON lines, in the same order, with the same summary as
`zorv-docs --batch`.

    python -m zorv_docs.ray_batch --address HOST:PORT --batch questions.jsonl --docs DIR

Each worker is a Ray actor that runs up to `--jobs-per-worker` questions at once on threads (a run
holds no interpreter lock while it works). Reading the input lines, checking an answer and making
the output line and the summary are the module's own, the ones `zorv-docs --batch` uses; this
module only moves questions to workers and lines back.

A worker that dies (killed, out of memory, its node gone) costs only the questions it was running:
each is asked once more on another worker, and written as a failed line naming the cause if that
fails too (see _ray_workers). `--resume` continues an output file an earlier run left unfinished
(see _resume_output).

The docs tree must be readable on every worker: either a path that exists on every node (a shared
file system; any size), or, for a small tree, `--ship-docs`, which sends the tree with the job as
the workers' working directory.

Ray is an optional dependency: `pip install zorv_docs[ray]`.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import sys
import time
from dataclasses import dataclass, field, replace
from typing import IO, Iterable, Sequence

from . import _core
from ._bridge import RunSettings, answer_batch_line
from ._ray_workers import WorkerPool
from ._resume_output import ResumeError, Resumed, reopen_to_resume

EXIT_USAGE = 2
EXIT_INTERRUPTED = 130


@dataclass
class BatchInput:
    """The usable lines of a batch file, with their line numbers, and how many were skipped."""

    lines: list[tuple[int, str]] = field(default_factory=list)
    skipped: int = 0


def read_batch(texts: Iterable[str], source: str, warn: IO[str]) -> BatchInput:
    """Keeps the lines that hold a question; reports each unusable one with its number and skips it."""
    batch = BatchInput()
    for number, text in enumerate(texts, start=1):
        try:
            if _core._batch_read_line(text.rstrip("\n"), number) is not None:
                batch.lines.append((number, text.rstrip("\n")))
        except ValueError as error:
            print(f"zorv-docs: {source}:{number}: {error}; line skipped", file=warn, flush=True)
            batch.skipped += 1
    return batch


def driver_settings() -> dict[str, str]:
    return {name: value for name, value in os.environ.items() if name.startswith("ZORV_DOCS_")}


class _Worker:
    """One Ray actor: answers questions of the batch, several at once on the actor's threads."""

    def __init__(self, settings: RunSettings):
        # Each actor is a worker process of its own, so its environment is the batch's.
        os.environ.update(settings.environment)
        self._settings = settings

    def answer(self, number: int, text: str) -> str:
        return answer_batch_line(text, number, self._settings)


class _OrderedWriter:
    """Writes output lines in input order: each as soon as every line before it is written."""

    def __init__(self, numbers: Sequence[int], out: IO[str]):
        self._order = list(numbers)
        self._next = 0
        self._waiting: dict[int, str] = {}
        self._out = out

    def add(self, number: int, line: str) -> None:
        self._waiting[number] = line
        while self._next < len(self._order) and self._order[self._next] in self._waiting:
            self._out.write(self._waiting.pop(self._order[self._next]) + "\n")
            self._next += 1
        self._out.flush()

    def flush_finished(self) -> None:
        """After an interruption: the lines that finished behind an unfinished one, still in order."""
        for number in self._order[self._next:]:
            if number in self._waiting:
                self._out.write(self._waiting.pop(number) + "\n")
        self._out.flush()


def _progress(done: int, total: int, failed: int, started: float, cost_micro_usd: int) -> str:
    elapsed = time.monotonic() - started
    left = f"{elapsed / done * (total - done):.0f} s" if done else "?"
    return (f"{done}/{total} done, {failed} failed, {elapsed:.0f} s elapsed, about {left} left, "
            f"${cost_micro_usd / 1e6:.4f}")


@dataclass
class BatchOutcome:
    summary: dict
    summary_text: str
    interrupted: bool


def run_batch(batch: BatchInput, settings: RunSettings, *, workers: int, jobs_per_worker: int,
              ship_docs: bool = False, out: IO[str] = sys.stdout, progress: IO[str] = sys.stderr,
              earlier: Resumed | None = None) -> BatchOutcome:
    """Answers every question of `batch` on `workers` Ray actors; with `earlier` (a resumed output),
    only those it has no line for, the summary covering both. Ray must be initialised, with the
    docs tree as the job's working directory when `ship_docs` is set."""
    import ray

    # A tree shipped with the job (see `start_ray`) is each worker's working directory.
    worker_settings = replace(settings, docs_path="." if ship_docs else os.path.abspath(settings.docs_path))
    actor = ray.remote(_Worker).options(max_concurrency=jobs_per_worker, num_cpus=1)
    answered = earlier.answered if earlier else set()
    to_ask = [(number, text) for number, text in batch.lines if number not in answered]

    started = time.monotonic()
    writer = _OrderedWriter([number for number, _ in to_ask], out)
    lines: list[str] = []
    failed = 0
    cost = 0
    interrupted = False
    pool = None
    try:
        if to_ask:
            pool = WorkerPool(ray, lambda: actor.remote(worker_settings), workers, jobs_per_worker,
                              lambda number, text, error, ms: _core._batch_failed_line(text, number, error, ms))
            pool.add(to_ask)
        while pool is not None and pool.busy():
            ended, notices = pool.step(timeout=0.5)
            for notice in notices:
                print(f"zorv-docs: {notice}", file=progress, flush=True)
            for number, line in ended:
                record = json.loads(line)
                failed += record["result"] is None
                if record["result"] is not None:
                    cost += record["result"]["metadata"]["estimated_cost_micro_usd"]
                lines.append(line)
                writer.add(number, line)
                print(_progress(len(lines), len(to_ask), failed, started, cost), file=progress, flush=True)
    except KeyboardInterrupt:
        interrupted = True
        if pool is not None:
            pool.stop()
        writer.flush_finished()
    elapsed_ms = int((time.monotonic() - started) * 1000)
    every_line = (earlier.lines if earlier else []) + lines
    summary_json, summary_text = _core._batch_summary(every_line, len(batch.lines), batch.skipped,
                                                      workers * jobs_per_worker, elapsed_ms, interrupted)
    return BatchOutcome(json.loads(summary_json), summary_text, interrupted)


def _arguments(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="python -m zorv_docs.ray_batch",
        description="Answer every question of a batch file on a Ray cluster, as zorv-docs --batch does on one machine.")
    parser.add_argument("--address", help="the Ray cluster to join (default: RAY_ADDRESS, else a local instance)")
    parser.add_argument("--local-cpus", type=int, default=None,
                        help="CPUs of the local instance started when no cluster is named (default: all)")
    parser.add_argument("--batch", required=True, help="questions: plain text or JSON Lines, one per line")
    parser.add_argument("--docs", required=True, help="the docs directory, readable at this path on every node")
    parser.add_argument("--ship-docs", action="store_true",
                        help="send the docs tree with the job instead (small trees, no shared file system)")
    parser.add_argument("--workers", type=int, default=None,
                        help="Ray actors answering questions (default: the cluster's CPUs)")
    parser.add_argument("--jobs-per-worker", type=int, default=4, help="concurrent runs in each worker (default 4)")
    parser.add_argument("--out", help="write the output lines here instead of standard output")
    parser.add_argument("--resume", action="store_true",
                        help="keep the lines --out already holds for these questions and ask only the others, "
                             "appending their lines")
    parser.add_argument("--summary-json", help="also write the summary as JSON here")
    parser.add_argument("--min-right", type=int, default=None, help="fail unless at least this many answers are right")
    parser.add_argument("--model")
    parser.add_argument("--base-url")
    parser.add_argument("--api-key", help="the endpoint's key (default: $ZORV_DOCS_API_KEY)")
    parser.add_argument("--input-usd-per-m-tokens", type=float)
    parser.add_argument("--output-usd-per-m-tokens", type=float)
    args = parser.parse_args(argv)
    for name in ("workers", "jobs_per_worker", "local_cpus", "min_right"):
        value = getattr(args, name)
        if value is not None and value < (0 if name == "min_right" else 1):
            parser.error(f"--{name.replace('_', '-')} must be at least {0 if name == 'min_right' else 1}")
    if args.resume and not args.out:
        parser.error("--resume needs --out FILE, the output it continues")
    if not os.path.isdir(args.docs):
        parser.error(f"--docs {args.docs}: not a directory")
    return args


def start_ray(ray, address: str | None, local_cpus: int | None, ship_docs: str | None) -> None:
    """Joins the cluster at `address` (or RAY_ADDRESS); without one, starts a local instance on
    127.0.0.1 without a dashboard, which ends with this process. `ship_docs` names a tree sent with
    the job as the workers' working directory."""
    options: dict = {"configure_logging": False, "log_to_driver": False}
    if ship_docs:
        options["runtime_env"] = {"working_dir": os.path.abspath(ship_docs)}
    if address or os.environ.get("RAY_ADDRESS"):
        ray.init(address=address, **options)
    else:
        ray.init(num_cpus=local_cpus, include_dashboard=False, _node_ip_address="127.0.0.1", **options)


@contextlib.contextmanager
def _standard_output_for_lines():
    """Standard output for the output lines alone. Ray prints notices of its own there (a worker
    that died, from the driver's threads and from the processes it starts), which would break the
    lines for whoever reads them: for the length of the batch, whatever else this process or its
    children write to standard output goes to standard error."""
    sys.stdout.flush()
    lines_fd = os.dup(sys.stdout.fileno())
    os.dup2(sys.stderr.fileno(), sys.stdout.fileno())
    lines = os.fdopen(lines_fd, "w", encoding="utf-8")
    try:
        yield lines
    finally:
        lines.flush()
        sys.stdout.flush()
        os.dup2(lines_fd, sys.stdout.fileno())
        lines.close()


def main(argv: Sequence[str] | None = None) -> int:
    args = _arguments(argv)
    try:
        import ray
    except ImportError:
        print("zorv_docs.ray_batch needs Ray: pip install 'zorv_docs[ray]'", file=sys.stderr)
        return EXIT_USAGE
    try:
        with open(args.batch, encoding="utf-8", errors="replace") as file:
            batch = read_batch(file, args.batch, sys.stderr)
    except OSError as error:
        print(f"--batch {args.batch}: {error.strerror}", file=sys.stderr)
        return EXIT_USAGE

    earlier = None
    if args.resume:
        try:
            earlier = reopen_to_resume(args.out, batch.lines)
        except ResumeError as error:
            print(f"zorv-docs: {error}", file=sys.stderr)
            print("zorv-docs: to start over, leave out --resume (the file is then written anew) or pick another --out",
                  file=sys.stderr)
            return EXIT_USAGE
        for notice in earlier.notices:
            print(f"zorv-docs: {notice}", file=sys.stderr, flush=True)

    settings = RunSettings(args.docs, args.api_key, args.base_url, args.model, args.input_usd_per_m_tokens,
                           args.output_usd_per_m_tokens, driver_settings())
    with _standard_output_for_lines() as standard_output:
        start_ray(ray, args.address, args.local_cpus, args.docs if args.ship_docs else None)
        try:
            workers = args.workers or max(1, int(ray.cluster_resources().get("CPU", 1)))
            if earlier:
                out = earlier.out
            else:
                out = open(args.out, "w", encoding="utf-8") if args.out else standard_output
            try:
                outcome = run_batch(batch, settings, workers=workers,
                                    jobs_per_worker=args.jobs_per_worker, ship_docs=args.ship_docs, out=out,
                                    earlier=earlier)
            finally:
                if args.out:
                    out.close()
        finally:
            ray.shutdown()

    if outcome.interrupted:
        print("zorv-docs: interrupted", file=sys.stderr)
    sys.stderr.write("zorv-docs: " + outcome.summary_text)
    if args.summary_json:
        with open(args.summary_json, "w", encoding="utf-8") as file:
            json.dump(outcome.summary, file, indent=2)
            file.write("\n")
    if outcome.interrupted:
        return EXIT_INTERRUPTED
    if outcome.summary["failed"] or (args.min_right is not None and outcome.summary["right"] < args.min_right):
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
