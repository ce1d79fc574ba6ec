"""The report on the log: the questions the docs did not answer and the answers readers marked
unhelpful, the most frequent first. The same question asked in other case or spacing counts as one.

    zorv-docs-server report --log-db PATH [--json]

A server that keeps a log and needs a token also serves it as GET /v1/report (never without a
token: the questions are their askers' data).
"""

from __future__ import annotations

import argparse
import json
import pathlib
import sqlite3
import sys
from collections.abc import Sequence

# The same question however it is cased or spaced. Each is shown as it was last asked: SQLite takes
# a bare column of a query with one max() from the row that max() picked.
QUESTION_KEY = "lower(trim(replace(replace(question, char(10), ' '), char(9), ' ')))"

NOT_ANSWERED = f"""
SELECT trim(question), count(*), max(asked_at) FROM answers WHERE not_found = 1
GROUP BY {QUESTION_KEY} ORDER BY count(*) DESC, max(asked_at) DESC
"""

UNHELPFUL = f"""
SELECT trim(a.question), count(*), max(f.given_at), json_group_array(f.comment) FILTER (WHERE f.comment IS NOT NULL)
FROM feedback f JOIN answers a USING (answer_id) WHERE f.helpful = 0
GROUP BY {QUESTION_KEY.replace('question', 'a.question')} ORDER BY count(*) DESC, max(f.given_at) DESC
"""


def read_report(db_path: str) -> dict:
    """The report of the log at DB_PATH, opened read-only. Raises RuntimeError when it cannot be read."""
    uri = pathlib.Path(db_path).absolute().as_uri() + "?mode=ro"
    try:
        db = sqlite3.connect(uri, uri=True)
        try:
            not_answered = db.execute(NOT_ANSWERED).fetchall()
            unhelpful = db.execute(UNHELPFUL).fetchall()
        finally:
            db.close()
    except sqlite3.Error as error:
        raise RuntimeError(f"cannot read the log {db_path!r}: {error}") from None
    return {
        "not_answered": [{"question": question, "times": times} for question, times, _last in not_answered],
        "unhelpful": [{"question": question, "times": times, "comments": json.loads(comments or "[]")}
                      for question, times, _last, comments in unhelpful],
    }


def report_text(report: dict) -> str:
    lines = [f"Questions the docs did not answer ({len(report['not_answered'])}):"]
    lines += [f"  {entry['times']:>4}×  {entry['question']}" for entry in report["not_answered"]] or ["  none"]
    lines += ["", f"Answers marked unhelpful ({len(report['unhelpful'])}):"]
    for entry in report["unhelpful"]:
        lines.append(f"  {entry['times']:>4}×  {entry['question']}")
        lines += [f"         “{comment}”" for comment in entry["comments"]]
    if not report["unhelpful"]:
        lines.append("  none")
    return "\n".join(lines)


def main(argv: Sequence[str]) -> int:
    parser = argparse.ArgumentParser(
        prog="zorv-docs-server report",
        description="Lists the questions the docs did not answer and the answers readers marked unhelpful, "
                    "most frequent first, from the log a server kept with --log-db.")
    parser.add_argument("--log-db", metavar="PATH", required=True, help="the server's log file")
    parser.add_argument("--json", action="store_true", help="print the report as JSON")
    args = parser.parse_args(argv)
    if not pathlib.Path(args.log_db).is_file():
        print(f"zorv-docs-server report: no log at {args.log_db!r}", file=sys.stderr)
        return 2
    try:
        report = read_report(args.log_db)
    except RuntimeError as error:
        print(f"zorv-docs-server report: {error}", file=sys.stderr)
        return 1
    print(json.dumps(report, ensure_ascii=False, indent=2) if args.json else report_text(report))
    return 0
