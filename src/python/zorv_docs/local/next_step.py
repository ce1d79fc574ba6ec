"""The reading aid's rules: from the conversation so far, what happens next.

A step is one of three things:
- a tool call the aid makes itself, because the rule decides it (the documents the tree's index
  ranks best for the question, or, for a tree with no index, the documents a search found that
  fit the question best; a link or an option named by the best passage, followed once). A small
  model copied such calls when they were handed to it; making them directly saves a model call each;
- the model asked to choose the words of the first search (a tree with no index only);
- the model asked to answer from the passages that fit the question best, across every document
  read, or the not-found sentence at once when no passage holds any of the question's words.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field, replace
from typing import Callable

from .calls import Call
from .candidates import documents_to_read, named_documents, named_whole
from .conversation import Conversation, Step
from .indexed_reading import MIN_WINDOW_BYTES, ROOT_LISTING, ranges_to_read, root_names, window_range
from .tree_index import DocumentHit, TreeIndex
from .library import Library
from .links import describes, linked_documents, named_options
from .passages import Passage, split_passages
from .rank_fusion import fuse
from .ranking import rank
from .words import asks_for_amount, search_order

DOCUMENTS_READ_TOGETHER = 3
# The index's first documents: one of them that the question names is read even when others rank above it.
NAMED_PAGE_AMONG = 10
PASSAGES_SHOWN = 5
# Before the first read, the question's own words are searched too, this many of them (rarest
# first): the model's words often miss a page written in other words, and the documents found by
# several of the question's words are the ones to read.
SEARCH_PROBES = 3
# Searches before the run answers from what it found, or that the docs do not hold it.
MAX_SEARCHES = 6
# Steps before the run answers from what it has read, whatever is left to follow.
MAX_STEPS = 10
# The aid shows passages, not documents, so documents are read whole, within a budget for the run:
# the run keeps every result in its context, and past about 460 kB (90 % of its 128k-token budget)
# it compacts it, and the documents the passages come from are gone. Reads take what the listing
# and the searches left of it.
RESULTS_BUDGET_BYTES = 400_000
# A listing of a tree larger than this many files is cut (about 80 bytes of context a file).
LISTED_FILES = 2000
# A search of a common word stops at its first matches, in the tree's order, before the documents
# named after it: the aid's searches ask for more (a match costs about 150 bytes of the run's context).
SEARCH_MATCHES = 150
MIN_READ_BYTES = 10_000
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


# "How many clients at once": the answer is a number, and the passage that states one ("defaults
# to 32") shares fewer words with the question than the ones around it.
AMOUNT_BOOST = 1.5
# A code block alone is an example ("keep = 14" in a sample config); the prose or table row beside
# it states the default ("`backup.keep` | `7`").
CODE_WEIGHT = 0.5
# A page named after the question's subject (a command's manual page, a module's reference page)
# answers it more often than a guide that uses the same words in passing.
NAMED_DOCUMENT_BOOST = 1.5
# An option named without its value by one of the best passages brings the passage that describes
# it in after that one.
OPTION_POINTERS = 2
_NUMBER = re.compile(r"\d")
_DEFAULT = re.compile(r"\bdefault", re.I)


def ranking_query(conversation: Conversation) -> str:
    """The words passages are ranked by: the question's and those searched for."""
    return " ".join([conversation.question, *conversation.searched_queries()])


Sections = Callable[[str, int], "tuple[str, str] | None"]


def passages_read(conversation: Conversation, sections: Sections | None = None) -> list[Passage]:
    """Every passage of every document (or window of one) read, in the order read, numbered by the
    document's lines. A window's passages before its first heading take their section's titles
    from SECTIONS (the index's), when given."""
    passages: list[Passage] = []
    for document in conversation.documents():
        offset = document.first_line - 1
        for passage in split_passages(document.path, document.content):
            if offset:
                passage = replace(passage, first_line=passage.first_line + offset,
                                  last_line=passage.last_line + offset)
                titles = sections(passage.path, passage.first_line) if sections and not passage.heading else None
                if titles:
                    passage = replace(passage, heading=titles[0], trail=titles[1])
            passages.append(passage)
    return passages


def best_passages(conversation: Conversation, count: int = PASSAGES_SHOWN, passages: list[Passage] | None = None,
                  tree: TreeIndex | None = None) -> list[Passage]:
    """The COUNT passages of every document read (PASSAGES, when they were cut already) that best
    fit the question, best first, each text once: BM25 over each passage's text and its section's
    headings, then weighed (a passage stating a number when the question asks for an amount, a
    page named after the question's subject, up; an example, down), fused by rank with their
    closeness in meaning to it when the TREE's index gives one, and the description of an option
    one of the best two names brought in after it. The TREE's index also knows the tree's documents
    (a run over an indexed tree lists only its root)."""
    if passages is None:
        passages = passages_read(conversation, tree.section_at if tree is not None else None)
    passages = _distinct(passages)
    places = [f"{p.trail} {p.heading}" for p in passages]
    query = ranking_query(conversation)
    ranked = rank(passages, places, [p.text for p in passages], query)
    amount = asks_for_amount(conversation.question)
    read = [document.path for document in conversation.documents()]
    # Named among the tree's files (a word most names hold names nothing), when they are known.
    every_path = (sorted(tree.paths()) if tree is not None else None) or conversation.listed_paths() or read
    named = set(named_documents(every_path, conversation.question)) & set(read)

    def weight(scored) -> float:
        passage = scored.item
        return ((AMOUNT_BOOST if amount and _NUMBER.search(passage.text) else 1.0)
                * (CODE_WEIGHT if passage.kind == "code" else 1.0)
                * (NAMED_DOCUMENT_BOOST if passage.path in named else 1.0))

    ranked = sorted(ranked, key=lambda s: -s.score * weight(s))  # stable: ties keep BM25's order
    by_meaning = tree.closest(query, [(p.path, p.first_line) for p in passages]) if tree is not None else []
    if by_meaning:
        position = {id(passage): number for number, passage in enumerate(passages)}
        by_words = [position[id(scored.item)] for scored in ranked]
        shown = [passages[number] for number, _ in fuse([by_words, by_meaning])[:count]]
    else:
        shown = [scored.item for scored in ranked[:count]]
    for position, best in enumerate(shown[:OPTION_POINTERS]):
        description = _description_of_named_option(best, passages, query)
        if description is not None and description not in shown[:position + 2]:
            rest = [passage for passage in shown[position + 1:] if passage is not description]
            shown = [*shown[:position + 1], description, *rest][:count]
            break
    return shown


def _distinct(passages: list[Passage]) -> list[Passage]:
    """PASSAGES with each text once: windows that overlap read a passage twice, and reference pages
    repeat a sentence under several headings; shown twice, it takes the place of another."""
    seen: set[str] = set()
    distinct = []
    for passage in passages:
        text = " ".join(_body(passage).split())
        if text not in seen:
            seen.add(text)
            distinct.append(passage)
    return distinct


def _body(passage: Passage) -> str:
    """PASSAGE's text without the title that opens its section (and the title's underline)."""
    lines = passage.text.split("\n")
    if passage.kind == "heading" and passage.heading and passage.heading in lines[0]:
        lines = lines[1:]
        if lines and lines[0].strip() and not any(ch.isalnum() for ch in lines[0]):
            lines = lines[1:]
    return "\n".join(lines)


def _description_of_named_option(best: Passage, passages: list[Passage], query: str) -> Passage | None:
    """The passage read that describes an option BEST names without its value ("stops reading
    once the buffer reaches `highWaterMark`": the option's list item holds the default); of
    several (an API's options recur in every constructor), the one that fits QUERY best."""
    for name in named_options(best):
        if describes(best, name):
            continue
        found = _best_description([passage for passage in passages if describes(passage, name)], query)
        if found is not None:
            return found
    return None


def _best_description(descriptions: list[Passage], query: str) -> Passage | None:
    """Of DESCRIPTIONS of one option, the one to show: one that gives a value ("**Default:**
    `4096`", the value a pointer lacks) before one that does not, then the one that fits QUERY best."""
    found = [passage for passage in descriptions if _DEFAULT.search(passage.text)] or descriptions
    if not found:
        return None
    ranked = rank(found, [p.heading for p in found], [p.text for p in found], query)
    return ranked[0].item if ranked else found[0]


def _read(conversation: Conversation, paths: list[str]) -> MakeCall | None:
    """The read of PATHS, each cut to its share of what is left of the budget; None when too
    little is left."""
    share = (RESULTS_BUDGET_BYTES - conversation.result_bytes()) // max(len(paths), 1)
    if share < MIN_READ_BYTES:
        return None
    return MakeCall(Call("docs_read_many", {"paths": paths, "max_bytes_per_document": share}))


def _search(query: str) -> MakeCall:
    return MakeCall(Call("docs_search", {"query": query, "max_matches": SEARCH_MATCHES}))


def _answer(conversation: Conversation, best: list[Passage] | None = None,
            tree: TreeIndex | None = None) -> AskForAnswer:
    """The model asked to answer from the best passages (BEST, when they were ranked already)."""
    if best is None:
        best = best_passages(conversation, tree=tree)
    return AskForAnswer(conversation.question, best)


def _first_searches(conversation: Conversation) -> Next:
    """Before the first read of a tree with no index: the tree listed (the documents named after the
    question's words are candidates too), the question's words searched one by one (names, then the
    longer words), then the documents the searches found or the names point to that fit the
    question best, read together."""
    if not any(step.name == "docs_list" and step.arguments.get("recursive") for step in conversation.steps):
        return MakeCall(Call("docs_list", {"recursive": True, "max_entries": LISTED_FILES}))
    searches = [step for step in conversation.steps if step.name == "docs_search"]
    found_any = any(step.result.get("matches") for step in searches)
    searched = {query.lower() for query in conversation.searched_queries()}
    words = search_order(conversation.question, searched)
    if words and len(searches) < MAX_SEARCHES and (len(searches) <= SEARCH_PROBES or not found_any):
        return _search(words[0])
    paths = documents_to_read(searches, conversation.question, set(), DOCUMENTS_READ_TOGETHER,
                              conversation.listed_paths())
    return (_read(conversation, paths) if paths else None) or _answer(conversation)


def _after_search(conversation: Conversation, step: Step) -> Next:
    if not conversation.reads():
        return _first_searches(conversation)
    # A later search (an option named by the best passage): the documents it found.
    read = {document.path for document in conversation.documents()}
    paths = documents_to_read([step], conversation.question + " " + str(step.arguments.get("query", "")), read,
                              DOCUMENTS_READ_TOGETHER)
    return (_read(conversation, paths) if paths else None) or _answer(conversation)


def _pointer_to_follow(conversation: Conversation, shown: list[Passage], every: list[Passage],
                       tree: TreeIndex | None = None) -> Next | None:
    """After the first read: the documents the best passage SHOWN links to, when not read yet; else
    an option it names that no passage read (EVERY) describes: the passage of the TREE's index
    that fits its name best read, or, with no index, the name searched for."""
    if not shown or len(conversation.reads()) != 1:
        return None
    best = shown[0]
    read = {document.path for document in conversation.documents()}
    unread = [path for path in linked_documents(best) if path not in read]
    if unread:
        return _read(conversation, unread[:DOCUMENTS_READ_TOGETHER])
    searched = {query.lower() for query in conversation.searched_queries()}
    read_at = {(passage.path, passage.first_line) for passage in every}
    for name in named_options(best):
        if name.lower() in searched or describes(best, name):
            continue
        if tree is not None:
            # An API's page describes the options its passages name; another page's option of the
            # same name (a "queueLimit" of another kind of stream) is not the one meant.
            own = _best_description([p for p in tree.passages_naming(best.path, name) if describes(p, name)],
                                    ranking_query(conversation))
            if own is not None:
                if (own.path, own.first_line) in read_at:
                    continue
                return _read_ranges(conversation, [window_range(own.path, *tree.around(own.path, own.first_line,
                                                                                       own.last_line))])
        if any(describes(passage, name) for passage in every):
            continue
        if tree is None:
            return _search(name)
        hits = tree.documents_for(name, 1)
        if hits:
            return _read_ranges(conversation, [window_range(hits[0].path, *tree.around(hits[0].path,
                                                                                         *hits[0].passages[0]))])
    return None


def _read_ranges(conversation: Conversation, ranges: list[dict]) -> MakeCall | None:
    """RANGES read together, each cut to its share of what is left of the budget; None when too
    little is left."""
    share = (RESULTS_BUDGET_BYTES - conversation.result_bytes()) // max(len(ranges), 1)
    if not ranges or share < MIN_WINDOW_BYTES:
        return None
    return MakeCall(Call("docs_read_range_many", {"ranges": ranges, "max_bytes_per_range": share}))


def _first_read(conversation: Conversation, tree: TreeIndex) -> Next:
    """The documents the tree's index ranks best for the question, read; the not-found sentence
    when none holds any of its words."""
    ranked = tree.documents_for(ranking_query(conversation), NAMED_PAGE_AMONG)
    hits = ranked[:DOCUMENTS_READ_TOGETHER]
    named = _named_page(tree, conversation.question, ranked[DOCUMENTS_READ_TOGETHER:])
    if named is not None and hits:
        # The page of the command or module the question names gets a place even when pages that
        # use its words more fill the others (release notes that list every change to it).
        hits = [named, *hits[:DOCUMENTS_READ_TOGETHER - 1]]
    return (_read_ranges(conversation, ranges_to_read(hits, tree.around)) if hits else None) or _answer(
        conversation, tree=tree)


def _named_page(tree: TreeIndex, question: str, ranked: list[DocumentHit]) -> DocumentHit | None:
    """Of the documents RANKED (by the index, for QUESTION), the one whose name the question writes
    whole ("itertools" for "library/itertools.rst", "git bisect" for "git-bisect.txt"), the longest
    name first. A name that is a plain word ("queue", "file") is named by many questions that are
    not about its page: the index must rank the page among its first few too."""
    named = set(named_documents(sorted(tree.paths()), question))
    whole = named_whole([hit.path for hit in ranked if hit.path in named], question)
    return next((hit for hit in ranked if whole and hit.path == whole[0]), None)


def next_step(conversation: Conversation, library: Library | None = None) -> Next:
    tree = None
    if library and conversation.steps:
        names = root_names(conversation.steps[0])
        tree = library.tree_for(names) if names is not None else None
    if conversation.last_call or not conversation.tools_offered or len(conversation.steps) >= MAX_STEPS:
        return _answer(conversation, tree=tree)
    if library and not conversation.steps:
        return MakeCall(ROOT_LISTING)
    if tree is not None and not any(step.name in READ_TOOLS for step in conversation.steps):
        # The index chooses the first read; what follows it is the same for every tree.
        return _first_read(conversation, tree)
    if not conversation.reads() and not conversation.searched_queries():
        return AskForSearch(conversation.question)
    last = conversation.steps[-1]
    if last.name == "docs_search":
        return _after_search(conversation, last)
    if last.name == "docs_list" and not conversation.reads():
        return _first_searches(conversation)
    if last.name in READ_TOOLS and conversation.documents():
        every = passages_read(conversation, tree.section_at if tree is not None else None)
        shown = best_passages(conversation, passages=every, tree=tree)
        return _pointer_to_follow(conversation, shown, every, tree) or _answer(conversation, shown)
    if not conversation.documents():
        return _first_searches(conversation)
    return _answer(conversation, tree=tree)
