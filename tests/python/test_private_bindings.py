"""The private bindings the package's servers build on: the docs tools by name, and a run whose
events arrive as they happen and that its caller can stop."""

import json
import threading

import pytest

from zorv_docs import _core
from scripted_endpoint import Reply, ScriptedEndpoint, text_reply, tool_reply

FINAL = json.dumps({"answer": "Run quill setup.", "related_documents": ["guide/install.md"]})
RUN_NAMES = ["docs_list", "docs_search", "docs_read", "docs_read_range", "docs_read_many", "docs_read_range_many",
             "docs_outline"]


def test_tool_definitions_are_the_seven_tools_with_object_schemas():
    definitions = json.loads(_core._tool_definitions())
    assert [d["name"] for d in definitions] == RUN_NAMES
    for definition in definitions:
        assert definition["description"]
        assert definition["parameters"]["type"] == "object"
        assert definition["parameters"]["additionalProperties"] is False


def test_a_tool_call_returns_the_tools_result(docs_tree):
    tools = _core._DocsTools(str(docs_tree))
    text, is_error = tools.call("docs_read", json.dumps({"path": "guide/install.md"}))
    assert not is_error
    assert json.loads(text)["content"] == (docs_tree / "guide/install.md").read_text()


@pytest.mark.parametrize("name, arguments", [
    ("docs_read", {"path": "../outside.md"}),
    ("docs_read", {"path": "/etc/passwd"}),
    ("docs_read", {"path": "escape.md"}),
    ("docs_list", {"path": ".."}),
    ("docs_read", []),
])
def test_a_refused_call_is_the_tools_own_error(docs_tree, name, arguments):
    (docs_tree.parent / "outside.md").write_text("secret")
    (docs_tree / "escape.md").symlink_to(docs_tree.parent / "outside.md")
    text, is_error = _core._DocsTools(str(docs_tree)).call(name, json.dumps(arguments))
    assert is_error
    assert isinstance(json.loads(text)["error"], str)
    assert "secret" not in text


@pytest.mark.parametrize("call, error", [
    (lambda tools: tools.call("docs_write", "{}"), ValueError),
    (lambda tools: tools.call("docs_read", "{not json"), ValueError),
    (lambda tools: tools.call("docs_read", b"{}"), TypeError),
])
def test_bad_calls_raise(docs_tree, call, error):
    with pytest.raises(error):
        call(_core._DocsTools(str(docs_tree)))


def test_a_missing_root_raises(tmp_path):
    with pytest.raises(RuntimeError):
        _core._DocsTools(str(tmp_path / "missing"))


def test_a_run_hands_over_its_events_as_they_happen(docs_tree):
    replies = [tool_reply([("docs_read", {"path": "guide/install.md"})]), text_reply(FINAL)]
    events = []
    with ScriptedEndpoint(replies) as endpoint:
        result, cap = _core._run("How do I install Quill?", str(docs_tree), api_key="k", base_url=endpoint.base_url,
                                 on_event=lambda kind, payload: events.append((kind, json.loads(payload))))
    assert result["answer"] == "Run quill setup."
    assert list(result["metadata"])[:2] == ["model", "endpoint"]
    assert cap is None
    kinds = [kind for kind, _ in events]
    assert kinds[0] == "model_start" and kinds[-1] == "model_end"
    assert ("tool_call", {"name": "docs_read", "arguments": {"path": "guide/install.md"}}) in events
    result_event = next(payload for kind, payload in events if kind == "tool_result")
    assert result_event["name"] == "docs_read" and result_event["ok"] is True
    deltas = [payload["delta"] for kind, payload in events if kind == "text"]
    assert "".join(deltas) == FINAL
    assert len(deltas) > 1  # each streamed piece as it arrives, not the joined text at the end
    assert kinds.index("tool_call") < kinds.index("tool_result") < kinds.index("text")


def test_should_stop_aborts_the_run_and_closes_the_model_connection(docs_tree):
    stop = threading.Event()
    with ScriptedEndpoint([Reply(silent=True)]) as endpoint:
        threading.Timer(0.3, stop.set).start()
        outcome = _core._run("How do I install Quill?", str(docs_tree), api_key="k", base_url=endpoint.base_url,
                             should_stop=stop.is_set)
        assert outcome == (None, None)
        assert endpoint.disconnected.wait(5)


def test_an_event_handler_that_raises_ends_the_run_with_its_exception(docs_tree):
    def on_event(kind, payload):
        raise LookupError("handler failed")

    with ScriptedEndpoint([Reply(silent=True)]) as endpoint:
        with pytest.raises(LookupError, match="handler failed"):
            _core._run("q?", str(docs_tree), api_key="k", base_url=endpoint.base_url, on_event=on_event)
        assert endpoint.disconnected.wait(5)


def test_a_failed_run_raises_as_answer_does(docs_tree):
    with pytest.raises(RuntimeError):
        _core._run("q?", str(docs_tree / "missing"), api_key="k", base_url="http://127.0.0.1:9/v1")
    with pytest.raises(ValueError):
        _core._run("   ", str(docs_tree))
