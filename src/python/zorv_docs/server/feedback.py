"""POST /v1/feedback: a reader's verdict on an answer, `{"answer_id": "...", "helpful": true|false,
"comment"?: "..."}`. Kept in the log when the server keeps one; an unknown answer is a 404."""

from __future__ import annotations

import anyio.to_thread
from starlette.requests import Request
from starlette.responses import JSONResponse

from .conversations import Conversations
from .errors import ApiError
from .feedback_log import FeedbackLog
from .questions import checked_text, json_object, read_capped_body

MAX_COMMENT_CHARS = 2000


class FeedbackEndpoint:
    def __init__(self, conversations: Conversations, log: FeedbackLog | None):
        self.conversations = conversations
        self.log = log

    def known(self, answer_id: str) -> bool:
        try:
            self.conversations.answer(answer_id)
            return True
        except ApiError:
            # An answer whose conversation has ended is still known to the log that kept it.
            return self.log is not None and self.log.has_answer(answer_id)

    async def give(self, request: Request) -> JSONResponse:
        document = json_object(await read_capped_body(request), frozenset({"answer_id", "helpful", "comment"}),
                               '{"answer_id": "...", "helpful": true}')
        answer_id = document.get("answer_id")
        if not isinstance(answer_id, str) or not answer_id:
            raise ApiError(400, '"answer_id" must be a non-empty string')
        helpful = document.get("helpful")
        if not isinstance(helpful, bool):
            raise ApiError(400, '"helpful" must be true or false')
        comment = document.get("comment")
        if comment is not None:
            comment = checked_text(comment, "comment", MAX_COMMENT_CHARS).strip()
        if not await anyio.to_thread.run_sync(self.known, answer_id):
            raise ApiError(404, f"no answer {answer_id!r} (unknown, or its conversation expired)")
        if self.log is not None:
            await anyio.to_thread.run_sync(self.log.log_feedback, answer_id, helpful, comment)
        return JSONResponse({"answer_id": answer_id, "logged": self.log is not None})
