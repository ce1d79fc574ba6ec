"""Passage bounds: what the reading aid cuts a document into, in Markdown, AsciiDoc and
reStructuredText."""

import pytest

from zorv_docs.local.passages import MAX_PASSAGE_LINES, split_passages, term_names

MARKDOWN = """\
# Storage

The server keeps notes in the data directory.

## Limits

| Option | Default | Meaning |
|---|---|---|
| `storage.max_note` | `4 MiB` | Largest note accepted. |
| `storage.min_free` | `256 MiB` | Below this the server is read-only. |

Run this to see the usage:

```sh
# not a heading: a comment in a code block

quill usage --all
```

Retention
: Deleted notes are kept for `30` days.
"""

ASCIIDOC = """\
git-daemon(1)
=============

OPTIONS
-------
--max-connections=<n>::
	Maximum number of concurrent clients, defaults to 32.  Set it to
	zero for no limit.

--timeout=<n>::
	Timeout between the connection and the request.
+
A second paragraph of the same description.

== Tables

|===
|Name |Value
|depth |3
|width |7
|===

----
== not a heading inside a listing
----
"""

# A term with a blank line before its description, and a description with conditional lines.
ASCIIDOC_TERMS = """\
COMMANDS
--------
'remove'::
'rm'::

Remove the remote named <name>.

-M[<n>]::
--find-renames[=<n>]::
ifndef::git-log[]
	Detect renames.
endif::git-log[]
	If `n` is specified, it is a threshold.
"""


# reStructuredText: a transition line after the title (no block opens there), a directive with its
# description, a literal block after "::" and a code directive.
RESTRUCTURED = """\
:mod:`cachetools` --- Caches
============================

--------------

.. decorator:: lru_cache(maxsize=128)

   Keeps up to *maxsize* results.

   For example::

      @lru_cache(maxsize=32)
      def square(x):
          return x * x

.. testcode::

   cache = lru_cache(maxsize=4096)
"""

# Markdown: a horizontal rule of four dashes is no delimited block either.
MARKDOWN_RULE = """\
# Limits

----

The queue holds `5` requests by default.
"""


NESTED = """\
# HTTP

<!-- YAML
added: v8.0.0
-->

## Server

### `server.timeout`

Idle time before a socket is closed.

#### Example

```toml
[server]
timeout = 30
```

### `server.poolSize`

* {integer} **Default:** `8192`

The size in bytes of the pool.
"""


@pytest.mark.parametrize("line, kind, trail, holds, lacks", [
    pytest.param(11, "heading", "HTTP > Server", "Idle time", "YAML", id="a section knows the sections it is in"),
    pytest.param(15, "code", "HTTP > Server > `server.timeout`", "timeout = 30", "Idle time",
                 id="a code block alone (an example) is code, not prose"),
    pytest.param(3, None, None, None, None, id="an HTML comment is no passage"),
    pytest.param(24, "heading", "HTTP > Server", "**Default:** `8192`\n\nThe size in bytes", "timeout",
                 id="a heading with a one-line lead keeps the paragraph that says what it is"),
])
def test_section_trail_code_and_comments(line, kind, trail, holds, lacks):
    passages = split_passages("http.md", NESTED)
    found = [p for p in passages if p.first_line <= line <= p.last_line]
    if kind is None:
        assert found == [] and not any("YAML" in p.text for p in passages)
        return
    assert (found[0].kind, found[0].trail) == (kind, trail), found[0]
    assert holds in found[0].text and lacks not in found[0].text


def test_each_piece_of_a_long_description_keeps_its_term_with_its_other_names():
    lines = [f"\tLine {n} of the description." for n in range(1, MAX_PASSAGE_LINES + 4)]
    text = ("OPTIONS\n-------\n-M[<n>]::\n--find-renames[=<n>]::\n" + "\n".join(lines)
            + "\n\tThe default similarity index is 50%.\n")
    passages = split_passages("diff-options.txt", text)
    last = passage_at(passages, text.count("\n"))
    assert last.first_line > 4 and "index is 50%" in last.text, last
    assert last.text.startswith("-M[<n>]::\n--find-renames[=<n>]::\n\tLine"), last
    # The second name is not a term of its own, cut from its description.
    assert passage_at(passages, 3).last_line > 4


def passage_at(passages, line):
    return next(p for p in passages if p.first_line <= line <= p.last_line)


# Each case: a document, a line inside the passage, and that passage's (kind, first, last, heading)
# and text it must hold / must not hold.
CASES = [
    pytest.param("doc.md", MARKDOWN, 3, ("heading", 1, 3, "Storage"), "keeps notes", "Limits",
                 id="markdown heading with the paragraph under it"),
    pytest.param("doc.md", MARKDOWN, 10, ("row", 10, 10, "Limits"), "| Option | Default | Meaning |\n| `storage.min_free`",
                 "max_note", id="table row with its header row, not the other rows"),
    pytest.param("doc.md", MARKDOWN, 17, ("paragraph", 12, 18, "Limits"), "quill usage --all", "Retention",
                 id="code fence kept whole with the paragraph that introduces it; # inside is no heading"),
    pytest.param("doc.md", MARKDOWN, 21, ("term", 20, 21, "Limits"), "kept for `30` days", "quill usage",
                 id="markdown definition list term with its definition"),
    pytest.param("git-daemon.txt", ASCIIDOC, 7, ("term", 6, 8, "OPTIONS"), "defaults to 32", "--timeout",
                 id="asciidoc term:: with its description, under an underlined heading"),
    pytest.param("git-daemon.txt", ASCIIDOC, 13, ("term", 10, 13, "OPTIONS"), "A second paragraph", "Tables",
                 id="asciidoc description continued with +"),
    pytest.param("git-daemon.txt", ASCIIDOC, 20, ("row", 20, 20, "Tables"), "|Name |Value\n|width |7", "depth",
                 id="asciidoc table row with its header row"),
    pytest.param("git-daemon.txt", ASCIIDOC, 24, ("code", 23, 25, "Tables"), "not a heading", None,
                 id="asciidoc listing block: a = line inside is no heading"),
    pytest.param("cachetools.rst.txt", RESTRUCTURED, 8, ("term", 6, 14, ":mod:`cachetools` --- Caches"),
                 "Keeps up to *maxsize* results.\n\n   For example::\n\n      @lru_cache(maxsize=32)", "maxsize=4096",
                 id="rst: a transition opens no block; a directive is a term with its description and example"),
    pytest.param("cachetools.rst.txt", RESTRUCTURED, 18, ("code", 16, 18, ":mod:`cachetools` --- Caches"),
                 "maxsize=4096", None, id="rst: a code directive is code"),
    pytest.param("page.txt", "Page\n====\n\nIntro.\n\n----\n\nThe queue holds 5 requests.\n", 8,
                 ("heading", 1, 8, "Page"), "holds 5 requests", None,
                 id="asciidoc: a delimiter that no line closes opens no block"),
    pytest.param("limits.md", MARKDOWN_RULE, 5, ("heading", 1, 5, "Limits"), "`5` requests", None,
                 id="markdown: a rule of four dashes opens no block"),
    pytest.param("git-remote.txt", ASCIIDOC_TERMS, 6, ("term", 3, 6, "COMMANDS"), "'rm'::\n\nRemove the remote",
                 None, id="asciidoc term whose description follows a blank line"),
    pytest.param("diff-options.txt", ASCIIDOC_TERMS, 13, ("term", 8, 13, "COMMANDS"),
                 "--find-renames[=<n>]::\n\tDetect renames.\n\tIf `n`", "ifndef",
                 id="asciidoc conditional lines are no text; lines keep the document's numbers"),
]


@pytest.mark.parametrize("path, text, line, bounds, holds, lacks", CASES)
def test_passage_bounds(path, text, line, bounds, holds, lacks):
    passage = passage_at(split_passages(path, text), line)
    assert (passage.kind, passage.first_line, passage.last_line, passage.heading) == bounds, passage
    assert holds in passage.text
    assert lacks is None or lacks not in passage.text
    assert passage.path == path


def test_passages_cover_the_text_in_order_without_overlap():
    passages = split_passages("doc.md", MARKDOWN)
    starts = [p.first_line for p in passages]
    assert starts == sorted(starts)
    assert all(a.last_line < b.first_line for a, b in zip(passages, passages[1:]) if a.kind != "row" or b.kind != "row")


def test_a_long_list_is_cut_at_its_items_and_no_passage_is_longer_than_the_limit():
    items = "\n".join(f"- item {n} says something about topic {n}" for n in range(40))
    passages = split_passages("list.md", "# List\n\nIntro.\n\n" + items + "\n")
    assert all(p.last_line - p.first_line < MAX_PASSAGE_LINES for p in passages)
    assert any(p.text.startswith("- item 12 ") for p in passages)
    long_paragraph = "\n".join(f"word{n} " * 5 for n in range(30))
    assert all(p.last_line - p.first_line < MAX_PASSAGE_LINES for p in split_passages("p.md", long_paragraph))


@pytest.mark.parametrize("text", ["", "\n\n\n", "```\nnever closed\n", "|===\n", "title\n---\n"])
def test_odd_documents_do_not_break_the_splitter(text):
    for passage in split_passages("odd.md", text):
        assert passage.text.strip() and 1 <= passage.first_line <= passage.last_line


@pytest.mark.parametrize("text, names", [
    ("-d::\n--delete::\n\tAll listed refs are deleted from the remote repository.\n", ["-d", "--delete"]),
    ("--prune=<date>::\n\tPrune loose objects older than date.\n", ["--prune"]),
    ("'remove'::\n'rm'::\n\nRemove the remote named <name>.\n", ["remove", "rm"]),
    ("`gc.auto`::\n\tRun gc when this many loose objects exist.\n", ["gc.auto"]),
    ("Old log files are deleted by the server.\n", []),
])
def test_the_names_a_term_is_under(text, names):
    assert [name for passage in split_passages("page.txt", text) for name in term_names(passage)] == names


def test_rst_markup_for_the_build_is_no_passage():
    text = (".. _pickle-protocols:\n\n.. index::\n   single: persistent_id (pickle protocol)\n\n"
            ".. moduleauthor:: Someone <someone@example.org>\n\nThe default protocol is 4.\n")
    passages = split_passages("pickle.rst.txt", text)
    assert [(p.first_line, p.text) for p in passages] == [(8, "The default protocol is 4.")]
