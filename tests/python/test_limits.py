"""Every run ends: the stall timeout, the caps on model calls and on cost, and Retry-After, against
a scripted endpoint on 127.0.0.1. The limits come from the environment; `answer` takes none."""

import json
import re
import time
import warnings

import pytest

import zorv_docs
from result_shape import COST_CAP_WARNING, MODEL_CALL_CAP_WARNING
from scripted_endpoint import (Reply, ScriptedEndpoint, calls_tools_while_offered, error_reply, text_reply,
                               tool_reply)

FINAL = json.dumps({"answer": "Run quill setup once.", "related_documents": ["guide/install.md"]})
LAST_CALL_NOTE = "This run has reached its limit and no tool can be called any more."


def whole(message: str) -> str:
    """A pattern that matches `message` and nothing longer."""
    return f"^{re.escape(message)}$"


def run(endpoint, docs_tree):
    return zorv_docs.answer("How do I install Quill?", str(docs_tree), api_key="test-key", base_url=endpoint.base_url,
                            model="test/model")


# Reads a document whenever it is offered tools.
tool_hungry = calls_tools_while_offered(
    tool_reply([("docs_read", {"path": "guide/install.md"})], prompt_tokens=1000, completion_tokens=10),
    text_reply(FINAL, prompt_tokens=1000, completion_tokens=30))


def chain(error: BaseException) -> list[str]:
    """The messages of a run's failure: the exception's, then each __cause__'s."""
    messages = []
    while error is not None:
        messages.append(str(error))
        error = error.__cause__
    return messages


def test_an_endpoint_that_never_answers_fails_within_the_stall_time(docs_tree, monkeypatch):
    monkeypatch.setenv("ZORV_DOCS_STALL_TIMEOUT_S", "0.5")
    with ScriptedEndpoint([Reply(silent=True) for _ in range(4)]) as endpoint:
        started = time.monotonic()
        with pytest.raises(RuntimeError) as raised:
            run(endpoint, docs_tree)
        failed_after = time.monotonic() - started

    # Four attempts of half a second with back-offs of 1.75 s between them; loose, to show it ended.
    assert failed_after < 20
    assert len(endpoint.requests) == 4
    assert str(raised.value) == "building JSON answer from Zorv session"
    cause = " | ".join(chain(raised.value))
    assert "giving up after 4 attempt(s)" in cause
    assert "stall timeout: nothing received from the endpoint for 0.5 s" in cause


@pytest.mark.parametrize("cap, expected_calls", [
    pytest.param("3", 3, id="cap-of-3"),
    pytest.param(None, 25, id="default-cap-of-25"),
])
def test_a_model_that_always_calls_tools_ends_at_the_cap_with_the_last_calls_answer(docs_tree, monkeypatch, cap,
                                                                                    expected_calls):
    if cap is not None:
        monkeypatch.setenv("ZORV_DOCS_MAX_MODEL_CALLS", cap)
    with ScriptedEndpoint([], respond=tool_hungry) as endpoint:
        with pytest.warns(RuntimeWarning, match=whole(MODEL_CALL_CAP_WARNING)):
            result = run(endpoint, docs_tree)

    assert result["answer"] == "Run quill setup once."
    assert result["related_documents"] == ["guide/install.md"]
    assert result["metadata"]["model_calls"] == expected_calls
    assert len(endpoint.requests) == expected_calls
    assert all("tools" in request for request in endpoint.requests[:-1])
    last = endpoint.requests[-1]
    assert "tools" not in last
    assert last["messages"][-1]["role"] == "user"
    assert last["messages"][-1]["content"].startswith(LAST_CALL_NOTE)
    # What the run read is still in the last call's context.
    assert any(message["role"] == "tool" and "quill setup" in message["content"] for message in last["messages"])


def test_the_cost_cap_ends_a_run_the_same_way(docs_tree, monkeypatch):
    # Each tool call costs 1000 × $1/M + 10 × $1.5/M = $0.001015: past $0.002 after two calls.
    monkeypatch.setenv("ZORV_DOCS_MAX_COST_USD", "0.002")
    with ScriptedEndpoint([], respond=tool_hungry) as endpoint:
        with pytest.warns(RuntimeWarning, match=whole(COST_CAP_WARNING)):
            result = run(endpoint, docs_tree)

    assert result["answer"] == "Run quill setup once."
    assert len(endpoint.requests) == 3
    assert "tools" not in endpoint.requests[-1]


def test_a_run_that_ends_on_its_own_reports_no_cap(docs_tree, monkeypatch):
    monkeypatch.setenv("ZORV_DOCS_MAX_MODEL_CALLS", "3")
    with ScriptedEndpoint([tool_reply([("docs_read", {"path": "guide/install.md"})]), text_reply(FINAL)]) as endpoint:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            result = run(endpoint, docs_tree)
    assert result["answer"] == "Run quill setup once."
    assert all("tools" in request for request in endpoint.requests)


def test_a_failed_last_call_says_the_cap_was_reached_and_how_many_calls_were_made(docs_tree, monkeypatch):
    monkeypatch.setenv("ZORV_DOCS_MAX_MODEL_CALLS", "2")
    replies = [tool_reply([("docs_read", {"path": "guide/install.md"})]), error_reply(400, "context too long")]
    with ScriptedEndpoint(replies) as endpoint:
        with pytest.raises(RuntimeError) as raised:
            run(endpoint, docs_tree)

    assert str(raised.value) == ("the run stopped at the cap of 2 model calls after 2 model calls, and its last call, "
                                 "which asked for the answer without tools, gave none")
    assert "context too long" in " | ".join(chain(raised.value))


def test_retry_after_two_seconds_is_waited_for(docs_tree):
    busy = error_reply(429, "slow down")
    busy.headers = {"Retry-After": "2"}
    with ScriptedEndpoint([busy, text_reply(FINAL)]) as endpoint:
        result = run(endpoint, docs_tree)

    assert result["answer"] == "Run quill setup once."
    gap = endpoint.times[1] - endpoint.times[0]
    # The server's two seconds, not the quarter second of the first back-off; loose above.
    assert 1.9 <= gap < 10


def test_a_server_that_asks_for_more_than_a_minute_is_not_waited_for(docs_tree):
    busy = error_reply(503, "maintenance")
    busy.headers = {"Retry-After": "3600"}
    with ScriptedEndpoint([busy, text_reply(FINAL)]) as endpoint:
        with pytest.raises(RuntimeError) as raised:
            run(endpoint, docs_tree)
    assert len(endpoint.requests) == 1
    assert "OpenAI asked to wait 3600 s before a retry (Retry-After)" in " | ".join(chain(raised.value))


@pytest.mark.parametrize("name, value", [
    ("ZORV_DOCS_STALL_TIMEOUT_S", "abc"),
    ("ZORV_DOCS_STALL_TIMEOUT_S", "0"),
    ("ZORV_DOCS_CONNECT_TIMEOUT_S", "-1"),
    ("ZORV_DOCS_MAX_MODEL_CALLS", "2.5"),
    ("ZORV_DOCS_MAX_MODEL_CALLS", "0"),
    ("ZORV_DOCS_MAX_COST_USD", "free"),
])
def test_a_bad_limit_variable_fails_before_any_call_and_names_itself(docs_tree, monkeypatch, name, value):
    monkeypatch.setenv(name, value)
    with ScriptedEndpoint([text_reply(FINAL)]) as endpoint:
        with pytest.raises(RuntimeError) as raised:
            run(endpoint, docs_tree)
    assert str(raised.value) == f'parsing {name}="{value}"'
    assert " must be " in chain(raised.value)[1]
    assert endpoint.requests == []
