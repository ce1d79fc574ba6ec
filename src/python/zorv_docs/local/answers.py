"""The model's answer checked against the passages it was shown, and the documents it cites.

A small model shown no passage with the fact writes a number of its own. An answer whose numbers
are in no passage shown (nor in the question) asserts what the documents do not say: it becomes
the not-found sentence; so does a duration whose number only passages about other things hold, one
about a name the question asks after ("Slack") that no passage shown mentions, one that only
repeats the question or whose words the passages lack, one that adds to the question only words
about the documentation itself (where to look, not what it says), and one that gives no amount
when asked for one. The documents cited are those whose shown passages hold the answer's words, at
most two (the best one, and a second only when it holds some of the answer that the first does
not), so a sentence taken from one page does not cite every page read.
"""

from __future__ import annotations

import json
import re

from .calls import find_call
from .candidates import writes_name
from .passages import Passage
from .view import NOT_FOUND
from .words import asks_for_amount, content_tokens, names, stem, stems, tokens

MAX_CITED = 2
_NUMBER = re.compile(r"\d+(?:[.,:]\d+)*")
_SAYS_NOT_FOUND = re.compile(
    r"not possible to find|cannot find an answer|not (?:in|found in) the (?:docs|documentation)", re.I)
# Words that speak of the documentation itself, not of the product: what it is made of and what
# a reader does with it. An answer that adds nothing to the question but these ("follow the steps
# in the documentation", "see the relevant section of the guide for details") only points at the
# docs, whatever its wording.
_ABOUT_THE_DOCS = frozenset(stem(word) for word in """
documentation docs doc documents document manual manuals guide guides page pages section sections chapter
chapters instructions instruction steps step reference references tutorial tutorials link links information
details detail example examples text passage passages answer question
see refer consult check read follow described describes describe outlined outlines outline explained explains
explain mentioned mentions mention provided provides provide covered covers cover listed lists list found find
available relevant appropriate specific corresponding more further below above given shown specified""".split())


def only_points_at_the_docs(answer: str, question: str) -> bool:
    """Whether what ANSWER says beyond QUESTION is only about the documentation: where to look, not
    what it says."""
    added = {word for word in new_words(answer, question) if not word.startswith("`")}
    return not (added - _ABOUT_THE_DOCS) and not code_names(answer) - code_names(question)


def says_not_found(reply: str) -> bool:
    """Whether the model's REPLY is that the answer is not found, in the sentence or other words."""
    return bool(_SAYS_NOT_FOUND.search(answer_text(reply)))


def stated_numbers(text: str) -> set[str]:
    """The numbers TEXT states, thousands separators dropped ("7,420" is 7420)."""
    return {number.replace(",", "") for number in _NUMBER.findall(text)}


def unsupported_numbers(answer: str, passages: list[Passage], question: str) -> set[str]:
    """The numbers ANSWER states that no passage shown and not the question holds."""
    shown = stated_numbers(question)
    for passage in passages:
        shown |= stated_numbers(passage.text)
    return {number for number in stated_numbers(answer) if number not in shown}


# A duration in an answer ("waits 1 second"), and what tells that a passage speaks of time: a unit
# word, a number with a unit letter ("90d", "5s"), or a word for a span of time.
_TIME_UNITS = r"ms|milliseconds?|secs?|seconds?|mins?|minutes?|hrs?|hours?|days?|weeks?|months?|years?"
_DURATION = re.compile(rf"(\d+(?:[.,]\d+)*)\s*(?:{_TIME_UNITS}|s|h)(?![^\W_])", re.I)
_TIME = re.compile(rf"\b(?:{_TIME_UNITS}|timeouts?|delays?|durations?|intervals?|ttl|ago|expir\w*|age)\b|"
                   r"\d+\s*[smhdwy]\b", re.I)


def unsupported_durations(answer: str, passages: list[Passage]) -> set[str]:
    """The durations ANSWER states whose number is held only by passages that say nothing of time:
    a model shown "file descriptor 1" wrote "waits 1 second". Only time is checked: a size's unit
    goes without saying in the docs ("**Default:** `16384`" for a buffer in bytes)."""
    timed = set().union(*(stated_numbers(passage.text) for passage in passages if _TIME.search(passage.text)))
    return {match.group(0) for match in _DURATION.finditer(answer) if match.group(1).replace(",", "") not in timed}


# The view numbers its passages; a model that cites them ("[2]", "passage 3") states no number.
_PASSAGE_MARK = re.compile(r"\s*\[\d+\]|\s*\((?:see |from )?passages? \d+\)", re.I)


def answer_text(reply: str) -> str:
    """The answer in a model's reply: its text, or the "answer" of a JSON object it wrote; empty
    when the reply is only a tool call. Marks of the shown passages' numbers are left out."""
    return _PASSAGE_MARK.sub("", _reply_text(reply)).strip()


def _reply_text(reply: str) -> str:
    text = reply.strip()
    if text.startswith("```"):
        text = text.strip("`").removeprefix("json").strip()
    if text.startswith("{"):
        call = find_call(text)
        if call is not None:
            return ""
        match = re.search(r'"answer"\s*:\s*("(?:[^"\\]|\\.)*")', text)
        if match:
            return str(json.loads(match.group(1))).strip()
    return text


_PROPER_NAME = re.compile(r"(?<=\s)[A-Z][a-z]+[A-Za-z]*")


def unsupported_names(answer: str, passages: list[Passage], question: str) -> set[str]:
    """Names the question asks about (capitalised inside the sentence: "Slack", "Kubernetes") that
    no passage shown holds and the answer repeats: the answer is about what the docs do not cover."""
    shown = " ".join(passage.text for passage in passages).lower()
    return {name for name in _PROPER_NAME.findall(question)
            if name.lower() not in shown and name.lower() in answer.lower()}


_CODE_SPAN = re.compile(r"`([^`\s]+)`")


def code_names(text: str) -> set[str]:
    """What TEXT writes as code, in lower case and still in backquotes ("`indent`"), so that a
    question's prose word ("indented") does not make the code name old."""
    return {"`" + span.strip("./()").lower() + "`" for span in _CODE_SPAN.findall(text) if span.strip("./()")}


def new_words(answer: str, question: str) -> set[str]:
    """What ANSWER says beyond QUESTION: its words (stemmed), numbers, names and code names the
    question lacks."""
    def said(text: str) -> set[str]:
        # Numbers whole ("7,420" is one), not as the index's tokens ("7", "420"), and names too: an
        # answer naming `NODE_OPTIONS` adds a name to a question asking about node's options, and
        # one naming the parameter `indent` adds it to a question asking for indented lines.
        return ({word for word in stems(text) if not word.isdigit()} | stated_numbers(text) | names(text)
                | code_names(text))

    # A name the question writes bare is not new when the answer quotes it as code.
    quoted_again = {"`" + name + "`" for name in names(question)}
    return said(answer) - said(question) - quoted_again


# An answer is taken from the passages: they hold at least this share of what it adds to the
# question.
MIN_SUPPORT = 0.5


def unsupported(answer: str, passages: list[Passage], question: str) -> bool:
    """Whether ANSWER adds nothing to the question ("Yes, you can upgrade straight to 2.4.1"), or
    adds words the shown passages mostly lack ("follow the steps outlined in the documentation"):
    a small model's sentence from nowhere. An answer may join two passages (a default from a table
    row, the command from a paragraph), so they count together."""
    added = new_words(answer, question)
    if not added:
        return True
    held = set().union(*(stems(p.text) | stems(p.heading) | stated_numbers(p.text) | names(p.text) | names(p.heading)
                         | set(tokens(p.text)) for p in passages))
    return len({word for word in added if word.strip("`") in held}) < MIN_SUPPORT * len(added)


_NUMBER_WORD = re.compile(r"\b(one|two|three|four|five|six|seven|eight|nine|ten|twelve|hundred|thousand|zero|"
                          r"unlimited|no limit|never|forever|infinite)\b", re.I)


def lacks_amount(answer: str, question: str) -> bool:
    """A question asking for an amount ("how many", "how long", "what port") answered without one."""
    return asks_for_amount(question) and not re.search(r"\d", answer) and not _NUMBER_WORD.search(answer)


_DEFAULT_VALUE = re.compile(r"\bdefault(?:s|ed)?\b[^.\n]{0,40}?\d|\d[^.\n]{0,40}?\bby default\b", re.I)
# A signature that opens a line (bare, after a reST directive or a Markdown heading) with a keyword
# argument's default number: "connect(host, retries=3)". A call in an example (">>> f(n=2)",
# "@cache(size=8)") sets a value, it states no default.
_SIGNATURE_DEFAULT = re.compile(r"^[ \t]*(?:\.\. [\w:]+:: *|#+ *`?)?[\w.]+\([^()\n]*\b\w+ *= *\d", re.M)


def states_asked_default(question: str, passage: Passage) -> bool:
    """Whether QUESTION asks for an amount and PASSAGE states a default value ("default is 2 weeks
    ago", "defaults to 32", "90 days by default", a signature's "retries=3")."""
    return asks_for_amount(question) and (_DEFAULT_VALUE.search(passage.text) is not None
                                          or _SIGNATURE_DEFAULT.search(passage.text) is not None)


def checked_answer(reply: str, passages: list[Passage], question: str) -> str:
    """The answer to give: the model's, or the not-found sentence when it is empty, says it is not
    found in other words or only points at the docs, states a number no passage shown holds
    (or a duration only passages about other things hold), answers about a name the question asks
    about that no passage shown holds, adds nothing a shown passage holds, or asks for an amount
    and states none."""
    text = answer_text(reply)
    if (not text or _SAYS_NOT_FOUND.search(text) or only_points_at_the_docs(text, question)
            or unsupported_numbers(text, passages, question) or unsupported_durations(text, passages)
            or unsupported_names(text, passages, question) or unsupported(text, passages, question)
            or lacks_amount(text, question)):
        return NOT_FOUND
    return text


def _evidence(text: str) -> set[str]:
    return set(content_tokens(text)) | stated_numbers(text)


def cited_documents(answer: str, passages: list[Passage]) -> list[str]:
    """The documents whose shown passages hold the answer's words: the best (a shown page whose
    name the answer writes first), and a second one when it holds words of the answer the first
    does not; the first passage's document when none does."""
    if answer == NOT_FOUND or not passages:
        return []
    wanted = _evidence(answer)
    held: dict[str, set[str]] = {}
    for passage in passages:
        held.setdefault(passage.path, set()).update(wanted & _evidence(passage.text))

    def weight(words: set[str]) -> int:
        return sum(3 if word[:1].isdigit() else 1 for word in words)

    # The page of a command the answer names ("use `git push` with `-d`") is what it is taken from,
    # though another page shown holds more of its other words ("branch", "remote").
    named = {path for path in held if writes_name(answer, path)}
    ranked = sorted(held, key=lambda path: (path not in named, -weight(held[path])))  # stable
    if not ranked or (weight(held[ranked[0]]) == 0 and ranked[0] not in named):
        return [passages[0].path]
    cited = [ranked[0]]
    for path in ranked[1:MAX_CITED + 1]:
        adds = held[path] - held[cited[0]]
        if len(cited) < MAX_CITED and weight(adds) >= 3:
            cited.append(path)
    return cited
