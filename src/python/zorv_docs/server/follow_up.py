"""A follow-up question as the run is given it: the question, then the earlier turns of its
conversation, so that "and how do I change it?" is read as a question about what was asked before.

The run takes one question string, which its prompt shows after "Question: ". The question comes
first, so that it stays the thing to answer; the earlier turns follow as context, each answer cut
short (they only say what "it" is, they are not sources: the run reads the docs again).
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any
from dataclasses import dataclass

# An earlier answer longer than this is given to the run cut, with an ellipsis.
MAX_CONTEXT_ANSWER_CHARS = 1500
# What a question may be, and what a client may send as the earlier turns of one.
MAX_QUESTION_CHARS = 4000
MAX_HISTORY_TURNS = 10
MAX_HISTORY_ANSWER_CHARS = 20_000

CONTEXT_LEAD = ("This question follows earlier ones in the same conversation: words such as \"it\", \"that\" or "
                "\"there\" refer to them. Answer only this question, from the docs, read again for it.\n"
                "Earlier in the conversation:")


@dataclass(frozen=True)
class Turn:
    """One earlier question and the answer it got."""

    question: str
    answer: str


def shortened(text: str, limit: int) -> str:
    text = text.strip()
    return text if len(text) <= limit else text[: limit - 1].rstrip() + "…"


def question_with_history(question: str, earlier: Sequence[Turn]) -> str:
    """The question the run is given: QUESTION alone when there is no earlier turn (or when it is
    blank, which the run refuses as it is)."""
    if not earlier or not question.strip():
        return question
    lines = [question.strip(), "", CONTEXT_LEAD]
    for number, turn in enumerate(earlier, 1):
        lines.append(f"{number}. Question: {turn.question.strip()}")
        lines.append(f"   Answer: {shortened(turn.answer, MAX_CONTEXT_ANSWER_CHARS)}")
    return "\n".join(lines)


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
