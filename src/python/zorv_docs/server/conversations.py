"""Conversations kept in memory, so that a question can follow up on the ones before it.

Each answer gets an id, and belongs to a conversation with an id of its own. The store is bounded
three ways: at most MAX_CONVERSATIONS at once (the one unused longest goes first), the last
MAX_TURNS turns of each (older ones are dropped), and CONVERSATION_TTL_SECONDS since a
conversation's last question (after that its id is unknown). Nothing is written to disk here.
"""

from __future__ import annotations

import secrets
import threading
import time
from collections import OrderedDict
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field

from .errors import ApiError
from .follow_up import Turn

MAX_CONVERSATIONS = 1000
MAX_TURNS = 10
CONVERSATION_TTL_SECONDS = 3600.0


def new_id() -> str:
    return secrets.token_hex(16)


@dataclass(frozen=True)
class AnswerRecord:
    """What is kept of one answer, for the feedback on it."""

    answer_id: str
    conversation_id: str
    turn: Turn
    not_found: bool
    documents: tuple[str, ...]


@dataclass
class Conversation:
    id: str
    last_used: float
    answers: list[AnswerRecord] = field(default_factory=list)

    @property
    def turns(self) -> list[Turn]:
        return [record.turn for record in self.answers]


class Conversations:
    def __init__(self, limit: int = MAX_CONVERSATIONS, max_turns: int = MAX_TURNS,
                 ttl_seconds: float = CONVERSATION_TTL_SECONDS, clock: Callable[[], float] | None = None):
        self.limit = limit
        self.max_turns = max_turns
        self.ttl_seconds = ttl_seconds
        self.clock = clock or time.monotonic
        self._lock = threading.Lock()
        self._conversations: OrderedDict[str, Conversation] = OrderedDict()  # least recently used first
        self._answers: dict[str, Conversation] = {}

    def _drop_expired(self, now: float) -> None:
        while self._conversations:
            oldest = next(iter(self._conversations.values()))
            if now - oldest.last_used < self.ttl_seconds and len(self._conversations) <= self.limit:
                return
            self._forget(oldest)

    def _forget(self, conversation: Conversation) -> None:
        del self._conversations[conversation.id]
        for record in conversation.answers:
            self._answers.pop(record.answer_id, None)

    def earlier_turns(self, conversation_id: str) -> list[Turn]:
        """The turns of a conversation to continue; a 404 naming it when it is unknown or expired."""
        with self._lock:
            self._drop_expired(self.clock())
            conversation = self._conversations.get(conversation_id)
            if conversation is None:
                raise ApiError(404, f"no conversation {conversation_id!r} (unknown, or it expired after "
                                    f"{self.ttl_seconds / 60:g} minutes without a question)")
            return conversation.turns

    def record(self, conversation_id: str | None, earlier: Sequence[Turn], turn: Turn, not_found: bool,
               documents: Sequence[str]) -> AnswerRecord:
        """Adds an answered turn to its conversation (a new one when `conversation_id` is None or
        it ended meanwhile, started with the `earlier` turns) and returns what is kept of it."""
        with self._lock:
            now = self.clock()
            self._drop_expired(now)
            conversation = self._conversations.get(conversation_id) if conversation_id else None
            if conversation is None:
                conversation = Conversation(conversation_id or new_id(), now)
                conversation.answers = [AnswerRecord("", conversation.id, earlier_turn, False, ())
                                        for earlier_turn in earlier]
                self._conversations[conversation.id] = conversation
            record = AnswerRecord(new_id(), conversation.id, turn, not_found, tuple(documents))
            conversation.answers.append(record)
            for dropped in conversation.answers[: -self.max_turns]:
                self._answers.pop(dropped.answer_id, None)
            conversation.answers = conversation.answers[-self.max_turns:]
            conversation.last_used = now
            self._conversations.move_to_end(conversation.id)
            self._answers[record.answer_id] = conversation
            self._drop_expired(now)
            return record

    def answer(self, answer_id: str) -> AnswerRecord:
        """An answer still kept; a 404 naming it otherwise."""
        with self._lock:
            self._drop_expired(self.clock())
            conversation = self._answers.get(answer_id)
            for record in conversation.answers if conversation else ():
                if record.answer_id == answer_id:
                    return record
        raise ApiError(404, f"no answer {answer_id!r} (unknown, or its conversation expired)")

    def __len__(self) -> int:
        with self._lock:
            return len(self._conversations)
