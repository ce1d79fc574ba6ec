"""The words of a question that pick out its answer, and the order to search them in."""

from __future__ import annotations

import re

# Words that say what kind of question it is, not what it is about; a passage holding them is no
# nearer the answer. The last line is what is left of "don't", "isn't", "won't" once the
# apostrophe splits them: "don" was searched for "if I don't set it".
STOP_WORDS = frozenset("""
a about above after again against all also am an and any are as at be because been before being
below between both but by can cannot could did do does doing done down during each either else
ever few for from further get gets getting got had has have having he her here hers him his how
i if in into is it its itself just let lets like may me might more most much must my need needs
no nor not now of off on once one only or other our ours out over own per please same shall she
should so some still such than that the their theirs them then there these they this those
through to too under until up us use used using very want wants was way we were what whatever
when where whether which while who whom whose why will with without would yes yet you your
yours happen happens tell know work works make makes many long anything something everything
nothing otherwise unless thing things really actually able give gives given without anyone someone
don doesn didn isn aren wasn weren won wouldn shouldn couldn haven hasn hadn
""".split())

# A token as the full-text index cuts text: letters and digits; anything else separates.
_TOKEN = re.compile(r"[^\W_]+")
# A word as the question writes it, names kept whole: "--max-connections", "server.keepAliveTimeout".
_WRITTEN = re.compile(r"(?<![\w\-])-{0,2}\w[\w.\-/]*\w|\w")


def tokens(text: str) -> list[str]:
    """Lower-cased tokens, as the full-text index sees them."""
    return [token.lower() for token in _TOKEN.findall(text)]


def content_tokens(text: str) -> list[str]:
    """The tokens of TEXT that are not stop words, each once, in order."""
    seen: list[str] = []
    for token in tokens(text):
        if token not in STOP_WORDS and token not in seen and (len(token) > 1 or token.isdigit()):
            seen.append(token)
    return seen


_SUFFIXES = ("ing", "ed", "es", "s")


def stem(token: str) -> str:
    """A token without its commonest English ending, so that "kept"'s neighbours "keeps" and "keep",
    "showing" and "shows" compare equal; a rough cut, for telling an answer's new words from the
    question's, not for ranking (the full-text index stems for that)."""
    for suffix in _SUFFIXES:
        if token.endswith(suffix) and len(token) - len(suffix) >= 3 and not token.isdigit():
            return token[:-len(suffix)]
    return token


def stems(text: str) -> set[str]:
    return {stem(token) for token in content_tokens(text)}


# Questions whose answer is an amount or a value: "how many clients", "what port", "which exit code".
_AMOUNT_QUESTION = re.compile(r"\bhow (many|much|long|old|big|large|often|far|soon|small)\b|"
                              r"\bwhat (size|port|number|limit|value|percentage|timeout)\b|\b(maximum|minimum)\b|"
                              r"\b(which|what) (exit )?(code|status)\b", re.I)


def asks_for_amount(question: str) -> bool:
    return _AMOUNT_QUESTION.search(question) is not None


def is_name(word: str) -> bool:
    """A word the docs would write as it is: it holds a digit, a dot, a dash, an underscore or an
    inner capital ("QL-E024", "maxBuffer", "log.keep_days")."""
    inner = word.strip(".-/")
    return any(ch.isdigit() for ch in inner) or any(mark in inner for mark in "._-/") or (
        inner[1:] != inner[1:].lower())


def names(text: str) -> set[str]:
    """The names TEXT writes (lower case), whole: "NODE_OPTIONS" is not the words "node" and
    "options"."""
    return {word.strip("./").lower() for word in _WRITTEN.findall(text) if len(word) > 2 and is_name(word)}


_DOTTED = re.compile(r"(?<![\w.])\.([^\W_]\w+)")


def search_order(question: str, already: set[str] | frozenset[str] = frozenset()) -> list[str]:
    """The question's words to search one by one when a search found nothing: names first, then
    the longer words (a longer word is rarer in the docs), stop words never; those in ALREADY
    (searched before, lower case) left out."""
    written: list[str] = []
    for word in _WRITTEN.findall(question):
        word = word.strip("./")
        if len(word) < 3 or word.lower() in STOP_WORDS or word.lower() in already:
            continue
        if word.lower() not in (w.lower() for w in written):
            written.append(word)
    # A word written after a dot is a file's extension (".pyc", ".gitignore"): a name too.
    dotted = {match.group(1).lower() for match in _DOTTED.finditer(question)}
    return sorted(written, key=lambda word: (not (is_name(word) or word.lower() in dotted), -len(word)))
