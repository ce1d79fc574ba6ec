"""Whole runs of `answer` against a scripted endpoint on 127.0.0.1."""

import json
import re

import pytest

import zorv_docs
from result_shape import METADATA_KEYS, RESULT_KEYS
from scripted_endpoint import Reply, ScriptedEndpoint, error_reply, text_reply, tool_reply

SYSTEM_PROMPT_START = "You are a documentation retrieval agent."
TOOL_NAMES = {
    "docs_list", "docs_search", "docs_read", "docs_read_range", "docs_read_many", "docs_read_range_many", "docs_outline",
}


def run(endpoint, docs_tree, question="How do I install Quill?", **kwargs):
    return zorv_docs.answer(question, str(docs_tree), api_key="test-key", base_url=endpoint.base_url,
                            model="test/model", **kwargs)


def fenced(payload: dict) -> str:
    return "```json\n" + json.dumps(payload) + "\n```"


def test_multi_step_run_returns_answer_documents_and_metadata(docs_tree):
    final = fenced({"answer": " Run quill setup once. ",
                    "related_documents": ["./guide/install.md", "AI_INDEX.md", "../etc/passwd", "never-read.md"]})
    replies = [
        tool_reply([("docs_search", {"query": "install"})], prompt_tokens=1000, completion_tokens=10),
        tool_reply([("docs_read_many", {"paths": ["guide/install.md", "faq.md"]}),
                    ("docs_read", {"path": "AI_INDEX.md"})], prompt_tokens=1200, completion_tokens=20),
        text_reply(final, prompt_tokens=1500, completion_tokens=300),
    ]
    with ScriptedEndpoint(replies) as endpoint:
        result = run(endpoint, docs_tree)

    assert result["answer"] == "Run quill setup once."
    # The model's list is narrowed to non-index documents the run read.
    assert result["related_documents"] == ["guide/install.md"]
    meta = result["metadata"]
    assert meta["model"] == "test/model"
    assert meta["endpoint"] == endpoint.base_url
    assert meta["tokens_in"] == 3700
    assert meta["tokens_out"] == 330
    assert meta["estimated_cost_micro_usd"] == round(3700 * 1.0 + 330 * 1.5)
    assert meta["model_calls"] == 3
    assert meta["tool_calls"] == 3
    assert meta["read_documents"] == 2
    assert meta["read_indexes"] == 1
    assert isinstance(meta["elapsed_ms"], int)
    assert list(result) == RESULT_KEYS
    assert list(meta) == METADATA_KEYS


def test_first_request_carries_prompts_temperature_and_tools(docs_tree):
    with ScriptedEndpoint([text_reply(fenced({"answer": "x", "related_documents": []}))]) as endpoint:
        run(endpoint, docs_tree, question=" spaced question ")

    assert endpoint.paths == ["/v1/chat/completions"]
    assert endpoint.headers[0]["Authorization"] == "Bearer test-key"
    request = endpoint.requests[0]
    assert request["model"] == "test/model"
    assert request["stream"] is True
    assert request["temperature"] == 0.0
    messages = request["messages"]
    assert messages[0]["role"] == "system"
    system = messages[0]["content"]
    assert system.startswith(SYSTEM_PROMPT_START)
    # The prompt sends the model only to tools the request offers, asks for the two fields the run
    # reads back, and leaves the question to the user message.
    named_tools = set(re.findall(r"\bdocs_[a-z_]+", system))
    assert named_tools and named_tools <= {tool["function"]["name"] for tool in request["tools"]}
    assert "answer (string)" in system and "related_documents (array" in system
    assert "spaced question" not in system
    # The session-start hook is the host's note before the question.
    assert messages[1]["role"] == "system"
    assert "session started" in messages[1]["content"]
    assert messages[2]["role"] == "user"
    # The question is sent untrimmed.
    assert messages[2]["content"].startswith("Question:  spaced question \n\nBefore answering,")
    assert messages[2]["content"].endswith('use this answer exactly: "It is not possible to find an answer in the docs."')
    assert {tool["function"]["name"] for tool in request["tools"]} == TOOL_NAMES


def test_prose_answer_falls_back_to_every_document_read(docs_tree):
    replies = [
        tool_reply([("docs_read", {"path": "guide/config.md"})]),
        text_reply("Set QUILL_HOME to move the data."),
    ]
    with ScriptedEndpoint(replies) as endpoint:
        result = run(endpoint, docs_tree, question="Where is the data?")
    assert result["answer"] == "Set QUILL_HOME to move the data."
    assert result["related_documents"] == ["guide/config.md"]


def test_failed_tool_call_does_not_break_the_run(docs_tree):
    # A failed call escalates routing to another tier; the run's one adapter serves it.
    replies = [
        tool_reply([("docs_read", {"path": "missing.md"})]),
        text_reply(fenced({"answer": "It is not possible to find an answer in the docs.", "related_documents": []})),
    ]
    with ScriptedEndpoint(replies) as endpoint:
        result = run(endpoint, docs_tree)
    assert result["answer"] == "It is not possible to find an answer in the docs."
    assert result["related_documents"] == []
    assert result["metadata"]["tool_calls"] == 1


def test_architecture_question_is_answered_by_the_same_endpoint(docs_tree):
    with ScriptedEndpoint([text_reply("Plain text.")]) as endpoint:
        result = run(endpoint, docs_tree, question="Explain the architecture of Quill")
    assert result["answer"] == "Plain text."


def test_run_without_final_answer_raises(docs_tree):
    with ScriptedEndpoint([error_reply(400, "model not found")]) as endpoint:
        with pytest.raises(RuntimeError) as raised:
            run(endpoint, docs_tree)
    assert str(raised.value) == "building JSON answer from Zorv session"


def test_api_key_never_appears_in_errors(docs_tree):
    secret = "sk-secret-value-123"
    with ScriptedEndpoint([error_reply(401, "bad key")]) as endpoint:
        with pytest.raises(RuntimeError) as raised:
            zorv_docs.answer("q?", str(docs_tree), api_key=secret, base_url=endpoint.base_url)
    assert secret not in str(raised.value)
    assert secret not in repr(raised.value.__cause__)


def test_prices_from_positional_ints_are_floats(docs_tree):
    with ScriptedEndpoint([text_reply("ok", prompt_tokens=1000, completion_tokens=1000)]) as endpoint:
        result = zorv_docs.answer("q?", str(docs_tree), "k", endpoint.base_url, None, 2, 3)
    meta = result["metadata"]
    assert meta["input_usd_per_m_tokens"] == 2.0 and isinstance(meta["input_usd_per_m_tokens"], float)
    assert meta["output_usd_per_m_tokens"] == 3.0 and isinstance(meta["output_usd_per_m_tokens"], float)
    assert meta["estimated_cost_micro_usd"] == 5000


def test_environment_supplies_key_model_url_and_prices(docs_tree, monkeypatch):
    with ScriptedEndpoint([text_reply("ok", prompt_tokens=10, completion_tokens=0)]) as endpoint:
        monkeypatch.setenv("ZORV_DOCS_PATH", str(docs_tree))
        monkeypatch.setenv("ZORV_DOCS_API_KEY", "")
        monkeypatch.setenv("ZORV_DOCS_BASE_URL", endpoint.base_url)
        monkeypatch.setenv("ZORV_DOCS_MODEL", "env/model")
        monkeypatch.setenv("ZORV_DOCS_INPUT_USD_PER_M_TOKENS", "2.5")
        result = zorv_docs.answer("q?")
    assert endpoint.headers[0]["Authorization"].strip() == "Bearer"
    assert endpoint.requests[0]["model"] == "env/model"
    assert result["metadata"]["input_usd_per_m_tokens"] == 2.5
    assert result["metadata"]["output_usd_per_m_tokens"] == 1.5


@pytest.mark.parametrize("reads", [1, 3])
def test_each_document_read_reaches_the_model_once(docs_tree, reads):
    """After k documents read, the last request holds each one's text once: in its tool message,
    not again in the post-tool hook note beside it, which names the operation and its outcome."""
    paths = ["guide/install.md", "guide/config.md", "faq.md"][:reads]
    replies = [tool_reply([("docs_read", {"path": path})]) for path in paths]
    replies.append(tool_reply([("docs_read", {"path": "missing.md"})]))
    # A hook fires after the brain has taken the result, so a call's note reaches the request after next.
    replies.append(tool_reply([("docs_list", {})]))
    replies.append(text_reply(json.dumps({"answer": "x", "related_documents": paths})))
    with ScriptedEndpoint(replies) as endpoint:
        run(endpoint, docs_tree)

    messages = endpoint.requests[-1]["messages"]
    context = "\n".join(message.get("content") or "" for message in messages)
    for path in paths:
        text = json.dumps((docs_tree / path).read_text())[1:-1]  # as it stands inside a JSON string
        assert context.count(text) == 1, path
    notes = [m["content"] for m in messages if m["role"] == "system" and "PostTool/builtin_post_tool" in m["content"]]
    assert len(notes) == reads + 1
    for note in notes[:-1]:
        assert re.search(r'\):\n\{"ok":true,"op":\d+\}$', note), note
    # A failure's note keeps its error message, which is short.
    assert re.search(r'\):\n\{"error":\{"error":"[^"]*missing\.md[^"]*"\},"ok":false,"op":\d+\}$', notes[-1]), notes[-1]


def causes(error: BaseException) -> list[str]:
    chain = []
    while error is not None:
        chain.append(str(error))
        error = error.__cause__
    return chain


CUT_EVENT = b'data: {"choices":[{"index":0,"delta":{"content":"Partial ans"},"finish_reason":null}]}\n\n'
FINISH_EVENT = b'data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]}\n\n'


@pytest.mark.parametrize("body, answer", [
    (CUT_EVENT, None),                                 # closed after an event, mid-answer
    (CUT_EVENT + b'data: {"choices":[{"delta":{"con', None),  # closed mid-line
    (CUT_EVENT + FINISH_EVENT, "Partial ans"),         # finished, though without the end marker
])
def test_a_stream_cut_off_is_no_answer(docs_tree, body, answer):
    with ScriptedEndpoint([Reply(body=body)]) as endpoint:
        if answer is not None:
            assert run(endpoint, docs_tree)["answer"] == answer
            return
        with pytest.raises(RuntimeError) as raised:
            run(endpoint, docs_tree)
    assert causes(raised.value)[-1].endswith(
        "error while streaming response: the stream ended before its end marker and without a finish reason")
