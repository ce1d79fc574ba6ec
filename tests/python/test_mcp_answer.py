"""`docs_answer` through the MCP server against a scripted endpoint on 127.0.0.1: the answer and
its documents, progress per model call and tool call, cancellation, settings and failures."""

import json

import pytest

from mcp_support import CLIENT_MODES, HANGING_FIRST_PIECE, cancel_answer_midway, mcp_client, only_text
from result_shape import METADATA_KEYS
from scripted_endpoint import Reply, ScriptedEndpoint, calls_tools_while_offered, error_reply, text_reply, tool_reply
from zorv_docs.mcp.run_progress import RunSteps

pytestmark = pytest.mark.anyio

QUESTION = "How do I install Quill?"


@pytest.fixture
def anyio_backend():
    return "asyncio"


def fenced(payload: dict) -> str:
    return "```json\n" + json.dumps(payload) + "\n```"


def search_read_answer_script():
    return [
        tool_reply([("docs_search", {"query": "install"})]),
        tool_reply([("docs_read", {"path": "guide/install.md"})]),
        text_reply(fenced({"answer": "Run `quill setup` once.", "related_documents": ["guide/install.md"]})),
    ]


def endpoint_settings(endpoint):
    return {"api_key": "test-key", "base_url": endpoint.base_url, "model": "test/model"}


@pytest.mark.parametrize("mode", CLIENT_MODES)
async def test_answer_with_its_documents_and_a_progress_step_per_call(docs_tree, mode):
    progress = []

    async def on_progress(value, total, message):
        progress.append((value, message))

    with ScriptedEndpoint(search_read_answer_script()) as endpoint:
        async with mcp_client(docs_tree, mode, **endpoint_settings(endpoint)) as client:
            result = await client.call_tool("docs_answer", {"question": QUESTION}, progress_callback=on_progress)

    assert result.is_error is False
    assert only_text(result) == "Run `quill setup` once.\n\nDocuments:\n- guide/install.md"
    structured = result.structured_content
    assert list(structured) == ["answer", "related_documents", "metadata", "evidence"]
    assert structured["answer"] == "Run `quill setup` once."
    assert structured["related_documents"] == ["guide/install.md"]
    assert list(structured["metadata"]) == METADATA_KEYS
    assert structured["metadata"]["model_calls"] == 3
    assert structured["metadata"]["tool_calls"] == 2
    assert progress == [
        (1, "model call 1"),
        (2, 'tool call docs_search {"query":"install"}'),
        (3, "model call 2"),
        (4, 'tool call docs_read {"path":"guide/install.md"}'),
        (5, "model call 3"),
    ]


async def test_without_a_progress_token_the_answer_is_the_same(docs_tree):
    with ScriptedEndpoint(search_read_answer_script()) as endpoint:
        async with mcp_client(docs_tree, **endpoint_settings(endpoint)) as client:
            result = await client.call_tool("docs_answer", {"question": QUESTION})
    assert result.is_error is False
    assert result.structured_content["related_documents"] == ["guide/install.md"]


async def test_an_answer_without_documents_says_so(docs_tree):
    final = text_reply(fenced({"answer": "It is not possible to find an answer in the docs.", "related_documents": []}))
    with ScriptedEndpoint([final]) as endpoint:
        async with mcp_client(docs_tree, **endpoint_settings(endpoint)) as client:
            result = await client.call_tool("docs_answer", {"question": "Is there a GUI?"})
    assert only_text(result) == "It is not possible to find an answer in the docs.\n\nDocuments: none"


# (server options, environment) -> the key and model the endpoint sees. Options win over variables.
SETTINGS = [
    ({"api_key": "option-key", "model": "option/model"}, {}, "option-key", "option/model"),
    ({}, {"ZORV_DOCS_API_KEY": "env-key", "ZORV_DOCS_MODEL": "env/model"}, "env-key", "env/model"),
    ({"api_key": "option-key"}, {"ZORV_DOCS_API_KEY": "env-key", "ZORV_DOCS_MODEL": "env/model"}, "option-key",
     "env/model"),
]


@pytest.mark.parametrize(("options", "environment", "key", "model"), SETTINGS)
async def test_endpoint_settings_come_from_options_then_the_environment(docs_tree, monkeypatch, options, environment,
                                                                         key, model):
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    with ScriptedEndpoint([text_reply(fenced({"answer": "x", "related_documents": []}))]) as endpoint:
        monkeypatch.setenv("ZORV_DOCS_BASE_URL", endpoint.base_url)
        async with mcp_client(docs_tree, **options) as client:
            result = await client.call_tool("docs_answer", {"question": QUESTION})
    assert result.is_error is False, only_text(result)
    assert endpoint.headers[0]["Authorization"] == f"Bearer {key}"
    assert endpoint.requests[0]["model"] == model
    assert result.structured_content["metadata"]["model"] == model


@pytest.mark.parametrize("environment", [{}, {"ZORV_DOCS_API_KEY": ""}, {"ZORV_DOCS_API_KEY": "  "}])
async def test_without_a_key_the_tool_error_names_the_setting(docs_tree, monkeypatch, environment):
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    with ScriptedEndpoint([]) as endpoint:
        async with mcp_client(docs_tree, base_url=endpoint.base_url) as client:
            result = await client.call_tool("docs_answer", {"question": QUESTION})
            follow_up = await client.call_tool("docs_list", {})
    assert result.is_error is True
    assert "ZORV_DOCS_API_KEY" in only_text(result)
    assert "--api-key" in only_text(result)
    assert endpoint.requests == []
    assert follow_up.is_error is False


# Arguments refused before any model call, each with a message naming what is wrong.
BAD_ARGUMENTS = [
    ({}, "missing required argument: question"),
    ({"question": 5}, "question must be a string"),
    ({"question": None}, "question must be a string"),
    ({"question": "   "}, "question cannot be empty"),
    ({"question": QUESTION, "docs_path": "/"}, "unknown argument: docs_path"),
]


@pytest.mark.parametrize(("arguments", "message"), BAD_ARGUMENTS)
async def test_bad_arguments_are_a_tool_error(docs_tree, arguments, message):
    with ScriptedEndpoint([]) as endpoint:
        async with mcp_client(docs_tree, **endpoint_settings(endpoint)) as client:
            result = await client.call_tool("docs_answer", arguments)
    assert result.is_error is True
    assert only_text(result) == message
    assert endpoint.requests == []


async def test_a_failed_run_is_a_tool_error_with_its_reasons_and_without_the_key(docs_tree):
    refusals = [error_reply(400, "the model refuses this request")] * 4
    with ScriptedEndpoint(refusals) as endpoint:
        async with mcp_client(docs_tree, **endpoint_settings(endpoint)) as client:
            result = await client.call_tool("docs_answer", {"question": QUESTION})
            follow_up = await client.call_tool("docs_list", {})
    assert result.is_error is True
    text = only_text(result)
    assert "the model refuses this request" in text  # from the cause chain
    assert "test-key" not in text
    assert follow_up.is_error is False


async def test_a_cap_that_ended_the_run_is_named_with_the_setting_that_raises_it(docs_tree, monkeypatch):
    monkeypatch.setenv("ZORV_DOCS_MAX_MODEL_CALLS", "2")
    respond = calls_tools_while_offered(tool_reply([("docs_search", {"query": "install"})]),
                                        text_reply(fenced({"answer": "Probably setup.", "related_documents": []})))
    with ScriptedEndpoint([], respond=respond) as endpoint:
        async with mcp_client(docs_tree, **endpoint_settings(endpoint)) as client:
            result = await client.call_tool("docs_answer", {"question": QUESTION})
    assert result.is_error is False
    # The result object keeps its twelve metadata keys; the cap is said in the text.
    assert list(result.structured_content["metadata"]) == METADATA_KEYS
    assert only_text(result).endswith(
        "The run stopped at the cap on model calls (ZORV_DOCS_MAX_MODEL_CALLS raises it).")


@pytest.mark.parametrize("mode", CLIENT_MODES)
async def test_cancelling_the_call_stops_the_run_and_closes_its_model_connection(docs_tree, mode):
    with ScriptedEndpoint([Reply(chunks=[HANGING_FIRST_PIECE], hang=True)]) as endpoint:
        async with mcp_client(docs_tree, mode, **endpoint_settings(endpoint)) as client:
            follow_up = await cancel_answer_midway(client, endpoint, QUESTION)
    assert follow_up.is_error is False
    assert len(endpoint.requests) == 1


# Run events -> progress messages: only a model call or a tool call starts a step; long arguments
# are cut for a status line, and text that is not ASCII is shown as it is.
STEP_EVENTS = [
    ("model_start", {"call": 4}, "model call 4"),
    ("tool_call", {"name": "docs_read", "arguments": {"path": "guide/démarrage.md"}},
     'tool call docs_read {"path":"guide/démarrage.md"}'),
    ("tool_call", {"name": "docs_search", "arguments": {"query": "x" * 300}},
     'tool call docs_search {"query":"' + "x" * 109 + "…"),
    # Arguments of exactly 120 characters are shown whole; one more, and they are cut at 119 and "…".
    ("tool_call", {"name": "docs_search", "arguments": {"query": "x" * 108}},
     'tool call docs_search {"query":"' + "x" * 108 + '"}'),
    ("tool_call", {"name": "docs_search", "arguments": {"query": "x" * 109}},
     'tool call docs_search {"query":"' + "x" * 109 + "…"),
    ("model_end", {"tokens_in": 10, "tokens_out": 2}, None),
    ("tool_result", {"name": "docs_read", "ok": True, "summary": "path: a.md"}, None),
    ("text", {"delta": "Run"}, None),
    ("notice", {"message": "retrying"}, None),
]


@pytest.mark.parametrize(("kind", "payload", "message"), STEP_EVENTS)
def test_progress_steps_of_run_events(kind, payload, message):
    steps = RunSteps()
    steps.step("model_start", json.dumps({"call": 1}))
    step = steps.step(kind, json.dumps(payload))
    assert step == (None if message is None else (2, message))
    assert steps.count == (1 if message is None else 2)
