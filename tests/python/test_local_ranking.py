"""Ranking: passages by BM25 with stemming across every document read, documents a search found,
and the words to search when a search found nothing."""

from pathlib import Path

import pytest

from zorv_docs.local.candidates import documents_to_read, name_words, named_documents, named_whole
from zorv_docs.local.conversation import Step
from zorv_docs.local.next_step import best_passages
from zorv_docs.local.conversation import Conversation
from zorv_docs.local.words import search_order

# A daemon's manual page in AsciiDoc. The answer to "how many clients at once" is a term whose
# description shares one word with the question; the synopsis holds the option's name and the
# daemon's, and the hook paragraph holds "client" and "time".
DAEMON_PAGE = """\
ferryd(1)
=========

NAME
----
ferryd - serves ferry repositories over TCP

SYNOPSIS
--------
[verse]
'ferry daemon' [--verbose] [--port=<n>] [--max-connections=<n>]
	     [--timeout=<n>] [--access-hook=<path>] [<directory>...]

DESCRIPTION
-----------
A small ferry daemon. It listens on port 7411 unless told otherwise and
serves each repository below the directories given.

OPTIONS
-------
--timeout=<n>::
	Seconds between a client connecting and its request arriving.

--max-connections=<n>::
	Maximum number of concurrent clients, defaults to 32.  Set it to
	zero for no limit.

--access-hook=<path>::
	Every time a client connects, the daemon first runs this command
	with the service name and the client's address.
"""

FERRY_CONFIG = """\
# Daemon settings

The ferry daemon reads `/etc/ferry/daemon.toml` at start.

| Key | Default | Meaning |
|---|---|---|
| `daemon.port` | `7411` | Port to listen on. |
| `daemon.log` | `info` | Log level of the daemon. |
"""


def conversation(question, documents, searched=()):
    steps = [Step("docs_search", {"query": q}, {"matches": [{"path": "x", "line": 1, "snippet": q}]})
             for q in searched]
    steps.append(Step("docs_read_many", {"paths": list(documents)},
                      {"documents": [{"path": p, "content": t, "is_index": False} for p, t in documents.items()]}))
    return Conversation(question=question, steps=steps)


# Each case: question, documents read, searched words, and the passage (path, first words) that
# must come first, and passages (first words) that must rank below it.
CASES = [
    pytest.param("How many clients does the ferry daemon serve at once by default?",
                 {"ferryd.txt": DAEMON_PAGE}, ["clients"], ("ferryd.txt", "--max-connections=<n>::"),
                 ["[verse]", "--access-hook", "SYNOPSIS"],
                 id="a term stating the fact in other words beats the synopsis and a paragraph with the same words"),
    pytest.param("What port does the ferry daemon listen on by default?",
                 {"ferryd.txt": DAEMON_PAGE, "config.md": FERRY_CONFIG}, ["port"],
                 ("config.md", "| Key | Default | Meaning |\n| `daemon.port`"), ["| Key | Default | Meaning |\n| `daemon.log`"],
                 id="across documents read: the second document's table row comes first"),
    pytest.param("Which log level does the daemon use?", {"config.md": FERRY_CONFIG}, [],
                 ("config.md", "| Key | Default | Meaning |\n| `daemon.log`"), ["| Key | Default | Meaning |\n| `daemon.port`"],
                 id="stemming: 'log level' finds the row of the log setting"),
]


@pytest.mark.parametrize("question, documents, searched, first, below", CASES)
def test_best_passage_first(question, documents, searched, first, below):
    ranked = best_passages(conversation(question, documents, searched), count=50)
    assert (ranked[0].path, ranked[0].text[:len(first[1])]) == first, [p.text[:40] for p in ranked]
    texts = [p.text for p in ranked]
    for start in below:
        later = [i for i, text in enumerate(texts) if start in text.split("\n")[0] or text.startswith(start)]
        assert all(i > 0 for i in later), (start, [t[:40] for t in texts])


QUILL_CONFIG = (Path(__file__).resolve().parents[2] / "examples" / "docs" / "configuration" / "config-file.md").read_text()

# Buffering names the option; its value is in a list of options that holds none of the question's words.
STREAM_PAGE = """\
# Stream

## Buffering

A readable stream stops reading from its source once its buffer holds `highWaterMark` bytes.

## Reading modes

A readable stream reads data in flowing or paused mode.

## Constructor options

* `highWaterMark` {number} Level at which pushing pauses. **Default:** `16384` (16 KiB).
* `objectMode` {boolean} Objects, not bytes. **Default:** `false`.
"""

GUIDE = """\
# Contributing

Fix the message of a commit before you send it: the message of a commit says why.
"""

COMMIT_PAGE = """\
# commit

## Options

--amend::
\tReplace the last commit with a new one; fix its message in the editor.
"""


# Each case: question, documents read, what the first passage holds, what the second holds. Each
# fails without its rule (BM25 alone ranks them otherwise).
@pytest.mark.parametrize("question, documents, first, second", [
    pytest.param("How many scheduled backups does the server keep by default?", {"config.md": QUILL_CONFIG},
                 "| `backup.keep` | integer | `7` |", None,
                 id="a sample config's value (keep = 14) loses to the table row stating the default"),
    pytest.param("How much data does a readable stream hold before it stops reading from its source?",
                 {"stream.md": STREAM_PAGE}, "once its buffer holds `highWaterMark` bytes",
                 "* `highWaterMark` {number} Level at which pushing pauses. **Default:** `16384`",
                 id="the option a best passage names is shown after it, with its default"),
    pytest.param("How do I fix the message of the commit I just made?",
                 {"CONTRIBUTING.md": GUIDE, "git-commit.txt": COMMIT_PAGE}, "--amend::", None,
                 id="the page named after the question's subject weighs more"),
])
def test_rules_beyond_bm25(question, documents, first, second):
    ranked = best_passages(conversation(question, documents))
    assert first in ranked[0].text, [p.text[:50] for p in ranked]
    assert second is None or second in ranked[1].text, [p.text[:50] for p in ranked]


def test_passages_without_any_word_of_the_question_are_not_shown():
    ranked = best_passages(conversation("How do I turn on email notifications?", {"ferryd.txt": DAEMON_PAGE}))
    assert ranked == []


def search_step(matches):
    return Step("docs_search", {"query": "clients"},
                {"matches": [{"path": p, "line": n, "snippet": s, "is_index": p.endswith("AI_INDEX.md")}
                             for p, n, s in matches], "query": "clients", "searched_files": 9, "truncated": False})


MATCHES = [
    ("git-fetch.txt", 10, "The clients fetch objects"),
    ("git-http-backend.txt", 40, "clients over HTTP"),
    ("git-daemon.txt", 98, "Maximum number of concurrent clients"),
    ("git-push.txt", 5, "clients push"),
    ("AI_INDEX.md", 3, "- guides/serving.md: serving repositories to clients; daemon setup"),
]


@pytest.mark.parametrize("question, read, expected", [
    pytest.param("How many clients does git daemon serve at once?", set(),
                 ["git-daemon.txt", "guides/serving.md"], id="path and index description hold the question's words"),
    pytest.param("How many clients does git daemon serve at once?", {"git-daemon.txt"},
                 ["guides/serving.md"], id="documents read already are not read again"),
    pytest.param("Zebra?", set(), ["git-fetch.txt", "git-http-backend.txt", "git-daemon.txt"],
                 id="no word of the question anywhere: the order found"),
])
def test_documents_to_read(question, read, expected):
    chosen = documents_to_read([search_step(MATCHES)], question, read, 3)
    assert len(chosen) == min(3, len({p for p, _, _ in MATCHES} - read))
    assert set(chosen[:len(expected)]) == set(expected), chosen


def test_documents_named_after_the_question_s_words_are_read_though_no_search_reached_them():
    # "commit" is on every page: its search stops at the first pages in the tree's order.
    commit = Step("docs_search", {"query": "commit"},
                  {"matches": [{"path": f"Guide{n}.txt", "line": n, "snippet": "fix the commit message", "is_index": False}
                               for n in range(1, 5)]})
    listed = ["Guide1.txt", "git-commit.txt", "git-commit.html", "git-push.txt", "index.html"]
    chosen = documents_to_read([commit], "How do I fix the message of the commit I just made?", set(), 3, listed)
    assert "git-commit.txt" in chosen and "git-commit.html" not in chosen, chosen
    assert named_documents(listed, "How do I push a commit?") == ["git-commit.txt", "git-push.txt"]


def test_the_page_a_question_names_whole_is_read_before_pages_sharing_one_word_of_its_name():
    # "git gc" names git-gc.txt; "objects" is in git-pack-objects.txt's name too, and the searches
    # found the pack pages, which hold more of the question's words.
    found = Step("docs_search", {"query": "unreachable"},
                 {"matches": [{"path": p, "line": 1, "snippet": "unreachable loose objects are deleted", "is_index": False}
                              for p in ("git-repack.txt", "git-maintenance.txt", "git-pack-objects.txt")]})
    listed = [f"git-{name}.txt" for name in ("add", "commit", "gc", "maintenance", "pack-objects", "push", "repack")]
    question = "How old must unreachable loose objects be before git gc deletes them?"
    chosen = documents_to_read([found], question, set(), 3, listed)
    assert "git-gc.txt" in chosen, chosen


@pytest.mark.parametrize("path, words", [
    ("git-gc.txt", ["git", "gc"]),
    ("library/functools.rst.txt", ["functools"]),
    ("library/http.server.rst.txt", ["http", "server"]),
    ("api/child_process.md", ["child", "process"]),
    ("README", ["readme"]),
])
def test_a_document_s_name_is_its_words_without_its_extensions(path, words):
    assert name_words(path) == words


def test_a_page_with_a_compound_extension_is_named_whole():
    listed = ["library/functools.rst.txt", "library/collections.rst.txt", "faq/programming.rst.txt"]
    assert named_whole(listed, "How many results does functools' lru_cache remember?") == ["library/functools.rst.txt"]


def test_the_page_defining_a_name_the_question_writes_is_read_before_pages_using_it():
    # The event loop's page uses the class, and the question's words, more often.
    found = Step("docs_search", {"query": "ThreadPoolExecutor"}, {"matches": [
        {"path": "library/asyncio-eventloop.rst.txt", "line": 9, "is_index": False,
         "snippet": "The default executor is a ThreadPoolExecutor; its threads run blocking calls."},
        {"path": "library/asyncio-eventloop.rst.txt", "line": 19, "is_index": False,
         "snippet": "Set another ThreadPoolExecutor to change how many threads it runs."},
        {"path": "library/concurrent.futures.rst.txt", "line": 148, "is_index": False,
         "snippet": ".. class:: ThreadPoolExecutor(max_workers=None)"},
        {"path": "library/concurrent.futures.rst.txt", "line": 150, "is_index": False,
         "snippet": "An Executor subclass that uses a pool of at most max_workers threads."}]})
    question = "How many threads can a ThreadPoolExecutor use at most?"
    assert documents_to_read([found], question, set(), 1) == ["library/concurrent.futures.rst.txt"]


def test_a_word_most_file_names_hold_names_no_document():
    # "git" is in every manual page's name: a question about git is not about each of them.
    listed = [f"git-{name}.txt" for name in ("add", "am", "bisect", "branch", "commit", "daemon", "gc", "push")]
    listed += ["diff-options.txt", "user-manual.txt"]
    assert named_documents(listed, "How long does git wait before showing progress?") == []
    assert named_documents(listed, "How does git daemon log?") == ["git-daemon.txt"]


@pytest.mark.parametrize("question, already, expected", [
    pytest.param("How many clients does git daemon serve at once?", set(), ["clients", "daemon", "serve", "git"],
                 id="longer words first, stop words never"),
    pytest.param("What is the default of server.keepAliveTimeout?", set(), ["server.keepAliveTimeout", "default"],
                 id="a name the docs write as it is comes first"),
    pytest.param("Does --max-connections count clients?", {"clients"}, ["--max-connections", "count"],
                 id="words searched before are left out"),
    pytest.param("How many threads can it use if I don't set it?", set(), ["threads", "set"],
                 id="what is left of a contraction is no word"),
    pytest.param("How can I stop Python from writing .pyc files?", set(), ["pyc", "writing", "Python", "files", "stop"],
                 id="a file extension the question writes is a name"),
    pytest.param("How is it?", set(), [], id="nothing to search"),
])
def test_search_order(question, already, expected):
    assert search_order(question, already) == expected


def test_documents_found_by_several_searches_come_first():
    clients = search_step(MATCHES[:4])
    daemon = Step("docs_search", {"query": "daemon"},
                  {"matches": [{"path": "git-daemon.txt", "line": 1, "snippet": "git-daemon - a daemon", "is_index": False},
                               {"path": "git-credential-cache--daemon.txt", "line": 1, "snippet": "the daemon",
                                "is_index": False}]})
    chosen = documents_to_read([clients, daemon], "How many clients does the daemon serve?", set(), 2)
    assert chosen[0] == "git-daemon.txt", chosen
