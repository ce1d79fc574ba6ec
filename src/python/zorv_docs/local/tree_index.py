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

With an embedding model (embedder), each passage also gets a vector, and a query ranks passages
both by BM25 and by how close their vectors are to its own, the two rankings fused by rank. The
vectors are filled after the words, in batches that are each committed, so an interrupted build
goes on where it stopped; until every passage has one, the index ranks by BM25 alone.
"""

from __future__ import annotations

import contextlib
import fcntl
import hashlib
import os
import sqlite3
import time
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import Callable, Iterator

from .candidates import name_words
from .embedder import Embedder
from .passages import Passage, split_passages
from .rank_fusion import fuse
from .ranking import match_expression
from .pinned import cache_dir
from .tree_files import MAX_DOCUMENT_BYTES, Call, Listed, list_documents, read_documents, tool_caller
from .words import content_tokens, tokens

# Raised whenever what is stored changes meaning (the passage cutter, the columns): an index of
# another format is built again from scratch.
INDEX_FORMAT = "3"
# BM25 weights of the columns: the path's words, the section's titles, the passage's text.
PATH_WEIGHT = 2.0
PLACE_WEIGHT = 1.0
TEXT_WEIGHT = 1.0
# Passages taken from each ranking before they are fused and grouped into documents.
RANKED_PASSAGES = 400
# Passages embedded and committed together while vectors are filled: a refresh waits for one such
# batch at most (a few seconds).
EMBEDDED_TOGETHER = 128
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


def embedded_text(path: str, heading: str, text: str) -> str:
    """What a passage's vector is made from: where it is (its path's words and section title) and
    what it says."""
    return f"{path_words(path)} {heading}\n{text}"


def _seconds_left(done: float, total: float, seconds: float) -> float | None:
    """The time the rest takes at the pace so far; None before any or after all is done."""
    if not done or done >= total:
        return None
    return seconds * (total - done) / done


@dataclass(frozen=True)
class Progress:
    files_done: int
    files_total: int
    bytes_done: int
    bytes_total: int
    seconds: float

    def seconds_left(self) -> float | None:
        return _seconds_left(self.bytes_done, self.bytes_total, self.seconds)


@dataclass(frozen=True)
class Embedding:
    """How far the filling of the passages' vectors is."""
    done: int
    total: int
    seconds: float

    def seconds_left(self) -> float | None:
        return _seconds_left(self.done, self.total, self.seconds)


@dataclass(frozen=True)
class Refreshed:
    files: int  # text documents in the tree
    read: int  # of them, read because they were new or changed
    removed: int
    passages: int  # in the whole index
    seconds: float
    cut: list[str] = field(default_factory=list)  # documents longer than a read: their start indexed
    embedded: int = 0  # passages given a vector in this refresh


@dataclass(frozen=True)
class _Vectors:
    stamp: str  # the fill they were read after
    ids: list[int]  # the passage of each row
    matrix: object  # numpy float16, a row per passage
    row_at: dict[tuple[str, int], int]  # a passage's row by its path and first line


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
CREATE TABLE vectors(id INTEGER PRIMARY KEY, vector BLOB NOT NULL);
"""


class TreeIndex:
    """The index of the tree at ROOT (kept in FILE, by default in the cache directory)."""

    def __init__(self, root: str, file: Path | None = None, embedder: Embedder | None = None):
        self.root = os.path.realpath(root)
        self.file = Path(file) if file is not None else index_file(self.root)
        self.embedder = embedder
        # The vectors in memory, as of the fill they were read after.
        self._matrix: _Vectors | None = None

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
        """The COUNT documents whose passages fit QUERY best, best first; a document scores as its
        best passage. Passages are ranked by BM25 (any of the query's content words), fused with
        the ranking by meaning when every passage has a vector."""
        with self._reader() as db:
            if db is None:
                return []
            rankings = [self._ranked_by_words(db, query)]
            if (vectors := self._vectors(db)) is not None:
                rankings.append(self._ranked_by_meaning(vectors, query))
            ranked = fuse([ranking for ranking in rankings if ranking])
            where = {row[0]: row[1:] for row in db.execute(
                "SELECT p.id, p.path, f.bytes, p.first_line, p.last_line FROM passages p JOIN files f ON f.path = p.path "
                f"WHERE p.id IN ({','.join('?' * len(ranked))})", [passage for passage, _ in ranked])}
        hits: dict[str, DocumentHit] = {}
        for passage, score in ranked:
            if passage not in where:  # gone since it was ranked
                continue
            path, size, first, last = where[passage]
            hit = hits.setdefault(path, DocumentHit(path, size, score, []))
            hit.passages.append((first, last))
        return list(hits.values())[:count]

    def passages_naming(self, path: str, name: str) -> list[Passage]:
        """The passages of PATH whose text holds every word of NAME (as the index cuts words), in
        document order."""
        terms = tokens(name)
        if not terms:
            return []
        with self._reader() as db:
            if db is None:
                return []
            rows = db.execute(
                "SELECT p.path, p.first_line, p.last_line, p.heading, p.text, p.kind, p.trail "
                "FROM passage_words w JOIN passages p ON p.id = w.rowid "
                "WHERE passage_words MATCH ? AND p.path = ? ORDER BY p.first_line",
                ("body : (" + " AND ".join(match_expression([term]) for term in terms) + ")", path)).fetchall()
        return [Passage(*row) for row in rows]

    @staticmethod
    def _ranked_by_words(db: sqlite3.Connection, query: str) -> list[int]:
        terms = content_tokens(query)
        if not terms:
            return []
        return [passage for (passage,) in db.execute(
            "SELECT rowid FROM passage_words WHERE passage_words MATCH ? "
            f"ORDER BY bm25(passage_words, {PATH_WEIGHT}, {PLACE_WEIGHT}, {TEXT_WEIGHT}) LIMIT ?",
            (match_expression(terms), RANKED_PASSAGES))]

    def _ranked_by_meaning(self, vectors: _Vectors, query: str) -> list[int]:
        similarity = vectors.matrix @ self.embedder.embed([query])[0].astype(vectors.matrix.dtype)
        best = similarity.argsort()[::-1][:RANKED_PASSAGES]
        return [vectors.ids[i] for i in best]

    def closest(self, query: str, places: list[tuple[str, int]]) -> list[int]:
        """Of the passages at PLACES ((path, first line) each), the positions of those the index holds
        a vector for, closest in meaning to QUERY first; [] when the index has no complete vectors."""
        with self._reader() as db:
            vectors = self._vectors(db) if db is not None else None
        if vectors is None:
            return []
        known = [(position, vectors.row_at[place]) for position, place in enumerate(places) if place in vectors.row_at]
        if not known:
            return []
        query_vector = self.embedder.embed([query])[0].astype(vectors.matrix.dtype)
        similarity = vectors.matrix[[row for _, row in known]] @ query_vector
        return [known[i][0] for i in similarity.argsort()[::-1]]

    def _vectors(self, db: sqlite3.Connection) -> _Vectors | None:
        """Every passage's vector when every passage has one from this index's embedder (the fill
        marked complete); None otherwise. Read once per completed fill, then kept in memory."""
        if self.embedder is None:
            return None
        stamp = dict(db.execute("SELECT key, value FROM meta WHERE key IN ('embedder', 'vectors')"))
        if stamp.get("embedder") != self.embedder.name or "vectors" not in stamp:
            return None
        if self._matrix is None or self._matrix.stamp != stamp["vectors"]:
            import numpy
            rows = db.execute("SELECT p.id, p.path, p.first_line, v.vector FROM passages p "
                              "LEFT JOIN vectors v ON v.id = p.id").fetchall()
            if any(vector is None for *_, vector in rows):
                return None
            matrix = numpy.frombuffer(b"".join(vector for *_, vector in rows), dtype=numpy.float16)
            self._matrix = _Vectors(stamp["vectors"], [row[0] for row in rows], matrix.reshape(len(rows), -1),
                                    {(row[1], row[2]): number for number, row in enumerate(rows)})
        return self._matrix

    def around(self, path: str, first: int, last: int) -> tuple[int, int]:
        """The lines from the start of the passage before FIRST..LAST to the end of the one after:
        a window that starts and ends where passages do, with the sentence that leads into the
        passage and the one that follows it. A window never starts inside a code block: the piece of
        a long example before the passage (cut where the block goes on, past its fence) would turn
        what follows it into code, its heading too, when the window is read alone."""
        with self._reader() as db:
            if db is None:
                return first, last
            before = db.execute("SELECT first_line, kind FROM passages WHERE path = ? AND first_line < ? "
                                "ORDER BY first_line DESC LIMIT 1", (path, first)).fetchone()
            if before is not None and before[1] == "code":
                before = None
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

    def refresh(self, progress: Callable[[Progress | Embedding], None] | None = None, call: Call | None = None,
                warn: Callable[[str], None] = lambda _: None, vectors: bool = True) -> Refreshed:
        """Brings the index up to date with the tree: new and changed files read and cut, deleted
        ones dropped; then, with an embedder and unless VECTORS is false, the passages without a
        vector given one (fill_vectors). Raises tree_files.TreeError when the tree cannot be listed."""
        started = time.monotonic()
        call = call or tool_caller(self.root)
        with self._builder_lock():
            db = self._writer()
            try:
                refreshed = self._refresh(db, call, started, progress, warn)
            finally:
                db.close()
        if self.embedder is not None and vectors:
            refreshed = replace(refreshed, embedded=self.fill_vectors(progress), seconds=time.monotonic() - started)
        return refreshed

    def fill_vectors(self, progress: Callable[[Embedding], None] | None = None,
                     stop: Callable[[], bool] = lambda: False) -> int:
        """Gives each passage without a vector one, a batch at a time, and returns how many it gave;
        stops before a batch once STOP() is true. Each batch is embedded and committed under the
        builders' lock and the lock let go between batches, so a refresh waits for one batch at most,
        and the next batch takes the passages it left without a vector."""
        started = time.monotonic()
        total = done = 0
        while not stop():
            with self._builder_lock():
                db = self._writer()
                try:
                    if not done:
                        total = self._forget_other_embedders(db)
                    embedded = self._embed_batch(db)
                    if not embedded:
                        self._mark_complete(db)
                finally:
                    db.close()
            if not embedded:
                break
            done += embedded
            if progress is not None:
                progress(Embedding(done, max(total, done), time.monotonic() - started))
        return done

    def _forget_other_embedders(self, db: sqlite3.Connection) -> int:
        """Drops vectors made by another model; returns how many passages have none."""
        stored = db.execute("SELECT value FROM meta WHERE key = 'embedder'").fetchone()
        if stored is None or stored[0] != self.embedder.name:
            db.execute("BEGIN IMMEDIATE")
            db.execute("DELETE FROM vectors")
            db.execute("INSERT OR REPLACE INTO meta VALUES ('embedder', ?)", (self.embedder.name,))
            db.execute("DELETE FROM meta WHERE key = 'vectors'")
            db.execute("COMMIT")
        return db.execute("SELECT count(*) FROM passages WHERE id NOT IN (SELECT id FROM vectors)").fetchone()[0]

    def _embed_batch(self, db: sqlite3.Connection) -> int:
        rows = db.execute("SELECT id, path, heading, text FROM passages WHERE id NOT IN (SELECT id FROM vectors) "
                          "ORDER BY id LIMIT ?", (EMBEDDED_TOGETHER,)).fetchall()
        vectors = self.embedder.embed([embedded_text(path, heading, text) for _, path, heading, text in rows]) if rows else []
        db.execute("BEGIN IMMEDIATE")
        db.executemany("INSERT INTO vectors VALUES (?, ?)",
                       [(row[0], vector.astype("float16").tobytes()) for row, vector in zip(rows, vectors)])
        db.execute("COMMIT")
        return len(rows)

    @staticmethod
    def _mark_complete(db: sqlite3.Connection) -> None:
        """Every passage has a vector: readers may use them. Whatever changes passages or vectors
        removes the mark first (a refresh, another model), so a new mark tells a reader to drop
        the vectors it keeps in memory."""
        if db.execute("SELECT value FROM meta WHERE key = 'vectors'").fetchone() is None:
            db.execute("INSERT OR REPLACE INTO meta VALUES ('vectors', ?)", (f"{time.time()}",))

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
            if stale or gone:  # the vectors kept in memory by readers no longer fit the passages
                db.execute("DELETE FROM meta WHERE key = 'vectors'")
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
            db.execute("DELETE FROM vectors WHERE id = ?", (passage_id,))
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
