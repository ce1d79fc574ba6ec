"""What the small model is shown: plain chat messages, in any chat server's stock template.

A model this small follows a worked example far more than an instruction, so each of its two
jobs comes with one: choosing words to search (a question, then the words alone: on a loaded
two-core machine each token the model writes costs a second or more, and the call's JSON around
the words is a dozen of them), and answering from
passages (passages with a question, then a sentence with the passages' own values; a question
the passages do not answer, then the not-found sentence). It never sees the run's long system
prompt or tool schemas: they cost seconds of prompt on two cores and drew it to answer from
memory.
"""

from __future__ import annotations

from .passages import Passage

NOT_FOUND = "It is not possible to find an answer in the docs."
# A passage longer than this is cut when shown (a long code block, a wide table row).
MAX_SHOWN_CHARS = 800

SEARCH_SYSTEM = (
    "You search a product's documentation for the answer to a question. Reply with the words to search for "
    "and nothing else: one or two words the documentation itself would use, since the search finds the "
    "documents that contain them exactly.")

ANSWER_SYSTEM = (
    "You answer a question about a product from passages of its documentation. Use only what the passages say. "
    "Answer in one or two plain sentences and give the exact values the passages state (numbers, names, "
    f"commands, options). If no passage states the answer, reply exactly: {NOT_FOUND}")

_SEARCH_EXAMPLE = [
    {"role": "user", "content": "Question: How long are log files kept?"},
    {"role": "assistant", "content": "log files"},
]

_EXAMPLE_PASSAGES = (
    "[1] admin/logging.md, Logging:\n"
    "Old log files are deleted by the server; `log.keep_days` sets when.\n\n"
    "[2] reference/config.md, Logging:\n"
    "| Option | Type | Default | Meaning |\n"
    "| `log.keep_days` | integer | `14` | Days a log file is kept before it is deleted. |")


def _passages_then_question(passages: str, question: str) -> str:
    # The question comes last, next to the reply: shown it before five passages, the model
    # answered "not found" with the value in the third, or from the first passage alone.
    return f"{passages}\n\nQuestion: {question}"


_ANSWER_EXAMPLE = [
    {"role": "user", "content": _passages_then_question(_EXAMPLE_PASSAGES, "How long are log files kept?")},
    {"role": "assistant", "content": "Log files are kept for 14 days by default; `log.keep_days` changes it."},
    {"role": "user", "content": _passages_then_question(_EXAMPLE_PASSAGES, "Can log files be sent by email?")},
    {"role": "assistant", "content": NOT_FOUND},
]


def search_messages(question: str) -> list[dict]:
    return [{"role": "system", "content": SEARCH_SYSTEM}, *_SEARCH_EXAMPLE,
            {"role": "user", "content": f"Question: {question}"}]


def passage_text(passage: Passage) -> str:
    text = passage.text if len(passage.text) <= MAX_SHOWN_CHARS else passage.text[:MAX_SHOWN_CHARS] + " ..."
    place = f"{passage.path}, {passage.heading}" if passage.heading else passage.path
    return f"{place}:\n{text}"


def shown_passages(passages: list[Passage]) -> str:
    return "\n\n".join(f"[{number}] {passage_text(passage)}" for number, passage in enumerate(passages, 1))


def answer_messages(question: str, passages: list[Passage]) -> list[dict]:
    return [{"role": "system", "content": ANSWER_SYSTEM}, *_ANSWER_EXAMPLE,
            {"role": "user", "content": _passages_then_question(shown_passages(passages), question)}]
