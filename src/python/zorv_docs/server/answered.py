"""What the server adds beside a run's result, after the run: the answer's and its conversation's
ids, whether it is the not-found sentence, the documents the run read, and the evidence for it.
The run's own result is never changed; these members go beside its keys."""

from __future__ import annotations

from typing import Any

from .conversations import Conversations
from .evidence import ReadDocument, answer_evidence
from .feedback_log import FeedbackLog
from .follow_up import Turn, question_with_history
from .not_found import is_not_found
from .questions import AnswerRequest


class AnswerBook:
    def __init__(self, conversations: Conversations, read_document: ReadDocument, log: FeedbackLog | None):
        self.conversations = conversations
        self.read_document = read_document
        self.log = log

    def earlier_turns(self, request: AnswerRequest) -> list[Turn]:
        """The turns the question follows; a 404 for a conversation that is unknown or expired."""
        if request.conversation_id is not None:
            return self.conversations.earlier_turns(request.conversation_id)
        return list(request.history)

    @staticmethod
    def run_question(request: AnswerRequest, earlier: list[Turn]) -> str:
        return question_with_history(request.question, earlier)

    def complete(self, request: AnswerRequest, earlier: list[Turn], result: dict[str, Any],
                 documents_read: list[str]) -> dict[str, Any]:
        """The members that go beside RESULT's keys; the turn is kept, and logged when the log is
        on. Reads documents: call it off the event loop."""
        answer = result["answer"]
        not_found = is_not_found(answer)
        record = self.conversations.record(request.conversation_id, earlier, Turn(request.question, answer),
                                           not_found, result["related_documents"])
        if self.log is not None:
            self.log.log_answer(record)
        return {
            "answer_id": record.answer_id,
            "conversation_id": record.conversation_id,
            "not_found": not_found,
            "documents_read": documents_read,
            "evidence": answer_evidence(result, self.read_document),
        }
