"""Reciprocal-rank fusion: one ranking out of several that score on different scales.

BM25 scores and cosine similarities cannot be added; their ranks can. An item scores the sum of
1 / (K + rank) over the rankings that hold it (rank 0 the best), so an item near the top of one
ranking and absent from the other still ranks well, and one fairly high in both ranks best.
"""

from __future__ import annotations

from typing import Hashable, Sequence, TypeVar

Item = TypeVar("Item", bound=Hashable)

# The usual constant: large enough that the first few ranks of one ranking do not outweigh
# agreement between them.
K = 60


def fuse(rankings: Sequence[Sequence[Item]], k: int = K) -> list[tuple[Item, float]]:
    """The items of RANKINGS (each best first, without repeats) with their fused scores, best
    first; ties keep the order in which the items were first met."""
    scores: dict[Item, float] = {}
    for ranking in rankings:
        for rank, item in enumerate(ranking):
            scores[item] = scores.get(item, 0.0) + 1.0 / (k + rank)
    return sorted(scores.items(), key=lambda entry: -entry[1])
