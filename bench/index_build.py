#!/usr/bin/env python3
"""The reading aid's whole-tree index, measured: a first build, a refresh with nothing changed, and a
question's lookup, on one documentation tree.

Builds the index of DOCS from nothing in a scratch cache directory (the real one is left alone), then
prints the build's time, per MB and per file, the index file's size, the time of a refresh that finds
nothing changed (what a run pays when its tree is due for one), and the median and slowest time of
the lookup a run's first read makes (BM25 over the whole tree, grouped into documents, and the windows
of the long ones) for each question of a question set (bench/questions/*.jsonl).

    build/venv/bin/python bench/index_build.py --docs ~/.cache/zorv-docs/bench-trees/python \\
        --questions bench/questions/python.jsonl

Needs the package installed (build/venv, or any environment with zorv_docs); prints, exits 0.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import tempfile
import time
from pathlib import Path


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--docs", type=Path, required=True, help="the documentation tree to index")
    parser.add_argument("--questions", type=Path, required=True, help="a question set (JSON lines with `question`)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="index-bench-") as scratch:
        os.environ["ZORV_DOCS_CACHE"] = scratch
        from zorv_docs.local.indexed_reading import WHOLE_DOCUMENT_BYTES, windows
        from zorv_docs.local.next_step import DOCUMENTS_READ_TOGETHER
        from zorv_docs.local.tree_index import TreeIndex

        index = TreeIndex(str(args.docs))
        started = time.perf_counter()
        built = index.refresh()
        build_secs = time.perf_counter() - started
        megabytes = sum(f.stat().st_size for f in args.docs.rglob("*") if f.is_file()) / 1e6
        size = sum(Path(str(index.file) + suffix).stat().st_size for suffix in ("", "-wal")
                   if Path(str(index.file) + suffix).exists())
        started = time.perf_counter()
        again = index.refresh()
        refresh_secs = time.perf_counter() - started

        lookups = []
        for line in args.questions.read_text().splitlines():
            question = json.loads(line)["question"]
            started = time.perf_counter()
            for hit in index.documents_for(question, DOCUMENTS_READ_TOGETHER):
                if hit.bytes > WHOLE_DOCUMENT_BYTES:
                    windows(hit, index.around)
            lookups.append(time.perf_counter() - started)

    print(f"tree: {args.docs} ({built.files} documents, {megabytes:.1f} MB on disk, {built.passages} passages)")
    print(f"first build: {build_secs:.1f} s ({build_secs / max(megabytes, 1e-9):.2f} s per MB, "
          f"{1000 * build_secs / max(built.files, 1):.1f} ms per file); index file {size / 1e6:.1f} MB")
    print(f"refresh with nothing changed: {refresh_secs:.2f} s ({again.read} read)")
    print(f"a question's lookup: median {1000 * statistics.median(lookups):.1f} ms, "
          f"slowest {1000 * max(lookups):.1f} ms over {len(lookups)} questions")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
