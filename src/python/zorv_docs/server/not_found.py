"""Whether an answer is the run's not-found sentence."""

from __future__ import annotations

NOT_FOUND_ANSWER = "It is not possible to find an answer in the docs."


def is_not_found(answer: str) -> bool:
    """The sentence anywhere in the answer, in any case (a model may add a word around it)."""
    return NOT_FOUND_ANSWER.rstrip(".").casefold() in " ".join(answer.split()).casefold()
