"""`docs_answer`'s history (a follow-up question) and the evidence beside its result."""

import json

import pytest

from mcp_support import mcp_client, only_text
from scripted_endpoint import ScriptedEndpoint, text_reply, tool_reply

pytestmark = pytest.mark.anyio

FIRST = "What port does Quill listen on?"
FIRST_ANSWER = "Quill listens on port 7070."


@pytest.fixture
def anyio_backend():
    return "asyncio"


def fenced(payload: dict) -> str:
    return "```json\n" + json.dumps(payload) + "\n```"


def endpoint_settings(endpoint):
    return {"api_key": "test-key", "base_url": endpoint.base_url, "model": "test/model"}


def user_prompt(request: dict) -> str:
    return next(message["content"] for message in request["messages"] if message["role"] == "user")


async def test_a_follow_up_with_history_is_run_with_it_and_answers_with_evidence(docs_tree):
    replies = [tool_reply([("docs_read", {"path": "guide/config.md"})]),
               text_reply(fenced({"answer": "Set QUILL_HOME to move the data directory.",
                                  "related_documents": ["guide/config.md"]}))]
    history = [{"question": FIRST, "answer": FIRST_ANSWER}]
    with ScriptedEndpoint(replies) as endpoint:
        async with mcp_client(docs_tree, **endpoint_settings(endpoint)) as client:
            result = await client.call_tool("docs_answer", {"question": "And the data directory?", "history": history})
    assert result.is_error is False, only_text(result)
    question_line = user_prompt(endpoint.requests[0]).split("\n", 1)[0]
    assert question_line.index(FIRST) < question_line.index(FIRST_ANSWER) < question_line.index("And the data directory?")
    structured = result.structured_content
    assert list(structured) == ["answer", "related_documents", "metadata", "evidence"]
    lines = (docs_tree / "guide" / "config.md").read_text().splitlines()
    [evidence] = structured["evidence"]
    assert evidence["path"] == "guide/config.md"
    assert evidence["text"] == "\n".join(lines[evidence["start_line"] - 1:evidence["end_line"]])
    assert "QUILL_HOME" in evidence["text"]


TURN = {"question": FIRST, "answer": FIRST_ANSWER}


@pytest.mark.parametrize("question, history, message", [
    ("And then?", [TURN] * 11, "history has 11 turns; at most 10"),
    ("And then?", "what port?", '"history" must be a list'),
    ("And then?", [{"question": FIRST}], 'turn 1 must have exactly "question" and "answer"'),
    ("And then?", [{"question": " ", "answer": FIRST_ANSWER}], "history turn 1 question cannot be empty"),
    ("   ", [TURN], "question cannot be empty"),  # the earlier turns do not make a blank question one
])
async def test_a_bad_follow_up_is_a_tool_error_before_any_run(docs_tree, question, history, message):
    with ScriptedEndpoint([]) as endpoint:
        async with mcp_client(docs_tree, **endpoint_settings(endpoint)) as client:
            result = await client.call_tool("docs_answer", {"question": question, "history": history})
    assert result.is_error is True
    assert message in only_text(result)
    assert endpoint.requests == []
