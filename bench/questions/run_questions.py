#!/usr/bin/env python3
"""Answer-quality benchmark: runs a question set through `zorv-docs --batch` and tabulates the runs.

Each line of the question file is a JSON object:

    {"question": "...", "expect": ["regex", ...], "source": ["path/in/docs.md", ...]}

`zorv-docs --batch` runs the questions (one after another, or --jobs at a time, in one process) and
checks each answer as it does for any batch: a run is *right* when every `expect` regex matches its
answer (ECMAScript syntax, case-insensitive), and *cited* when every `source` is among its
`related_documents` (a question with no sources, one whose answer is not in the docs, is cited by
definition). Where a question lists several sources, each of which answers it, the totals also
count the right answers that cite at least one of them ("citing one"). This script only tabulates: each question's row is printed as soon as its output line
arrives (in input order), and totals follow.

Without --base-url the demo's local model is started for the whole set (scripts/local_model.py;
install it first with `python3 scripts/local_model.py install`).

Exit status: 0 whatever the answers were (this measures, it does not judge), 2 when the command
line cannot be used or the local model is not installed or does not start, 130 when interrupted.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
from dataclasses import asdict, dataclass, field
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
HERE = Path(__file__).resolve().parent
DEFAULT_QUESTIONS = HERE / "quill.jsonl"
DEFAULT_DOCS = REPO / "examples" / "docs"
NOT_FOUND = "It is not possible to find an answer in the docs."
# Answers that cite more documents than this do not point the reader at the answer.
MAX_CITED = 2
# Runs against the local model cost nothing.
ZERO_PRICES = {"ZORV_DOCS_INPUT_USD_PER_M_TOKENS": "0", "ZORV_DOCS_OUTPUT_USD_PER_M_TOKENS": "0"}


def _bench_trees() -> Path:
    configured = os.environ.get("ZORV_DOCS_CACHE")
    base = Path(configured) if configured else Path(os.environ.get("XDG_CACHE_HOME", Path.home() / ".cache")) / "zorv-docs"
    return base / "bench-trees"


# --set NAME: a question set and the tree it asks about (the public ones installed by
# install-trees.sh, which --set runs).
SETS = {
    "quill": (HERE / "quill.jsonl", lambda: DEFAULT_DOCS),
    "git": (HERE / "git.jsonl", lambda: Path("/usr/share/doc/git-doc")),
    "node": (HERE / "node.jsonl", lambda: _bench_trees() / "node"),
    "python": (HERE / "python.jsonl", lambda: _bench_trees() / "python"),
    # Held out: written before the index and never tuned to (README.md).
    "vim": (HERE / "vim.jsonl", lambda: _bench_trees() / "vim"),
    "pytest": (HERE / "pytest.jsonl", lambda: _bench_trees() / "pytest"),
    "black": (HERE / "black.jsonl", lambda: _bench_trees() / "black"),
}
DEFAULT_TIMEOUT_SECS = 600.0
QUESTION_WIDTH = 50
ERROR_WIDTH = 100
HEADER = (f"{'#':>3}  {'question':<{QUESTION_WIDTH}}  right  cited  #cited  wrong  model  tools   tok in  tok out"
          f"     secs")


@dataclass
class Question:
    number: int  # 1-based position in the file, as --only counts
    question: str
    expect: list[str]
    source: list[str]
    text: str  # the line as the file holds it, handed to zorv-docs unchanged


@dataclass
class Row:
    number: int
    question: str
    right: bool
    cited: bool
    seconds: float
    answer: str = ""
    related_documents: list[str] = field(default_factory=list)
    model_calls: int | None = None
    tool_calls: int | None = None
    tokens_in: int | None = None
    tokens_out: int | None = None
    error: str | None = None
    stated_wrong: bool = False  # asserted an answer (not the not-found sentence) that is not right
    cites_one: bool = False  # cites at least one of the question's sources (or it has none)


@dataclass
class Endpoint:
    cli: str
    base_url: str | None
    model: str | None
    api_key: str | None
    local: bool = False  # the local model: its runs are priced at zero


class UsageError(Exception):
    pass


def parse_question(line: str, number: int) -> Question:
    """Reads enough of a line to list it; zorv-docs checks the rest (the expressions among it)."""
    item = json.loads(line)
    if not isinstance(item, dict):
        raise ValueError("not a JSON object")
    question, expect, source = item.get("question"), item.get("expect"), item.get("source")
    if not isinstance(question, str) or not question.strip():
        raise ValueError('"question" must be a non-empty string')
    # A bare string would otherwise be taken apart into one-character patterns or paths.
    for name, value in (("expect", expect), ("source", source)):
        if not isinstance(value, list) or not all(isinstance(entry, str) for entry in value):
            raise ValueError(f'"{name}" must be a list of strings')
    return Question(number, question, expect, source, line.strip())


def load_questions(path: Path) -> list[Question]:
    try:
        lines = path.read_text(encoding="utf-8").splitlines()
    except OSError as error:
        raise UsageError(f"cannot read {path}: {error.strerror}") from None
    questions = []
    for line_number, line in enumerate(lines, 1):
        if not line.strip():
            continue
        try:
            questions.append(parse_question(line, len(questions) + 1))
        except ValueError as error:
            raise UsageError(f"{path}:{line_number}: {error}") from None
    if not questions:
        raise UsageError(f"{path} holds no questions")
    return questions


def select(questions: list[Question], only: str | None) -> list[Question]:
    """The questions --only names (1-based, comma-separated), in file order; all without it."""
    if only is None:
        return questions
    try:
        numbers = {int(part) for part in only.split(",")}
    except ValueError:
        raise UsageError(f"--only takes numbers separated by commas, not {only!r}") from None
    outside = sorted(n for n in numbers if not 1 <= n <= len(questions))
    if outside:
        raise UsageError(f"--only: no question {outside[0]}; the file has {len(questions)}")
    return [q for q in questions if q.number in numbers]


def shorten(text: str, width: int) -> str:
    text = " ".join(text.split())
    return text if len(text) <= width else text[: width - 3] + "..."


def redact(text: str, secret: str | None) -> str:
    # A failing program may echo its command line or settings; the key must not reach the output.
    return text.replace(secret, "***") if secret else text


def batch_command(endpoint: Endpoint, docs: Path, questions_file: Path, jobs: int) -> list[str]:
    command = [endpoint.cli, "--batch", str(questions_file), "--jobs", str(jobs), "--docs", str(docs)]
    if endpoint.base_url:
        command += ["--base-url", endpoint.base_url]
    if endpoint.model:
        command += ["--model", endpoint.model]
    return command


def row_of(question: Question, line: dict, api_key: str | None) -> Row:
    """A table row from the output line zorv-docs wrote for the question, with its checks."""
    seconds = line.get("elapsed_ms", 0) / 1000
    result = line.get("result")
    right, cited = bool(line.get("right")), bool(line.get("cited"))
    if not isinstance(result, dict):
        return Row(question.number, question.question, right=right, cited=cited, seconds=seconds,
                   error=redact(str(line.get("error")), api_key))
    meta = result.get("metadata", {})
    answer = str(result.get("answer", ""))
    return Row(
        question.number,
        question.question,
        right=right,
        cited=cited,
        seconds=seconds,
        answer=answer,
        related_documents=[str(path) for path in result.get("related_documents", [])],
        stated_wrong=not right and answer.strip() != NOT_FOUND,
        cites_one=cited or any(path in result.get("related_documents", []) for path in question.source),
        model_calls=meta.get("model_calls"),
        tool_calls=meta.get("tool_calls"),
        tokens_in=meta.get("tokens_in"),
        tokens_out=meta.get("tokens_out"),
    )


def unfinished_row(question: Question, reason: str) -> Row:
    return Row(question.number, question.question, right=False, cited=False, seconds=0.0, error=reason)


def format_row(row: Row) -> str:
    def count(value: int | None) -> str:
        return "-" if value is None else str(value)

    line = (f"{row.number:>3}  {shorten(row.question, QUESTION_WIDTH):<{QUESTION_WIDTH}}  "
            f"{'yes' if row.right else 'no':<5}  {'yes' if row.cited else 'no':<5}  "
            f"{len(row.related_documents):>6}  {'yes' if row.stated_wrong else 'no':<5}  "
            f"{count(row.model_calls):>5}  {count(row.tool_calls):>5}  "
            f"{count(row.tokens_in):>7}  {count(row.tokens_out):>7}  {row.seconds:>7.1f}")
    if row.error:
        line += "\n     error: " + shorten(row.error, ERROR_WIDTH)
    return line


def pointed(row: Row) -> bool:
    """Right, citing the answering documents, and no more than MAX_CITED in all."""
    return row.right and row.cited and len(row.related_documents) <= MAX_CITED


def totals(rows: list[Row]) -> dict:
    seconds = [row.seconds for row in rows]
    right = sum(row.right for row in rows)
    tokens = sum((row.tokens_in or 0) + (row.tokens_out or 0) for row in rows)
    return {
        "questions": len(rows),
        "right": right,
        "right_and_cited": sum(row.right and row.cited for row in rows),
        "right_cited_at_most_two": sum(pointed(row) for row in rows),
        "right_citing_one": sum(row.right and row.cites_one for row in rows),
        "stated_wrong": sum(row.stated_wrong for row in rows),
        "tokens_per_right_answer": round(tokens / right) if right else None,
        "median_seconds": round(statistics.median(seconds), 3),
        "max_seconds": round(max(seconds), 3),
        "tokens_in": sum(row.tokens_in or 0 for row in rows),
        "tokens_out": sum(row.tokens_out or 0 for row in rows),
    }


def format_totals(summary: dict) -> str:
    return (f"right {summary['right']} of {summary['questions']}, "
            f"right and cited {summary['right_and_cited']} of {summary['questions']} "
            f"({summary['right_cited_at_most_two']} citing at most {MAX_CITED}), "
            f"right and citing one of its sources {summary['right_citing_one']}, "
            f"stated wrong {summary['stated_wrong']}; "
            f"tokens per right answer {summary['tokens_per_right_answer'] or '-'}; "
            f"seconds median {summary['median_seconds']:.1f}, max {summary['max_seconds']:.1f}; "
            f"tokens {summary['tokens_in']} in / {summary['tokens_out']} out")


def run_all(questions: list[Question], endpoint: Endpoint, docs: Path, timeout: float, jobs: int) -> list[Row]:
    """Runs the questions as one batch; a row is printed as each output line arrives. The batch may
    take `timeout` seconds a question in all; past that it is interrupted, as Ctrl-C would, and the
    questions it did not finish are rows with an error."""
    print(HEADER, flush=True)
    rows = []
    env = dict(os.environ, **ZERO_PRICES) if endpoint.local else dict(os.environ)
    if endpoint.api_key:
        # Through the environment rather than --api-key, so the key is not in the process list.
        env["ZORV_DOCS_API_KEY"] = endpoint.api_key
    with tempfile.TemporaryDirectory(prefix="run_questions-") as scratch:
        questions_file = Path(scratch) / "questions.jsonl"
        questions_file.write_text("".join(question.text + "\n" for question in questions))
        command = batch_command(endpoint, docs, questions_file, jobs)
        try:
            process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                                       stdin=subprocess.DEVNULL)
        except OSError as error:
            raise UsageError(f"cannot run {endpoint.cli}: {error.strerror}") from None
        # Standard error (progress, failures, the summary) is kept for when the batch cannot run.
        errors: list[str] = []
        reader = threading.Thread(target=lambda: errors.extend(process.stderr), daemon=True)
        reader.start()
        timed_out = threading.Event()

        def time_out():
            timed_out.set()
            process.send_signal(signal.SIGINT)

        timer = threading.Timer(timeout * len(questions), time_out)
        timer.start()
        try:
            for text in process.stdout:
                try:
                    line = json.loads(text)
                    # The file holds exactly the selected questions, one a line, so line k is the k-th.
                    question = questions[line["line"] - 1]
                except (ValueError, LookupError, TypeError):
                    raise UsageError(f"{endpoint.cli} does not write batch output lines; it wrote: "
                                     f"{shorten(text, ERROR_WIDTH)}") from None
                row = row_of(question, line, endpoint.api_key)
                print(format_row(row), flush=True)
                rows.append(row)
            status = process.wait()
        except BaseException:
            process.kill()
            process.wait()
            raise
        finally:
            timer.cancel()
        reader.join()
    stderr = "".join(errors)
    if status == 2:
        last = (stderr.strip().splitlines() or ["(nothing on standard error)"])[-1]
        hint = " (a zorv-docs without --batch: reinstall it, or pass --cli)" if "--batch" in last else ""
        raise UsageError(f"{endpoint.cli} cannot run the set: {redact(last, endpoint.api_key)}{hint}")
    if status == 130 and not timed_out.is_set():
        raise KeyboardInterrupt
    # zorv-docs reports a line it cannot use (an expression it cannot compile) by its number.
    skipped = {}
    for text in stderr.splitlines():
        prefix, _, reason = text.partition(f"{questions_file}:")[2].partition(": ")
        if prefix.isdigit():
            skipped[int(prefix)] = reason.removesuffix("; line skipped")
    answered = {row.number for row in rows}
    for position, question in enumerate(questions, 1):
        if question.number not in answered:
            if position in skipped:
                reason = f"zorv-docs skipped it: {skipped[position]}"
            elif timed_out.is_set():
                reason = f"timed out: the batch took over {timeout:g} s a question"
            else:
                reason = "not run"
            row = unfinished_row(question, reason)
            print(format_row(row), flush=True)
            rows.append(row)
    return sorted(rows, key=lambda row: row.number)


def parse_args(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description="Runs a question set through zorv-docs and tabulates "
                                                 "right answers, citations, calls, tokens and time.")
    parser.add_argument("--set", choices=sorted(SETS), dest="question_set",
                        help="a question set of this directory with its docs tree (installs the public trees)")
    parser.add_argument("--questions", type=Path, metavar="FILE",
                        help=f"question set, JSON Lines (default: {DEFAULT_QUESTIONS})")
    parser.add_argument("--docs", type=Path, metavar="DIR", help=f"documentation directory (default: {DEFAULT_DOCS})")
    parser.add_argument("--local-prices", action="store_true",
                        help="price the runs at zero with --base-url too (a local server of your own)")
    parser.add_argument("--base-url", metavar="URL", help="OpenAI-compatible endpoint (default: the local model)")
    parser.add_argument("--model", metavar="M", help="model name (default: zorv-docs's own, or the local model)")
    parser.add_argument("--api-key", metavar="KEY", help="key for --base-url (default: $ZORV_DOCS_API_KEY)")
    parser.add_argument("--cli", metavar="PATH", help="the zorv-docs program (default: zorv-docs on PATH, "
                                                      "or the local model's own)")
    parser.add_argument("--only", metavar="N[,N]", help="run only these questions (1-based)")
    parser.add_argument("--jobs", type=int, default=1, metavar="N",
                        help="questions answered at the same time (default: %(default)s)")
    parser.add_argument("--timeout", type=float, default=DEFAULT_TIMEOUT_SECS, metavar="S",
                        help="seconds allowed per question; the whole set may take this times the number of "
                             "questions (default: %(default)g)")
    parser.add_argument("--json-out", type=Path, metavar="FILE", help="also write rows and totals here as JSON")
    args = parser.parse_args(argv)
    if args.question_set and (args.questions or args.docs):
        parser.error("--set names the questions and the docs; leave out --questions and --docs")
    if args.question_set:
        if args.question_set != "quill":
            subprocess.run(["bash", str(HERE / "install-trees.sh")], check=True)
        questions, docs = SETS[args.question_set]
        args.questions, args.docs = questions, docs()
    args.questions = args.questions or DEFAULT_QUESTIONS
    args.docs = args.docs or DEFAULT_DOCS
    if args.timeout <= 0:
        parser.error("--timeout must be positive")
    if not 1 <= args.jobs <= 64:
        parser.error("--jobs must be from 1 to 64")
    if not args.docs.is_dir():
        parser.error(f"--docs: {args.docs} is not a directory")
    if args.base_url is None and (args.model or args.api_key):
        parser.error("--model and --api-key go with --base-url; the local model needs neither")
    return args


def cli_on_path(given: str | None) -> str:
    found = given or shutil.which("zorv-docs")
    if not found:
        raise UsageError("no zorv-docs on PATH; pass --cli PATH")
    return found


@contextlib.contextmanager
def endpoint_for(args: argparse.Namespace):
    """The endpoint --base-url names, or the local model served for as long as the block runs."""
    if args.base_url:
        yield Endpoint(cli_on_path(args.cli), args.base_url, args.model, args.api_key, local=args.local_prices)
        return
    sys.path.insert(0, str(REPO / "scripts"))
    import local_model

    # Installing the local model also installs a zorv-docs built from this checkout: the default.
    if not local_model.installed() or not (args.cli or local_model.cli_path().exists()):
        raise UsageError("the local model is not installed: run `python3 scripts/local_model.py install`")
    cli = args.cli or str(local_model.cli_path())
    try:
        with local_model.serve([args.docs]) as base_url:
            yield Endpoint(cli, base_url, local_model.MODEL_NAME, local_model.LOCAL_API_KEY, local=True)
    except RuntimeError as error:  # serve(): the server exited or never became ready (names its log)
        raise UsageError(f"the local model did not start: {error}") from None


def main(argv: list[str]) -> int:
    args = parse_args(argv)
    try:
        questions = select(load_questions(args.questions), args.only)
        with endpoint_for(args) as endpoint:
            rows = run_all(questions, endpoint, args.docs.resolve(), args.timeout, args.jobs)
    except UsageError as error:
        print(f"run_questions: {error}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("run_questions: interrupted", file=sys.stderr)
        return 130
    summary = totals(rows)
    print(format_totals(summary), flush=True)
    if args.json_out:
        report = {"rows": [asdict(row) for row in rows], "totals": summary}
        args.json_out.write_text(json.dumps(report, indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
