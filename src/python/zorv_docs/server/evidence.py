"""The passages of an answer's documents that support it, with their line numbers.

The documents are cut by the package's one passage cutter (the reading aid's), and the passages
are ranked against the answer's own words; the best few, best first, are the evidence. Each piece
of evidence is the document's own lines from its first to its last, so a reader can find it by
its line numbers.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Sequence

from ..local.passages import split_passages
from ..local.ranking import rank
from .not_found import is_not_found

MAX_EVIDENCE = 3
# A passage scoring under this share of the best one's score only shares a common word with the
# answer (the product's name, say): it is not shown as support.
MIN_SHARE_OF_BEST = 0.5

# Reads a document by its path below the docs root: its text, or None when it cannot be read.
ReadDocument = Callable[[str], "str | None"]


def evidence_item(path: str, lines: Sequence[str], first_line: int, last_line: int) -> dict:
    return {"path": path, "start_line": first_line, "end_line": last_line,
            "text": "\n".join(lines[first_line - 1:last_line])}


def answer_evidence(result: dict, read: ReadDocument) -> list[dict]:
    """The evidence for a run's RESULT, from the documents it cites (the run keeps only those it
    read); none for the not-found sentence, which no passage supports."""
    if is_not_found(result["answer"]):
        return []
    return find_evidence(result["answer"], result["related_documents"], read)


def find_evidence(answer: str, documents: Iterable[str], read: ReadDocument, limit: int = MAX_EVIDENCE) -> list[dict]:
    """At most LIMIT passages of DOCUMENTS, best first, that hold words of ANSWER."""
    passages, lines_of = [], {}
    for path in dict.fromkeys(documents):
        text = read(path)
        if text is None:
            continue
        lines_of[path] = text.splitlines()
        passages.extend(split_passages(path, text))
    if not passages:
        return []
    scored = rank(passages, [f"{passage.path} {passage.heading}" for passage in passages],
                  [passage.text for passage in passages], answer)
    strong = [found for found in scored[:limit] if found.score >= MIN_SHARE_OF_BEST * scored[0].score]
    return [evidence_item(found.item.path, lines_of[found.item.path], found.item.first_line, found.item.last_line)
            for found in strong]
