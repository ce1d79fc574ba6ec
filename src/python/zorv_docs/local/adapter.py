"""One chat-completions request of a run in, one reply out: a tool call or the final answer.

The rules (next_step) say what comes next; the model is asked only for what needs it (the words
of the first search, the answer's sentence), and its reply is checked before it goes back.
"""

from __future__ import annotations

import json
from dataclasses import dataclass

from .answers import checked_answer, cited_documents, says_not_found, stated_numbers, states_asked_default
from .calls import Call, find_call
from .conversation import read_conversation
from .library import Library
from .next_step import SEARCH_MATCHES, AskForAnswer, AskForSearch, MakeCall, next_step
from .passages import Passage
from .upstream import Completion, Upstream
from .view import NOT_FOUND, answer_messages, search_messages
from .words import search_order


# The words of a search are a few tokens; the answer a sentence or two.
SEARCH_REPLY_TOKENS = 24
ANSWER_REPLY_TOKENS = 160
# Words to search are a few; a longer reply is prose, not a query.
MAX_QUERY_WORDS = 6


def searched_words(reply: str) -> str:
    """The words to search in the model's reply: the words alone on its first line, or the query of
    a search call it wrote instead; empty when it wrote neither."""
    call = find_call(reply)
    if call is not None:
        query = call.arguments.get("query") if call.name == "docs_search" else None
        return query.strip() if isinstance(query, str) else ""
    line = reply.strip().split("\n", 1)[0].strip()
    line = line.split(":", 1)[1] if line.lower().startswith(("search:", "query:")) else line
    line = line.strip().strip("`'\".").strip()
    return line if line and len(line.split()) <= MAX_QUERY_WORDS and "{" not in line else ""


@dataclass(frozen=True)
class Reply:
    call: Call | None = None
    text: str = ""
    prompt_tokens: int = 0
    completion_tokens: int = 0


def _final(answer: str, cited: list[str], completion: Completion | None = None) -> Reply:
    text = json.dumps({"answer": answer, "related_documents": cited}, ensure_ascii=False)
    if completion is None:
        return Reply(text=text)
    return Reply(text=text, prompt_tokens=completion.prompt_tokens, completion_tokens=completion.completion_tokens)


class Adapter:
    def __init__(self, upstream: Upstream, library: Library | None = None):
        """LIBRARY holds the trees served with an index; a run over any other tree is read by
        searching it."""
        self.upstream = upstream
        self.library = library

    def respond(self, request: dict) -> Reply:
        """Raises conversation.RequestError for a request it cannot read, upstream.UpstreamError
        when the model's server fails."""
        conversation = read_conversation(request)
        step = next_step(conversation, self.library)
        if isinstance(step, MakeCall):
            return Reply(call=step.call)
        if isinstance(step, AskForSearch):
            return self._first_search(step.question)
        return self.answer(step)

    def _first_search(self, question: str) -> Reply:
        completion = self.upstream.complete(search_messages(question), SEARCH_REPLY_TOKENS)
        query = searched_words(completion.text)
        if not query:
            words = search_order(question)
            if not words:
                return _final(NOT_FOUND, [], completion)
            query = words[0]
        return Reply(Call("docs_search", {"query": query, "max_matches": SEARCH_MATCHES}),
                     prompt_tokens=completion.prompt_tokens,
                     completion_tokens=completion.completion_tokens)

    def answer(self, step: AskForAnswer) -> Reply:
        """The checked answer to STEP's question from its passages, with the documents it cites."""
        if not step.passages:
            return _final(NOT_FOUND, [])
        passages = step.passages
        completion = self.upstream.complete(answer_messages(step.question, passages), ANSWER_REPLY_TOKENS)
        answer = checked_answer(completion.text, passages, step.question)
        declined = says_not_found(completion.text)
        stating = _stating_default(step.question, passages)
        if answer == NOT_FOUND and len(passages) > 1 and (not declined or stating is not None):
            # Shown five passages, the model may answer around the best one (a sentence that only
            # points at the documentation, a "yes" that repeats the question) or miss the one that
            # holds the value; asked again with one passage alone, it reads it: the first that
            # states a default when the question asks for an amount, else the best. Its own "not
            # found" stands unless such a passage was shown (an option's "defaults to 32" below
            # another option): asked again after any "not found", it made answers up from the best
            # passage.
            passages = [stating or passages[0]]
            again = self.upstream.complete(answer_messages(step.question, passages), ANSWER_REPLY_TOKENS)
            answer = checked_answer(again.text, passages, step.question)
            completion = _sum(completion, again)
        elif new_value(answer, step.question) and len(passages) > 1:
            # A value the model picked among several passages is asked for again with the passages
            # in the other order: another value then means it guessed.
            again = self.upstream.complete(answer_messages(step.question, passages[::-1]), ANSWER_REPLY_TOKENS)
            if contradicts(checked_answer(again.text, passages, step.question), answer, step.question):
                answer = NOT_FOUND
            completion = _sum(completion, again)
        return _final(answer, cited_documents(answer, passages), completion)


def _stating_default(question: str, passages: list[Passage]) -> Passage | None:
    """The first of PASSAGES that states a default value, when QUESTION asks for an amount."""
    return next((passage for passage in passages if states_asked_default(question, passage)), None)


def _sum(first: Completion, second: Completion) -> Completion:
    """FIRST's text with the tokens of both."""
    return Completion(first.text, first.prompt_tokens + second.prompt_tokens,
                      first.completion_tokens + second.completion_tokens)


def new_value(answer: str, question: str) -> set[str]:
    """The numbers ANSWER states that QUESTION does not."""
    return set() if answer == NOT_FOUND else stated_numbers(answer) - stated_numbers(question)


def contradicts(second: str, first: str, question: str) -> bool:
    """Whether SECOND states values and none of FIRST's (a second "not found" contradicts nothing:
    the model may see the answer only where it was shown first)."""
    values = new_value(second, question)
    return bool(values) and not values & new_value(first, question)
