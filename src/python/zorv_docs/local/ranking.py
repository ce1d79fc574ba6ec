"""BM25 with stemming over passages, through SQLite's FTS5 (the standard library's sqlite3).

Each passage is indexed in two columns: where it is (its document's path and its section's
heading) and what it says (its text). The query is every content word of the question and of the
searches made, any of them matching; a passage's score is FTS5's BM25, the place column counting
for less than the text, so a section named like the question does not outrank the sentence that
answers it.
"""

from __future__ import annotations

import contextlib
import sqlite3
from dataclasses import dataclass
from typing import Iterable, Sequence, TypeVar

from .words import content_tokens

T = TypeVar("T")

PLACE_WEIGHT = 0.5
TEXT_WEIGHT = 1.0


@dataclass(frozen=True)
class Scored:
    item: object
    score: float  # higher is better
    matched: frozenset[str]  # the query tokens the item holds (stemmed matching)


def match_expression(terms: Iterable[str]) -> str:
    """An FTS5 query matching any of TERMS, each quoted as a phrase."""
    return " OR ".join('"' + term.replace('"', '""') + '"' for term in terms)


def rank(items: Sequence[T], places: Sequence[str], texts: Sequence[str], query: str,
         place_weight: float = PLACE_WEIGHT) -> list[Scored]:
    """ITEMS with a score, best first, for those that hold any content word of QUERY; PLACES and
    TEXTS are what each item is indexed under, the place counting PLACE_WEIGHT to the text's 1."""
    terms = content_tokens(query)
    if not terms or not items:
        return []
    with contextlib.closing(sqlite3.connect(":memory:")) as db:
        db.execute("CREATE VIRTUAL TABLE passages USING fts5(place, body, tokenize='porter unicode61')")
        db.executemany("INSERT INTO passages(rowid, place, body) VALUES (?, ?, ?)",
                       [(index, place, text) for index, (place, text) in enumerate(zip(places, texts))])
        scores = dict(db.execute(
            f"SELECT rowid, bm25(passages, {float(place_weight)}, {TEXT_WEIGHT}) FROM passages WHERE passages MATCH ?",
            (match_expression(terms),)).fetchall())
        matched: dict[int, set[str]] = {rowid: set() for rowid in scores}
        for term in terms:
            for (rowid,) in db.execute("SELECT rowid FROM passages WHERE passages MATCH ?", (match_expression([term]),)):
                matched[rowid].add(term)
    # FTS5's bm25() is lower for a better match; ties keep document order.
    order = sorted(scores, key=lambda rowid: (scores[rowid], rowid))
    return [Scored(items[rowid], -scores[rowid], frozenset(matched[rowid])) for rowid in order]
