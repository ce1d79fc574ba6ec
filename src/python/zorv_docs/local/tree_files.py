"""A documentation tree's text documents, listed and read through the run's own confined tools.

The index never opens a file itself: it lists each directory with `docs_list` and reads with
`docs_read_many`, the C++ tool bodies a run uses (`_core._DocsTools`), so whatever they refuse
(a path or a link out of the root, a pipe, a device) the index cannot reach either, and a huge file
is read only up to the tools' byte limit. Only a listed file's modification time is taken from the
file system, without following links, to tell a changed file from an unchanged one.
"""

from __future__ import annotations

import json
import os
import posixpath
from dataclasses import dataclass
from typing import Callable, Iterator

# The documents the tools search and outline, by extension: the index holds the same ones.
TEXT_EXTENSIONS = frozenset({"md", "mdx", "txt", "rst", "adoc", "json", "yaml", "yml", "toml"})
# The tools' own limits: entries of one listing, documents and bytes of one read.
MAX_LISTED = 2000
MAX_READ_DOCUMENTS = 50
MAX_DOCUMENT_BYTES = 1_000_000
# Documents are read in batches of at most this many bytes, so a build's memory stays small.
BATCH_BYTES = 8_000_000


class TreeError(RuntimeError):
    """The tree cannot be listed or read (its root is gone, or a tool failed)."""


@dataclass(frozen=True)
class Listed:
    path: str  # root-relative slash path, as the tools write it
    bytes: int
    mtime_ns: int


@dataclass(frozen=True)
class Read:
    path: str
    text: str
    truncated: bool  # longer than MAX_DOCUMENT_BYTES: only its start is indexed


Call = Callable[[str, dict], dict]


def tool_caller(root: str) -> Call:
    """A function calling the docs tools of ROOT by name with a JSON-able arguments object."""
    from .. import _core

    try:
        tools = _core._DocsTools(root)
    except RuntimeError as error:
        raise TreeError(f"cannot open the docs tree {root}: {error}") from None

    def call(name: str, arguments: dict) -> dict:
        text, is_error = tools.call(name, json.dumps(arguments))
        result = json.loads(text)
        if is_error:
            raise TreeError(f"{name} failed: {result.get('error', text)}")
        return result

    return call


def is_text_document(path: str) -> bool:
    name = posixpath.basename(path)
    stem, dot, extension = name.rpartition(".")
    return bool(dot and stem) and extension.lower() in TEXT_EXTENSIONS


def _modified_ns(root: str, path: str) -> int:
    try:
        return os.stat(os.path.join(root, path), follow_symlinks=False).st_mtime_ns
    except OSError:
        return -1  # gone since it was listed: read again, and the read tells


def list_documents(root: str, call: Call, warn: Callable[[str], None] = lambda _: None) -> list[Listed]:
    """Every text document under ROOT, directory by directory (breadth first, each by name).
    Index files (AI_INDEX.md) only point elsewhere and are left out, and so is anything that is not
    a regular file (the listing's size is null). A directory is listed once, however many links lead
    to it; one with more entries than a listing holds is indexed in part, and WARN says so."""
    found: list[Listed] = []
    queue, seen = [""], {""}
    while queue:
        directory = queue.pop(0)
        arguments = {"max_entries": MAX_LISTED, **({"path": directory} if directory else {})}
        listing = call("docs_list", arguments)
        if listing.get("truncated") and len(listing.get("entries", [])) >= MAX_LISTED:
            warn(f"{directory or '.'} holds more than {MAX_LISTED} entries: only the first {MAX_LISTED} "
                 "by name are indexed")
        for entry in listing.get("entries", []):
            path = entry.get("path")
            if not isinstance(path, str) or path in seen:
                continue
            seen.add(path)
            if entry.get("kind") == "dir":
                queue.append(path)
            elif isinstance(entry.get("bytes"), int) and not entry.get("is_index") and is_text_document(path):
                found.append(Listed(path, entry["bytes"], _modified_ns(root, path)))
    return found


def _batches(listed: list[Listed]) -> Iterator[list[Listed]]:
    batch: list[Listed] = []
    size = 0
    for item in listed:
        cost = min(item.bytes, MAX_DOCUMENT_BYTES)
        if batch and (len(batch) == MAX_READ_DOCUMENTS or size + cost > BATCH_BYTES):
            yield batch
            batch, size = [], 0
        batch.append(item)
        size += cost
    if batch:
        yield batch


def read_documents(call: Call, listed: list[Listed]) -> Iterator[tuple[list[Listed], list[Read]]]:
    """LISTED read in batches: each batch with the documents it gave (a file that vanished or
    became something else since it was listed is left out)."""
    for batch in _batches(listed):
        result = call("docs_read_many", {"paths": [item.path for item in batch],
                                         "max_bytes_per_document": MAX_DOCUMENT_BYTES})
        read = [Read(document["path"], document["content"], bool(document.get("truncated")))
                for document in result.get("documents", [])
                if isinstance(document.get("path"), str) and isinstance(document.get("content"), str)]
        yield batch, read
