"""A run's chat-completions request read as a conversation: the question, then each tool call the
run made with its parsed result.

Every part is parsed as JSON, never cut out of a string: a document that holds `","is_index":` or
an escaped quote is only text here. A tool result that is not a JSON object (cut short, or any
other text) is kept as an error result with that text, and the conversation goes on.
"""

from __future__ import annotations

import json
from dataclasses import dataclass, field

QUESTION_PREFIX = "Question: "
# The run's last call (its cap reached) says so in a message of its own.
LAST_CALL_MARK = "no tool can be called"


class RequestError(ValueError):
    """The request is not a chat-completions request this adapter can serve."""


@dataclass(frozen=True)
class Step:
    name: str
    arguments: dict
    result: dict  # the tool's JSON result; {"error": ...} when it failed or could not be read


@dataclass(frozen=True)
class Document:
    path: str
    content: str
    first_line: int = 1  # a window of lines read from a longer document starts here


@dataclass
class Conversation:
    question: str
    steps: list[Step] = field(default_factory=list)
    tools_offered: bool = True
    last_call: bool = False  # the run said no tool can be called any more

    def searches(self) -> list[Step]:
        return [step for step in self.steps if step.name == "docs_search" and "matches" in step.result]

    def searched_queries(self) -> list[str]:
        return [str(step.arguments.get("query", "")) for step in self.steps if step.name == "docs_search"]

    def listed_paths(self) -> list[str]:
        """The files the run's listings named (a listing tells the aid which documents exist)."""
        paths: list[str] = []
        for step in self.steps:
            entries = step.result.get("entries") if step.name == "docs_list" else None
            for entry in entries if isinstance(entries, list) else []:
                if isinstance(entry, dict) and entry.get("kind") == "file" and isinstance(entry.get("path"), str):
                    paths.append(entry["path"])
        return paths

    def result_bytes(self) -> int:
        """What the tool results hold, in bytes of JSON: the run keeps all of it in its context."""
        return sum(len(json.dumps(step.result, ensure_ascii=False).encode()) for step in self.steps)

    def reads(self) -> list[Step]:
        return [step for step in self.steps if documents_of(step)]

    def documents(self) -> list[Document]:
        """Every document (or window of one) read, each once (its first read), in the order read."""
        seen: dict[tuple[str, int], Document] = {}
        for step in self.steps:
            for document in documents_of(step):
                seen.setdefault((document.path, document.first_line), document)
        return list(seen.values())


def documents_of(step: Step) -> list[Document]:
    """The documents a read tool's result holds (index files left out: they only point)."""
    result = step.result
    if step.name in ("docs_read_many", "docs_read_range_many"):
        entries = result.get("documents") if isinstance(result.get("documents"), list) else []
    elif "content" in result:
        entries = [result]
    else:
        entries = []
    found = []
    for entry in entries:
        if (isinstance(entry, dict) and isinstance(entry.get("path"), str) and isinstance(entry.get("content"), str)
                and not entry.get("is_index")):
            start = entry.get("start_line")
            first_line = start if isinstance(start, int) and start > 0 else 1
            found.append(Document(entry["path"], entry["content"], first_line))
    return found


def _text(content) -> str:
    """A message's content as text: a string, or the text parts of a list of parts."""
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        return "".join(part.get("text", "") for part in content if isinstance(part, dict))
    return ""


def _question_of(user_text: str) -> str:
    first = user_text.strip().split("\n", 1)[0].strip()
    return first[len(QUESTION_PREFIX):].strip() if first.startswith(QUESTION_PREFIX) else user_text.strip()


def _parsed_result(content: str) -> dict:
    try:
        value = json.loads(content)
    except ValueError:
        return {"error": content.strip()[:500] or "the tool returned nothing"}
    return value if isinstance(value, dict) else {"error": f"the tool returned {type(value).__name__}, not an object"}


def _arguments(raw) -> dict:
    if isinstance(raw, dict):
        return raw
    try:
        value = json.loads(raw) if isinstance(raw, str) and raw.strip() else {}
    except ValueError:
        return {}
    return value if isinstance(value, dict) else {}


def read_conversation(request: dict) -> Conversation:
    """The conversation a request carries; RequestError when it holds no question."""
    messages = request.get("messages")
    if not isinstance(messages, list) or not messages:
        raise RequestError("`messages` must be a non-empty list")
    question = None
    pending: dict[str, tuple[str, dict]] = {}
    conversation = Conversation(question="", tools_offered=bool(request.get("tools")))
    for message in messages:
        if not isinstance(message, dict):
            raise RequestError("every message must be an object")
        role = message.get("role")
        if role in ("user", "system"):
            text = _text(message.get("content"))
            if role == "user" and question is None:
                question = _question_of(text)
            elif question is not None and LAST_CALL_MARK in text:
                conversation.last_call = True
        elif role == "assistant":
            for call in message.get("tool_calls") or []:
                function = call.get("function", {}) if isinstance(call, dict) else {}
                pending[str(call.get("id", ""))] = (str(function.get("name", "")), _arguments(function.get("arguments")))
        elif role == "tool":
            name, arguments = pending.pop(str(message.get("tool_call_id", "")), ("", {}))
            conversation.steps.append(Step(name, arguments, _parsed_result(_text(message.get("content")))))
    if not question:
        raise RequestError("the request holds no user message with a question")
    conversation.question = question
    return conversation
