"""An index of a whole documentation tree: every text document cut into passages, ranked with BM25.

A small model finds the page that answers only if it is shown it; a grep of the question's words
returns the first matches in the order the tree is walked, and a common word fills them from a
handful of files. The index ranks every passage of the tree at once (SQLite's FTS5, Porter
stemming) by three columns: the words of its document's path, the titles of its section, and its
text, the path counting most, since a page named after a subject is where the docs treat it.

One SQLite file per tree, in the cache directory, named after the tree's real root. Building is
incremental: a refresh lists the tree, re-reads only the files whose size or modification time
changed, and drops the passages of files that are gone, all in one transaction, so a reader (in
WAL mode) sees the index before or after it, never half of it. Builders of the same tree take
turns on a lock file; the second finds the work done. Files are listed and read through the run's
own confined tools (tree_files).
"""

from __future__ import annotations

import contextlib
import fcntl
import hashlib
import os
import sqlite3
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Iterator

from .candidates import name_words
from .passages import split_passages
from .ranking import match_expression
from .pinned import cache_dir
from .tree_files import MAX_DOCUMENT_BYTES, Call, Listed, list_documents, read_documents, tool_caller
from .words import content_tokens, tokens

# Raised whenever what is stored changes meaning (the passage cutter, the columns): an index of
# another format is built again from scratch.
INDEX_FORMAT = "2"
# BM25 weights of the columns: the path's words, the section's titles, the passage's text.
PATH_WEIGHT = 2.0
PLACE_WEIGHT = 1.0
TEXT_WEIGHT = 1.0
# Passages taken from the ranking before they are grouped into documents.
RANKED_PASSAGES = 400
# How long a builder waits for another one building the same tree.
LOCK_TIMEOUT_SECS = 3600


def index_file(root: str) -> Path:
    """Where the index of the tree at ROOT lives (one per real root path)."""
    real = os.path.realpath(root)
    digest = hashlib.sha256(real.encode()).hexdigest()[:24]
    return cache_dir() / "indexes" / f"{digest}.sqlite"


def path_words(path: str) -> str:
    """The words of a document's path: its folders' and its name's, extensions left out
    ("library/http.server.rst.txt" is "library http server")."""
    folders = path.split("/")[:-1]
    return " ".join([*(word for folder in folders for word in tokens(folder)), *name_words(path)])


@dataclass(frozen=True)
class Progress:
    files_done: int
    files_total: int
    bytes_done: int
    bytes_total: int
    seconds: float

    def seconds_left(self) -> float | None:
        if not self.bytes_done or self.bytes_done >= self.bytes_total:
            return None
        return self.seconds * (self.bytes_total - self.bytes_done) / self.bytes_done


@dataclass(frozen=True)
class Refreshed:
    files: int  # text documents in the tree
    read: int  # of them, read because they were new or changed
    removed: int
    passages: int  # in the whole index
    seconds: float
    cut: list[str] = field(default_factory=list)  # documents longer than a read: their start indexed


@dataclass(frozen=True)
class DocumentHit:
    path: str
    bytes: int
    score: float  # higher is better
    passages: list[tuple[int, int]]  # the matching passages' line spans, best first


_SCHEMA = """
CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE files(path TEXT PRIMARY KEY, bytes INTEGER NOT NULL, mtime_ns INTEGER NOT NULL);
CREATE TABLE passages(id INTEGER PRIMARY KEY, path TEXT NOT NULL, first_line INTEGER NOT NULL,
                      last_line INTEGER NOT NULL, heading TEXT NOT NULL, trail TEXT NOT NULL,
                      kind TEXT NOT NULL, text TEXT NOT NULL);
CREATE INDEX passages_by_path ON passages(path, first_line);
CREATE VIRTUAL TABLE passage_words USING fts5(path, place, body, content='', tokenize='porter unicode61');
"""


class TreeIndex:
    """The index of the tree at ROOT (kept in FILE, by default in the cache directory)."""

    def __init__(self, root: str, file: Path | None = None):
        self.root = os.path.realpath(root)
        self.file = Path(file) if file is not None else index_file(self.root)

    # Reading ------------------------------------------------------------------------------------

    @contextlib.contextmanager
    def _reader(self) -> Iterator[sqlite3.Connection | None]:
        """A read-only connection, or None while no complete index exists."""
        if not self.file.exists():
            yield None
            return
        db = sqlite3.connect(f"file:{self.file}?mode=ro", uri=True, timeout=30)
        try:
            complete = db.execute("SELECT value FROM meta WHERE key = 'format'").fetchone()
            yield db if complete and complete[0] == INDEX_FORMAT else None
        except sqlite3.DatabaseError:
            yield None
        finally:
            db.close()

    def exists(self) -> bool:
        with self._reader() as db:
            return db is not None

    def paths(self) -> set[str]:
        with self._reader() as db:
            return {path for (path,) in db.execute("SELECT path FROM files")} if db else set()

    def top_level(self) -> set[str]:
        """The names directly under the root that hold an indexed document."""
        return {path.split("/", 1)[0] for path in self.paths()}

    def documents_for(self, query: str, count: int) -> list[DocumentHit]:
        """The COUNT documents whose passages fit QUERY best (any of its content words), best first;
        a document scores as its best passage."""
        terms = content_tokens(query)
        if not terms:
            return []
        with self._reader() as db:
            if db is None:
                return []
            rows = db.execute(
                "SELECT p.path, f.bytes, p.first_line, p.last_line, "
                f"bm25(passage_words, {PATH_WEIGHT}, {PLACE_WEIGHT}, {TEXT_WEIGHT}) AS score "
                "FROM passage_words JOIN passages p ON p.id = passage_words.rowid JOIN files f ON f.path = p.path "
                "WHERE passage_words MATCH ? ORDER BY score LIMIT ?",
                (match_expression(terms), RANKED_PASSAGES)).fetchall()
        hits: dict[str, DocumentHit] = {}
        for path, size, first, last, score in rows:  # best first: bm25() is lower for a better match
            hit = hits.setdefault(path, DocumentHit(path, size, -score, []))
            hit.passages.append((first, last))
        return list(hits.values())[:count]

    def around(self, path: str, first: int, last: int) -> tuple[int, int]:
        """The lines from the start of the passage before FIRST..LAST to the end of the one after:
        a window that starts and ends where passages do (never inside a code block), with the
        sentence that leads into the passage and the one that follows it."""
        with self._reader() as db:
            if db is None:
                return first, last
            before = db.execute("SELECT first_line FROM passages WHERE path = ? AND first_line < ? "
                                "ORDER BY first_line DESC LIMIT 1", (path, first)).fetchone()
            after = db.execute("SELECT last_line FROM passages WHERE path = ? AND first_line > ? "
                               "ORDER BY first_line LIMIT 1", (path, last)).fetchone()
        return (before[0] if before else first), max(last, after[0] if after else last)

    def section_at(self, path: str, line: int) -> tuple[str, str] | None:
        """The heading and trail of the passage of PATH that holds LINE."""
        with self._reader() as db:
            if db is None:
                return None
            row = db.execute("SELECT heading, trail FROM passages WHERE path = ? AND first_line <= ? "
                             "ORDER BY first_line DESC LIMIT 1", (path, line)).fetchone()
        return (row[0], row[1]) if row else None

    # Building -----------------------------------------------------------------------------------

    @contextlib.contextmanager
    def _builder_lock(self) -> Iterator[None]:
        self.file.parent.mkdir(parents=True, exist_ok=True)
        with open(str(self.file) + ".lock", "w") as lock:
            deadline = time.monotonic() + LOCK_TIMEOUT_SECS
            while True:
                try:
                    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    break
                except BlockingIOError:
                    if time.monotonic() > deadline:
                        raise TimeoutError(f"another process has been building {self.file} for an hour") from None
                    time.sleep(0.2)
            try:
                yield
            finally:
                fcntl.flock(lock, fcntl.LOCK_UN)

    def _writer(self) -> sqlite3.Connection:
        """A connection to write the index with; a file of another format, or one that is no
        database (damaged, or not ours), is replaced by an empty one. Called under the lock."""
        db = sqlite3.connect(self.file, timeout=60, isolation_level=None)
        try:
            db.execute("PRAGMA journal_mode=WAL")
            stored = db.execute("SELECT value FROM meta WHERE key = 'format'").fetchone()
            if stored is not None and stored[0] == INDEX_FORMAT:
                return db
        except sqlite3.DatabaseError:
            pass
        db.close()
        for suffix in ("", "-wal", "-shm"):
            with contextlib.suppress(FileNotFoundError):
                os.remove(str(self.file) + suffix)
        db = sqlite3.connect(self.file, timeout=60, isolation_level=None)
        db.execute("PRAGMA journal_mode=WAL")
        return db

    def refresh(self, progress: Callable[[Progress], None] | None = None, call: Call | None = None,
                warn: Callable[[str], None] = lambda _: None) -> Refreshed:
        """Brings the index up to date with the tree: new and changed files read and cut, deleted
        ones dropped. Raises tree_files.TreeError when the tree cannot be listed."""
        started = time.monotonic()
        call = call or tool_caller(self.root)
        with self._builder_lock():
            db = self._writer()
            try:
                return self._refresh(db, call, started, progress, warn)
            finally:
                db.close()

    def _refresh(self, db: sqlite3.Connection, call: Call, started: float,
                 progress: Callable[[Progress], None] | None, warn: Callable[[str], None]) -> Refreshed:
        listed = list_documents(self.root, call, warn)
        db.execute("BEGIN IMMEDIATE")
        try:
            fresh = not db.execute("SELECT count(*) FROM sqlite_master WHERE name = 'meta'").fetchone()[0]
            if fresh:
                for statement in _SCHEMA.split(";"):
                    if statement.strip():
                        db.execute(statement)
            known = {path: (size, mtime) for path, size, mtime in db.execute("SELECT * FROM files")}
            now = {item.path for item in listed}
            gone = [path for path in known if path not in now]
            for path in gone:
                self._forget(db, path)
            stale = [item for item in listed if known.get(item.path) != (item.bytes, item.mtime_ns)]
            cut = self._read_into(db, call, stale, started, progress)
            db.execute("INSERT OR REPLACE INTO meta VALUES ('format', ?), ('root', ?), ('refreshed', ?)",
                       (INDEX_FORMAT, self.root, str(time.time())))
            passages = db.execute("SELECT count(*) FROM passages").fetchone()[0]
            db.execute("COMMIT")
        except BaseException:
            db.execute("ROLLBACK")
            raise
        for path in cut:
            warn(f"{path} is longer than {MAX_DOCUMENT_BYTES} bytes: only its start is indexed")
        return Refreshed(len(listed), len(stale), len(gone), passages, time.monotonic() - started, cut)

    @staticmethod
    def _forget(db: sqlite3.Connection, path: str) -> None:
        # The full-text table keeps no copy of the text (the passages table has it): a row is taken
        # out of it by repeating what was put in.
        rows = db.execute("SELECT id, trail, heading, text FROM passages WHERE path = ?", (path,)).fetchall()
        for passage_id, trail, heading, text in rows:
            db.execute("INSERT INTO passage_words(passage_words, rowid, path, place, body) "
                       "VALUES ('delete', ?, ?, ?, ?)", (passage_id, path_words(path), f"{trail} {heading}", text))
        db.execute("DELETE FROM passages WHERE path = ?", (path,))
        db.execute("DELETE FROM files WHERE path = ?", (path,))

    def _read_into(self, db: sqlite3.Connection, call: Call, stale: list[Listed], started: float,
                   progress: Callable[[Progress], None] | None) -> list[str]:
        total_bytes = sum(item.bytes for item in stale)
        files_done = bytes_done = 0
        cut: list[str] = []
        for batch, documents in read_documents(call, stale):
            for item in batch:
                self._forget(db, item.path)
            for document in documents:
                self._add(db, document.path, document.text)
                if document.truncated:
                    cut.append(document.path)
            for item in batch:
                db.execute("INSERT OR REPLACE INTO files VALUES (?, ?, ?)", (item.path, item.bytes, item.mtime_ns))
            files_done += len(batch)
            bytes_done += sum(item.bytes for item in batch)
            if progress is not None:
                progress(Progress(files_done, len(stale), bytes_done, total_bytes, time.monotonic() - started))
        return cut

    @staticmethod
    def _add(db: sqlite3.Connection, path: str, text: str) -> None:
        where = path_words(path)
        for passage in split_passages(path, text):
            cursor = db.execute(
                "INSERT INTO passages(path, first_line, last_line, heading, trail, kind, text) "
                "VALUES (?, ?, ?, ?, ?, ?, ?)",
                (passage.path, passage.first_line, passage.last_line, passage.heading, passage.trail,
                 passage.kind, passage.text))
            db.execute("INSERT INTO passage_words(rowid, path, place, body) VALUES (?, ?, ?, ?)",
                       (cursor.lastrowid, where, f"{passage.trail} {passage.heading}", passage.text))
