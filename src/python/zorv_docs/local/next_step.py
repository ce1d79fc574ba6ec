"""The reading aid's rules: from the conversation so far, what happens next.

A step is one of three things:
- a tool call the aid makes itself, because the rule decides it (the documents a search found
  that fit the question best; the question's rarest words when a search found nothing; a link or
  an option named by the best passage, followed once). A small model copied such calls when they
  were handed to it; making them directly saves a model call each;
- the model asked to choose the words of the first search;
- the model asked to answer from the passages that fit the question best, across every document
  read, or the not-found sentence at once when no passage holds any of the question's words.
"""

from __future__ import annotations

from dataclasses import dataclass, field

from .calls import Call
from .candidates import documents_to_read
from .conversation import Conversation, Step
from .links import describes, linked_documents, named_options
from .passages import Passage, split_passages
from .ranking import rank
from .words import search_order

DOCUMENTS_READ_TOGETHER = 3
PASSAGES_SHOWN = 5
# Searches that found nothing before the run answers that the docs do not hold it.
MAX_FRUITLESS_SEARCHES = 4
# Steps before the run answers from what it has read, whatever is left to follow.
MAX_STEPS = 10
# The aid shows passages, not documents, so a long document is read whole (the tool's largest cut).
WHOLE_DOCUMENT_BYTES = 1_000_000
READ_TOOLS = frozenset({"docs_read", "docs_read_many", "docs_read_range", "docs_read_range_many"})


@dataclass(frozen=True)
class MakeCall:
    call: Call


@dataclass(frozen=True)
class AskForSearch:
    question: str


@dataclass(frozen=True)
class AskForAnswer:
    question: str
    passages: list[Passage] = field(default_factory=list)  # empty: nothing holds the question's words


Next = MakeCall | AskForSearch | AskForAnswer


def ranking_query(conversation: Conversation) -> str:
    """The words passages are ranked by: the question's and those searched for."""
    return " ".join([conversation.question, *conversation.searched_queries()])


def best_passages(conversation: Conversation, count: int = PASSAGES_SHOWN) -> list[Passage]:
    """The COUNT passages of every document read that best fit the question, best first."""
    passages = [p for document in conversation.documents() for p in split_passages(document.path, document.content)]
    ranked = rank(passages, [p.heading for p in passages], [p.text for p in passages], ranking_query(conversation))
    return [scored.item for scored in ranked[:count]]


def _read(paths: list[str]) -> MakeCall:
    return MakeCall(Call("docs_read_many", {"paths": paths, "max_bytes_per_document": WHOLE_DOCUMENT_BYTES}))


def _search(query: str) -> MakeCall:
    return MakeCall(Call("docs_search", {"query": query}))


def _after_fruitless_search(conversation: Conversation) -> Next:
    fruitless = sum(1 for step in conversation.steps if step.name == "docs_search" and not step.result.get("matches"))
    searched = {query.lower() for query in conversation.searched_queries()}
    words = search_order(conversation.question, searched)
    if fruitless >= MAX_FRUITLESS_SEARCHES or not words:
        return AskForAnswer(conversation.question, best_passages(conversation))
    return _search(words[0])


def _after_search(conversation: Conversation, step: Step) -> Next:
    if not step.result.get("matches"):
        return _after_fruitless_search(conversation)
    read = {document.path for document in conversation.documents()}
    paths = documents_to_read(step, conversation.question, read, DOCUMENTS_READ_TOGETHER)
    if not paths:
        return AskForAnswer(conversation.question, best_passages(conversation))
    return _read(paths)


def _pointer_to_follow(conversation: Conversation, passages: list[Passage]) -> Next | None:
    """After the first read: the documents the best passage links to, when not read yet; else an
    option it names that no passage read describes, searched for."""
    if not passages or len(conversation.reads()) != 1:
        return None
    best = passages[0]
    read = {document.path for document in conversation.documents()}
    unread = [path for path in linked_documents(best) if path not in read]
    if unread:
        return _read(unread[:DOCUMENTS_READ_TOGETHER])
    searched = {query.lower() for query in conversation.searched_queries()}
    every = [p for document in conversation.documents() for p in split_passages(document.path, document.content)]
    for name in named_options(best):
        if name.lower() not in searched and not any(describes(passage, name) for passage in every):
            return _search(name)
    return None


def next_step(conversation: Conversation) -> Next:
    if conversation.last_call or not conversation.tools_offered or len(conversation.steps) >= MAX_STEPS:
        return AskForAnswer(conversation.question, best_passages(conversation))
    if not conversation.steps:
        return AskForSearch(conversation.question)
    last = conversation.steps[-1]
    if last.name == "docs_search":
        return _after_search(conversation, last)
    if last.name in READ_TOOLS and conversation.documents():
        passages = best_passages(conversation)
        return _pointer_to_follow(conversation, passages) or AskForAnswer(conversation.question, passages)
    if not conversation.documents():
        return _after_fruitless_search(conversation)
    return AskForAnswer(conversation.question, best_passages(conversation))
