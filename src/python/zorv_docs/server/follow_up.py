"""A follow-up question as the run is given it: the earlier turns of its conversation, then the
question, so that "and how do I change it?" is read as a question about what was asked before.

The run takes one question string, which its prompt shows after "Question: ". It is one line,
the earlier turns first and the follow-up last, each labelled: a reader of the prompt that takes
its first line as the question (the local model's reading aid does) then searches with the earlier
turns' words too, and with the local model this form was answered right where the question first
and its context after was not (docs/DESIGN.md). Each earlier turn is cut short: it only says
what "it" is, it is no source (the run reads the docs again).
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

# An earlier question or answer longer than this is given to the run cut, with an ellipsis: ten
# turns then fit in a small local model's context beside the passages it reads.
MAX_EARLIER_TEXT_CHARS = 500
# What a question may be, and what a client may send as the earlier turns of one.
MAX_QUESTION_CHARS = 4000
MAX_HISTORY_TURNS = 10
MAX_HISTORY_ANSWER_CHARS = 20_000

FOLLOW_UP_LABEL = "Follow-up question:"


@dataclass(frozen=True)
class Turn:
    """One earlier question and the answer it got."""

    question: str
    answer: str


def one_line(text: str, limit: int) -> str:
    """TEXT with its white space runs as single spaces, cut at LIMIT characters with an ellipsis."""
    text = " ".join(text.split())
    return text if len(text) <= limit else text[: limit - 1].rstrip() + "…"


def question_with_history(question: str, earlier: Sequence[Turn]) -> str:
    """The question the run is given: QUESTION alone when there is no earlier turn (or when it is
    blank, which the run refuses as it is)."""
    if not earlier or not question.strip():
        return question
    turns = " ".join(f"Earlier: {one_line(turn.question, MAX_EARLIER_TEXT_CHARS)} "
                     f"Answer: {one_line(turn.answer, MAX_EARLIER_TEXT_CHARS)}" for turn in earlier)
    return f"{turns} {FOLLOW_UP_LABEL} {one_line(question, MAX_QUESTION_CHARS)}"


def text_member(value: object, name: str, limit: int) -> str:
    """VALUE as a non-blank string of at most LIMIT characters once trimmed; ValueError naming NAME."""
    if not isinstance(value, str):
        raise ValueError(f'"{name}" must be a string')
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError(f"{name} is not valid Unicode text (it holds a lone surrogate)") from None
    trimmed = value.strip()
    if not trimmed:
        raise ValueError(f"{name} cannot be empty")
    if len(trimmed) > limit:
        raise ValueError(f"{name} is over {limit} characters ({len(trimmed)})")
    return value


def history_turns(value: Any) -> tuple[Turn, ...]:
    """The turns of a client's `history`, `[{"question": "...", "answer": "..."}, ...]` oldest
    first; ValueError saying what is wrong with it."""
    if not isinstance(value, list) or not all(isinstance(turn, dict) for turn in value):
        raise ValueError('"history" must be a list of {"question": "...", "answer": "..."}')
    if len(value) > MAX_HISTORY_TURNS:
        raise ValueError(f"history has {len(value)} turns; at most {MAX_HISTORY_TURNS} are taken")
    turns = []
    for number, turn in enumerate(value, 1):
        if set(turn) != {"question", "answer"}:
            raise ValueError(f'history turn {number} must have exactly "question" and "answer"')
        turns.append(Turn(text_member(turn["question"], f"history turn {number} question", MAX_QUESTION_CHARS),
                          text_member(turn["answer"], f"history turn {number} answer", MAX_HISTORY_ANSWER_CHARS)))
    return tuple(turns)
