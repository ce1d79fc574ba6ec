"""The opt-in log of questions, answers and feedback, in one SQLite file.

Docs teams read it (`zorv-docs-server report --log-db PATH`) to find what their docs do not answer.
Questions are their askers' data: the log is written only when a file is named, the file is made
readable by its owner alone, it never holds a key or a token (only the question, the answer, the
documents cited, and the feedback), and rows older than the retention are deleted as new ones come.
"""

from __future__ import annotations

import json
import os
import sqlite3
import threading
import time
from collections.abc import Callable

from .conversations import AnswerRecord

DEFAULT_RETENTION_DAYS = 90.0
SECONDS_PER_DAY = 86400.0

SCHEMA = """
CREATE TABLE IF NOT EXISTS answers (
  answer_id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL,
  asked_at REAL NOT NULL,         -- seconds since the epoch
  question TEXT NOT NULL,
  answer TEXT NOT NULL,
  not_found INTEGER NOT NULL,     -- 1 when the answer is the not-found sentence
  documents TEXT NOT NULL         -- the documents cited, a JSON array
);
CREATE TABLE IF NOT EXISTS feedback (
  answer_id TEXT NOT NULL REFERENCES answers(answer_id) ON DELETE CASCADE,
  given_at REAL NOT NULL,
  helpful INTEGER NOT NULL,
  comment TEXT
);
CREATE INDEX IF NOT EXISTS answers_asked_at ON answers(asked_at);
CREATE INDEX IF NOT EXISTS feedback_answer ON feedback(answer_id);
"""


def create_private(path: str) -> None:
    """Makes the file, readable and writable by its owner only, when it does not exist yet."""
    try:
        os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
    except FileExistsError:
        pass


class FeedbackLog:
    def __init__(self, path: str, retention_days: float = DEFAULT_RETENTION_DAYS,
                 clock: Callable[[], float] = time.time):
        if isinstance(retention_days, bool) or not isinstance(retention_days, (int, float)) or retention_days <= 0:
            raise ValueError(f"log retention must be a positive number of days, not {retention_days!r}")
        self.retention_seconds = retention_days * SECONDS_PER_DAY
        self.clock = clock
        self._lock = threading.Lock()
        try:
            create_private(path)
            self._db = sqlite3.connect(path, check_same_thread=False, isolation_level=None)
            self._db.execute("PRAGMA foreign_keys = ON")
            self._db.executescript(SCHEMA)
        except (OSError, sqlite3.Error) as error:
            raise RuntimeError(f"cannot open the log {path!r}: {error}") from None
        self.forget_old()

    def forget_old(self) -> None:
        with self._lock:
            self._db.execute("DELETE FROM answers WHERE asked_at < ?", (self.clock() - self.retention_seconds,))

    def log_answer(self, record: AnswerRecord) -> None:
        self.forget_old()
        with self._lock:
            self._db.execute(
                "INSERT INTO answers VALUES (?, ?, ?, ?, ?, ?, ?)",
                (record.answer_id, record.conversation_id, self.clock(), record.turn.question, record.turn.answer,
                 int(record.not_found), json.dumps(list(record.documents))))

    def has_answer(self, answer_id: str) -> bool:
        with self._lock:
            return self._db.execute("SELECT 1 FROM answers WHERE answer_id = ?", (answer_id,)).fetchone() is not None

    def log_feedback(self, answer_id: str, helpful: bool, comment: str | None) -> None:
        with self._lock:
            self._db.execute("INSERT INTO feedback VALUES (?, ?, ?, ?)", (answer_id, self.clock(), int(helpful), comment))

    def close(self) -> None:
        with self._lock:
            self._db.close()
