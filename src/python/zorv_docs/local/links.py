"""What a passage points to: documents it links to and option names it mentions.

Docs often answer "see the storage page" or name an option whose default sits in a reference
table elsewhere; a small model repeats such a pointer as its answer, or makes the value up, unless
the page or the row is put in front of it.
"""

from __future__ import annotations

import posixpath
import re

from .passages import Passage

_MARKDOWN_LINK = re.compile(r"\]\(([^)\s]+)\)")
_ASCIIDOC_LINK = re.compile(r"\blink:([^\[\s]+)\[")
_MANUAL_LINK = re.compile(r"\blink[a-z]+:([\w.\-]+)\[\d*\]")
# A dotted name in backquotes: a setting ("backup.keep") or an API's property ("Pool.maxSize").
_QUOTED_NAME = re.compile(r"`([A-Za-z][\w\-]*(?:\.[\w\-]+)+)`")
_LONG_OPTION = re.compile(r"(?<![\w\-])(--[a-z][\w\-]*)")
# An option of an API, in backquotes: `highWaterMark`, `maxBuffer` (a lower-case start, an inner capital).
_QUOTED_IDENTIFIER = re.compile(r"`([a-z][a-z0-9]*[A-Z]\w*)`")
# Dotted names that are file names or hosts, not options.
_NOT_OPTION_SUFFIXES = frozenset({"md", "toml", "json", "txt", "yaml", "yml", "log", "lock", "sh", "com", "org",
                                  "net", "io", "html", "adoc", "py", "conf", "cfg", "ini", "d"})
# Rendered pages, whose sources sit beside them.
RENDERED = (".html", ".htm")


def _resolve(from_path: str, target: str) -> str | None:
    """TARGET (relative to the document FROM_PATH) as a path from the docs root, without its
    anchor; None for a link out of the tree, to the web or to the same document."""
    target = target.split("#", 1)[0]
    if not target or ":" in target or target.startswith("/"):
        return None
    joined = posixpath.normpath(posixpath.join(posixpath.dirname(from_path), target))
    if joined.startswith("..") or joined == from_path:
        return None
    stem, extension = posixpath.splitext(joined)
    if extension in RENDERED or not extension:
        # A link to the rendered page of a source beside it: the source has the reader's extension.
        joined = stem + posixpath.splitext(from_path)[1]
    return joined if joined != from_path else None


def linked_documents(passage: Passage) -> list[str]:
    """The documents PASSAGE links to, in the order it names them, each once."""
    found: list[str] = []
    for pattern in (_MARKDOWN_LINK, _ASCIIDOC_LINK, _MANUAL_LINK):
        for match in pattern.finditer(passage.text):
            target = _resolve(passage.path, match.group(1))
            if target and target not in found:
                found.append(target)
    return found


def named_options(passage: Passage) -> list[str]:
    """Option names PASSAGE mentions ("backup.keep", "--max-connections"), outside its own term."""
    text = passage.text
    if passage.kind in ("term", "row"):
        text = text.split("\n", 1)[1] if "\n" in text else ""
    names: list[str] = []
    for match in _QUOTED_NAME.finditer(text):
        name = match.group(1)
        if name.rsplit(".", 1)[1].lower() not in _NOT_OPTION_SUFFIXES and name not in names:
            names.append(name)
    for pattern in (_LONG_OPTION, _QUOTED_IDENTIFIER):
        for match in pattern.finditer(text):
            if match.group(1) not in names:
                names.append(match.group(1))
    return names


def describes(passage: Passage, name: str) -> bool:
    """Whether PASSAGE is where NAME is described: a term or table row that names it, a list item
    that starts with it (an API's options: "* `highWaterMark` {number} ... **Default:** `16384`"),
    or the start of a section whose title names it (an API's property: "### `Pool.maxSize`")."""
    named = r"(?<![\w\-.])" + re.escape(name) + r"(?![\w\-]|\.\w)"
    if passage.kind == "heading" and re.search(named, passage.text.split("\n", 1)[0]):
        return True  # the passage that opens the section, its title line first
    if passage.kind in ("term", "row"):
        head = passage.text.split("\n")[-1] if passage.kind == "row" else passage.text.split("\n", 1)[0]
        return re.search(named, head) is not None
    return re.search(r"^\s*[-*+]\s+`?" + named, passage.text, re.M) is not None
