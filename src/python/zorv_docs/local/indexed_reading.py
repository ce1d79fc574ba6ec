"""What a run over an indexed tree reads first: which tree it is, and the lines of the documents the
index chose.

The aid tells the trees it serves apart by a listing of the run's root (the run's first call, made
by the aid). It then reads the documents the index ranks best through the run's own
`docs_read_range_many`, so that what the answer cites was read in the run: a short document whole,
a long one in windows of whole passages around its best passages (a 400 kB manual page would take
the run's whole budget, and its answering option is one line of it).
"""

from __future__ import annotations

from typing import Callable

from .calls import Call
from .conversation import Step
from .tree_index import DocumentHit

# The root's listing: names only, as many as a listing holds.
ROOT_LISTING = Call("docs_list", {"max_entries": 2000})
WHOLE_DOCUMENT_BYTES = 100_000
WHOLE_DOCUMENT_LINES = 5000
WINDOWS_PER_DOCUMENT = 4
MAX_WINDOW_LINES = 200
# A window cut to fewer bytes than this shows too little to be worth reading.
MIN_WINDOW_BYTES = 2_000

Around = Callable[[str, int, int], "tuple[int, int]"]


def root_names(first: Step) -> set[str] | None:
    """The names directly under the run's root that its first call, the root's listing, shows; None
    when the first call was not that listing."""
    if first.name != "docs_list" or first.arguments.get("recursive") or first.arguments.get("path"):
        return None
    entries = first.result.get("entries")
    paths = [entry.get("path") for entry in entries if isinstance(entry, dict)] if isinstance(entries, list) else []
    return {path.split("/", 1)[0] for path in paths if isinstance(path, str)}


def windows(hit: DocumentHit, around: Around) -> list[tuple[int, int]]:
    """The line spans to read of a long document: its best passages, each with the passages around
    it (AROUND), those that meet merged, in document order, each at most a read's lines."""
    spans = sorted(around(hit.path, first, last) for first, last in hit.passages[:WINDOWS_PER_DOCUMENT])
    merged: list[tuple[int, int]] = []
    for first, last in spans:
        if merged and first <= merged[-1][1] + 1:
            merged[-1] = (merged[-1][0], max(merged[-1][1], last))
        else:
            merged.append((first, last))
    return [(first, min(last, first + MAX_WINDOW_LINES - 1)) for first, last in merged]


def window_range(path: str, first: int, last: int) -> dict:
    return {"path": path, "start_line": first, "end_line": last, "max_lines": MAX_WINDOW_LINES}


def ranges_to_read(hits: list[DocumentHit], around: Around) -> list[dict]:
    """The `docs_read_range_many` ranges of HITS: short documents whole, long ones in windows."""
    ranges: list[dict] = []
    for hit in hits:
        if hit.bytes <= WHOLE_DOCUMENT_BYTES:
            ranges.append({"path": hit.path, "start_line": 1, "max_lines": WHOLE_DOCUMENT_LINES})
        else:
            ranges.extend(window_range(hit.path, first, last) for first, last in windows(hit, around))
    return ranges
