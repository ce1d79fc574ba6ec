"""The parts of a mutation session (scripts/mutation.sh) that cosmic-ray leaves to its user, run
with the mutation environment's python:

    mutation_session.py narrow SESSION [SAMPLE]   leave out the changes no test could notice, then
                                                  all but SAMPLE of the rest, drawn at random
    mutation_session.py summary SESSION MODULE    the changes tested and the share killed
    mutation_session.py retest SESSION            forget the surviving changes' results, so that the
                                                  next run tests them again (after new tests)

A change inside a type annotation is left out: the modules import annotations lazily (`from
__future__ import annotations`), so `dict | None` made `dict ^ None` is never evaluated and no test
can tell. Left-out changes are recorded as skipped, so that `cosmic-ray exec` passes them by.
"""

from __future__ import annotations

import ast
import random
import sys
from functools import cache
from pathlib import Path

from cosmic_ray.work_db import WorkDB, WorkResultStorage, use_db
from cosmic_ray.work_item import TestOutcome, WorkerOutcome, WorkResult

SEED = 41


@cache
def annotation_spans(path: Path) -> list[tuple[tuple[int, int], tuple[int, int]]]:
    """(start, end) as (line, column) of every annotation in the module at `path`."""
    spans = []
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        annotations = []
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)) and node.returns is not None:
            annotations.append(node.returns)
        elif isinstance(node, ast.arg) and node.annotation is not None:
            annotations.append(node.annotation)
        elif isinstance(node, ast.AnnAssign):
            annotations.append(node.annotation)
        spans += [((a.lineno, a.col_offset), (a.end_lineno, a.end_col_offset)) for a in annotations]
    return spans


def in_an_annotation(mutation) -> bool:
    return any(start <= tuple(mutation.start_pos) < end for start, end in annotation_spans(mutation.module_path))


def skip(db, item, why: str) -> None:
    db.set_result(item.job_id, WorkResult(worker_outcome=WorkerOutcome.SKIPPED, output=why))


def narrow(session: str, sample: int | None) -> None:
    with use_db(session, WorkDB.Mode.open) as db:
        items = sorted(db.pending_work_items, key=lambda item: item.job_id)
        kept = []
        for item in items:
            if any(in_an_annotation(mutation) for mutation in item.mutations):
                skip(db, item, "inside a type annotation, which is never evaluated")
            else:
                kept.append(item)
        random.Random(SEED).shuffle(kept)
        for item in kept[sample:] if sample is not None else []:
            skip(db, item, "not in the sample")


def retest(session: str) -> int:
    # cosmic-ray has no call that forgets one result: its own storage session does it.
    with use_db(session, WorkDB.Mode.open) as db, db._session_maker.begin() as storage:
        survivors = storage.query(WorkResultStorage).filter(WorkResultStorage.test_outcome == TestOutcome.SURVIVED)
        return survivors.delete()


def summary(session: str, module: str) -> str:
    with use_db(session, WorkDB.Mode.open) as db:
        total = db.num_work_items
        results = [result for _, result in db.results if result.worker_outcome != WorkerOutcome.SKIPPED]
    # A change the tests could not run with at all (incompetent) tells nothing: counted apart.
    tested = [result for result in results if result.test_outcome in (TestOutcome.KILLED, TestOutcome.SURVIVED)]
    killed = sum(result.test_outcome == TestOutcome.KILLED for result in tested)
    share = f"{100 * killed / len(tested):.1f} %" if tested else "-"
    return (f"{module}: {len(tested)} of {total} changes tested, {killed} killed ({share}), "
            f"{len(tested) - killed} surviving, {len(results) - len(tested)} that the tests could not run with")


def main(argv: list[str]) -> int:
    if len(argv) >= 2 and argv[0] == "narrow":
        narrow(argv[1], int(argv[2]) if len(argv) > 2 and argv[2] else None)
        return 0
    if len(argv) == 2 and argv[0] == "retest":
        print(f"{retest(argv[1])} surviving changes to test again")
        return 0
    if len(argv) == 3 and argv[0] == "summary":
        print(summary(argv[1], argv[2]))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
