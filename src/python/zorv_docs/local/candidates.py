"""The searches' matches as documents to read, the ones that fit the question best first.

A document is ranked by its path and the lines that matched (and, when an index line describes
it, that description) against the question's words: first by how many of them it holds, then by
BM25. A search's own words are in every match, so they cannot tell the documents apart; the
question's can, and a document found by several of them is the one to read.
"""

from __future__ import annotations

import posixpath
import re

from .conversation import Step
from .links import RENDERED
from .ranking import rank
from .words import content_tokens, names, tokens

# A document's path names its subject ("git-daemon.txt", "child_process.md"): it counts for more
# than the lines that matched.
PATH_WEIGHT = 2.0

# An index line such as "- guides/sync.md: syncing devices; conflicts".
_INDEX_ENTRY = re.compile(r"^[-*\s]*`?([\w./\-]+\.\w+)`?\s*[:\-]\s+(.*)$")


def _matches(step: Step) -> list[dict]:
    matches = step.result.get("matches")
    return [m for m in matches if isinstance(m, dict) and isinstance(m.get("path"), str)] if isinstance(
        matches, list) else []


def found_documents(step: Step) -> dict[str, str]:
    """The documents a search found, each with the text it is ranked by, in the order found."""
    found: dict[str, str] = {}
    for match in _matches(step):
        snippet = str(match.get("snippet", ""))
        if match.get("is_index"):
            if entry := _INDEX_ENTRY.match(snippet.strip()):
                found[entry.group(1)] = found.get(entry.group(1), "") + " " + entry.group(2)
            continue
        found[match["path"]] = found.get(match["path"], "") + " " + snippet
    return found


# The extensions of documentation files, also inside a compound one ("functools.rst.txt": Sphinx's
# sources beside its rendered pages): they say what format a file is in, not what it is about.
_DOCUMENT_EXTENSIONS = frozenset({"txt", "text", "md", "markdown", "rst", "adoc", "asciidoc", "html", "htm"})


def name_words(path: str) -> list[str]:
    """The words of a document's file name, its extensions left out ("http.server.rst.txt" is
    "http server")."""
    words = tokens(posixpath.basename(path))
    while len(words) > 1 and words[-1] in _DOCUMENT_EXTENSIONS:
        words.pop()
    return words


def _name_tokens(path: str) -> set[str]:
    """The words of a document's file name that can name a subject (stop words left out)."""
    return set(content_tokens(" ".join(name_words(path))))


# A word in the names of more than this share of a tree's files names no subject ("git" in git's
# manual pages, git-add.txt to git-write-tree.txt), counted in trees of at least MIN_FILES files.
COMMON_NAME_SHARE = 0.25
MIN_FILES = 8


def named_documents(paths: list[str], question: str) -> list[str]:
    """The documents among PATHS whose file name holds a word of QUESTION ("git-commit.txt",
    "child_process.md"): a common word's search stops at its first matches in the tree's order, long
    before the page named after it. A rendered page with its source beside it is left out, and so
    is a word most of the files' names hold."""
    split = [posixpath.splitext(path) for path in paths]
    # A rendered page beside its source: the source is read instead (smaller, and what the passages
    # are cut from).
    with_source = {stem for stem, extension in split if extension not in RENDERED}
    sources = [stem + extension for stem, extension in split
               if not (extension in RENDERED and stem in with_source)]
    names = {path: _name_tokens(path) for path in sources}
    asked = set(content_tokens(question)) - {"md", "txt", "html"}
    if len(names) >= MIN_FILES:
        asked = {word for word in asked
                 if sum(word in name for name in names.values()) <= COMMON_NAME_SHARE * len(names)}
    return [path for path in sources if asked & names[path]]


def named_whole(paths: list[str], question: str) -> list[str]:
    """The documents among PATHS whose name QUESTION writes whole, every word of it ("git gc" for
    "git-gc.txt", "child_process.exec" for "child_process.md"), the longest names first: the page
    of the command or module the question asks about, where a page that shares one word of its
    name ("git-pack-objects.txt" for "objects") is only a neighbour."""
    asked = set(content_tokens(question))
    whole = [(path, _name_tokens(path)) for path in paths]
    whole = [(path, name) for path, name in whole if name and name <= asked]
    return [path for path, name in sorted(whole, key=lambda entry: -len(entry[1]))]


def writes_name(text: str, path: str) -> bool:
    """Whether TEXT writes the name of the document at PATH, its words together and in order
    ("the `git push` command" for "git-push.txt"; "a branch" is not "git-branch.txt"). A name of
    one word ("sync.md", "errors.md") is an ordinary word of any text, so it needs two."""
    name = name_words(path)
    written = tokens(text)
    return len(name) >= 2 and any(written[start:start + len(name)] == name for start in range(len(written)))


def _defines(snippet: str, name: str) -> bool:
    """Whether a matched line is where NAME is defined: it starts with the name, after a
    reStructuredText directive (".. class:: ThreadPoolExecutor(max_workers=None)"), a heading's
    marks, a list bullet or quotes ("### `server.timeout`", "--max-connections=<n>::")."""
    start = re.match(r"\s*(?:\.\.\s+[\w:-]+::\s+|#+\s+|[-*+]\s+)?[`'\"*]*", snippet)
    rest = snippet[start.end():].lower() if start else ""
    return rest.startswith(name) and not rest[len(name):len(name) + 1].isalnum()


def defining_documents(steps: list[Step], question: str) -> set[str]:
    """The documents whose matched lines define a name QUESTION writes ("ThreadPoolExecutor",
    "lru_cache"): the page that describes it, where others only use it."""
    wanted = names(question)
    return {match["path"] for step in steps for match in _matches(step)
            if any(_defines(str(match.get("snippet", "")), name) for name in wanted)}


def documents_to_read(steps: list[Step], question: str, read: set[str], count: int,
                      listed: list[str] = ()) -> list[str]:
    """Up to COUNT documents the searches STEPS found, or whose name in LISTED holds a word of
    QUESTION, that no read showed yet, best for QUESTION first; those that hold none of the
    question's words follow in the order found."""
    found: dict[str, str] = {}
    for step in steps:
        for path, text in found_documents(step).items():
            if path not in read:
                found[path] = found.get(path, "") + " " + text
    named = [path for path in named_documents(list(listed), question) if path not in read]
    for path in named:
        found.setdefault(path, "")
    paths = list(found)
    places = [re.sub(r"[/_.\-]", " ", path) for path in paths]
    scored = rank(paths, places, [found[p] for p in paths], question, PATH_WEIGHT)
    asked = set(content_tokens(question))

    defining = defining_documents(steps, question)

    def held(entry) -> int:
        # A word of the question in the document's name counts twice: the page is about it; so
        # does a name the question writes defined in the document.
        return (len(entry.matched) + len(asked & set(content_tokens(places[paths.index(entry.item)])))
                + (entry.item in defining))

    # A document that holds more of the question's words comes first; BM25 orders the rest.
    ranked = [s.item for s in sorted(scored, key=lambda s: -held(s))]
    ordered = ranked + [path for path in paths if path not in ranked]
    chosen = ordered[:count]
    # The page named after the question's subject gets a place even when pages that use more of the
    # question's words fill the others (a command's manual page beside the guides that use the
    # command in passing).
    whole = named_whole(named, question)
    best_named = next(iter(whole), None) or next((path for path in ordered if path in named), None)
    if best_named is not None and best_named not in chosen and chosen:
        chosen[-1] = best_named
    return chosen
