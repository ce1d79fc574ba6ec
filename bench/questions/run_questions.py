#!/usr/bin/env python3
"""Answer-quality benchmark: runs a question set through `zorv-docs --json` and tabulates the runs.

Each line of the question file is a JSON object:

    {"question": "...", "expect": ["regex", ...], "source": ["path/in/docs.md", ...]}

A run is *right* when every `expect` regex matches its answer (re.search, case-insensitive), and
*cited* when every `source` is among its `related_documents` (a question with no sources, one whose
answer is not in the docs, is cited by definition). Each question runs in a process of its own,
one after the other, and its row is printed as soon as it finishes; totals follow.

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
import re
import shutil
import statistics
import subprocess
import sys
import time
from dataclasses import asdict, dataclass, field
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
DEFAULT_QUESTIONS = Path(__file__).resolve().parent / "quill.jsonl"
DEFAULT_DOCS = REPO / "examples" / "docs"
DEFAULT_TIMEOUT_SECS = 600.0
QUESTION_WIDTH = 50
ERROR_WIDTH = 100
HEADER = f"{'#':>3}  {'question':<{QUESTION_WIDTH}}  right  cited  model  tools   tok in  tok out     secs"


@dataclass
class Question:
    number: int  # 1-based position in the file, as --only counts
    question: str
    expect: list[str]
    source: list[str]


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


@dataclass
class Endpoint:
    cli: str
    base_url: str | None
    model: str | None
    api_key: str | None


class UsageError(Exception):
    pass


def parse_question(line: str, number: int) -> Question:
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
    for pattern in expect:
        re.compile(pattern)
    return Question(number, question, expect, source)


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
        except (ValueError, re.error) as error:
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


def invoke(endpoint: Endpoint, docs: Path, question: str, timeout: float) -> tuple[dict | None, str | None]:
    """Runs zorv-docs once; returns its result object, or None and a one-line reason."""
    command = [endpoint.cli, "--json", "--docs", str(docs)]
    if endpoint.base_url:
        command += ["--base-url", endpoint.base_url]
    if endpoint.model:
        command += ["--model", endpoint.model]
    # "--" keeps a question that starts with a dash from being read as an option.
    command += ["--", question]
    env = dict(os.environ)
    if endpoint.api_key:
        # Through the environment rather than --api-key, so the key is not in the process list.
        env["ZORV_DOCS_API_KEY"] = endpoint.api_key
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=timeout, env=env,
                              stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return None, f"timed out after {timeout:g} s"
    except OSError as error:
        return None, f"cannot run {endpoint.cli}: {error.strerror}"
    if done.returncode != 0:
        last_line = (done.stderr.strip().splitlines() or ["(nothing on standard error)"])[-1]
        return None, f"exit status {done.returncode}: {last_line}"
    try:
        result = json.loads(done.stdout)
    except json.JSONDecodeError:
        return None, "output is not JSON: " + done.stdout.strip()
    if not isinstance(result, dict):
        return None, "output is not a JSON object"
    return result, None


def grade(question: Question, result: dict | None, error: str | None, seconds: float) -> Row:
    if result is None:
        return Row(question.number, question.question, right=False, cited=False, seconds=seconds, error=error)
    answer = str(result.get("answer", ""))
    related = [str(path) for path in result.get("related_documents", [])]
    meta = result.get("metadata", {})
    return Row(
        question.number,
        question.question,
        right=all(re.search(pattern, answer, re.IGNORECASE) for pattern in question.expect),
        cited=all(source in related for source in question.source),
        seconds=seconds,
        answer=answer,
        related_documents=related,
        model_calls=meta.get("model_calls"),
        tool_calls=meta.get("tool_calls"),
        tokens_in=meta.get("tokens_in"),
        tokens_out=meta.get("tokens_out"),
    )


def format_row(row: Row) -> str:
    def count(value: int | None) -> str:
        return "-" if value is None else str(value)

    line = (f"{row.number:>3}  {shorten(row.question, QUESTION_WIDTH):<{QUESTION_WIDTH}}  "
            f"{'yes' if row.right else 'no':<5}  {'yes' if row.cited else 'no':<5}  "
            f"{count(row.model_calls):>5}  {count(row.tool_calls):>5}  "
            f"{count(row.tokens_in):>7}  {count(row.tokens_out):>7}  {row.seconds:>7.1f}")
    if row.error:
        line += "\n     error: " + shorten(row.error, ERROR_WIDTH)
    return line


def totals(rows: list[Row]) -> dict:
    seconds = [row.seconds for row in rows]
    return {
        "questions": len(rows),
        "right": sum(row.right for row in rows),
        "right_and_cited": sum(row.right and row.cited for row in rows),
        "median_seconds": round(statistics.median(seconds), 3),
        "max_seconds": round(max(seconds), 3),
        "tokens_in": sum(row.tokens_in or 0 for row in rows),
        "tokens_out": sum(row.tokens_out or 0 for row in rows),
    }


def format_totals(summary: dict) -> str:
    return (f"right {summary['right']} of {summary['questions']}, "
            f"right and cited {summary['right_and_cited']} of {summary['questions']}; "
            f"seconds median {summary['median_seconds']:.1f}, max {summary['max_seconds']:.1f}; "
            f"tokens {summary['tokens_in']} in / {summary['tokens_out']} out")


def run_all(questions: list[Question], endpoint: Endpoint, docs: Path, timeout: float) -> list[Row]:
    print(HEADER, flush=True)
    rows = []
    for question in questions:
        # Wall-clock time of the whole process: what a user waits, and known even for a failed run.
        started = time.monotonic()
        result, error = invoke(endpoint, docs, question.question, timeout)
        row = grade(question, result, error and redact(error, endpoint.api_key), time.monotonic() - started)
        print(format_row(row), flush=True)
        rows.append(row)
    return rows


def parse_args(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description="Runs a question set through zorv-docs and tabulates "
                                                 "right answers, citations, calls, tokens and time.")
    parser.add_argument("--questions", type=Path, default=DEFAULT_QUESTIONS, metavar="FILE",
                        help="question set, JSON Lines (default: %(default)s)")
    parser.add_argument("--docs", type=Path, default=DEFAULT_DOCS, metavar="DIR",
                        help="documentation directory (default: %(default)s)")
    parser.add_argument("--base-url", metavar="URL", help="OpenAI-compatible endpoint (default: the local model)")
    parser.add_argument("--model", metavar="M", help="model name (default: zorv-docs's own, or the local model)")
    parser.add_argument("--api-key", metavar="KEY", help="key for --base-url (default: $ZORV_DOCS_API_KEY)")
    parser.add_argument("--cli", metavar="PATH", help="the zorv-docs program (default: zorv-docs on PATH, "
                                                      "or the local model's own)")
    parser.add_argument("--only", metavar="N[,N]", help="run only these questions (1-based)")
    parser.add_argument("--timeout", type=float, default=DEFAULT_TIMEOUT_SECS, metavar="S",
                        help="seconds allowed per question (default: %(default)g)")
    parser.add_argument("--json-out", type=Path, metavar="FILE", help="also write rows and totals here as JSON")
    args = parser.parse_args(argv)
    if args.timeout <= 0:
        parser.error("--timeout must be positive")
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
        yield Endpoint(cli_on_path(args.cli), args.base_url, args.model, args.api_key)
        return
    sys.path.insert(0, str(REPO / "scripts"))
    import local_model

    # Installing the local model also installs a zorv-docs built from this checkout: the default.
    if not local_model.installed() or not (args.cli or local_model.cli_path().exists()):
        raise UsageError("the local model is not installed: run `python3 scripts/local_model.py install`")
    cli = args.cli or str(local_model.cli_path())
    try:
        with local_model.serve() as base_url:
            yield Endpoint(cli, base_url, local_model.MODEL_NAME, local_model.LOCAL_API_KEY)
    except RuntimeError as error:  # serve(): the server exited or never became ready (names its log)
        raise UsageError(f"the local model did not start: {error}") from None


def main(argv: list[str]) -> int:
    args = parse_args(argv)
    try:
        questions = select(load_questions(args.questions), args.only)
        with endpoint_for(args) as endpoint:
            rows = run_all(questions, endpoint, args.docs.resolve(), args.timeout)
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
