"""The server's routes against a scripted endpoint, through Starlette's test client."""

from __future__ import annotations

import contextlib
import json
import os

import pytest
from starlette.testclient import TestClient

import zorv_docs
from scripted_endpoint import ScriptedEndpoint, error_reply, text_reply, tool_reply
from server_helpers import API_KEY, MODEL, fenced, make_app, parse_events, raw_request, read_then_answer, serve

QUESTION = "How do I install Quill?"


@pytest.fixture
def client_for(docs_tree):
    """A test client of an app whose endpoint gives `replies`."""
    with contextlib.ExitStack() as stack:
        def make(replies, **kwargs):
            endpoint = stack.enter_context(ScriptedEndpoint(replies))
            client = stack.enter_context(TestClient(make_app(endpoint, docs_tree, **kwargs)))
            return client, endpoint
        yield make


def test_answer_returns_exactly_what_answer_returns(client_for, docs_tree):
    client, _ = client_for(read_then_answer())
    response = client.post("/v1/answer", json={"question": QUESTION})
    assert response.status_code == 200
    served = response.json()

    with ScriptedEndpoint(read_then_answer()) as endpoint:
        direct = zorv_docs.answer(QUESTION, str(docs_tree), api_key=API_KEY, base_url=endpoint.base_url, model=MODEL)
    # Same keys in the same order, same values but the run's own time; the server's own members
    # (ids, evidence) come after them.
    server_keys = ["answer_id", "conversation_id", "not_found", "documents_read", "evidence"]
    assert list(served) == list(direct) + server_keys and list(served["metadata"]) == list(direct["metadata"])
    for key in server_keys:
        served.pop(key)
    served["metadata"].pop("elapsed_ms"), direct["metadata"].pop("elapsed_ms")
    served["metadata"].pop("endpoint"), direct["metadata"].pop("endpoint")
    assert served == direct
    assert served["related_documents"] == ["guide/install.md"]


def test_stream_sends_the_runs_events_in_order_then_the_answer(client_for):
    replies = [
        tool_reply([("docs_search", {"query": "install"}), ("docs_read", {"path": "guide/install.md"})]),
        text_reply(fenced({"answer": "Run `quill setup` once.", "related_documents": ["guide/install.md"]})),
    ]
    client, _ = client_for(replies)
    with client.stream("POST", "/v1/answer/stream", json={"question": QUESTION}) as response:
        assert response.status_code == 200
        assert response.headers["content-type"].startswith("text/event-stream")
        events = list(parse_events(response.iter_lines()))

    names = [name for name, _ in events]
    # The two tools run at once: each result follows its own call.
    calls = {data["name"]: (index, data) for index, (name, data) in enumerate(events) if name == "tool_call"}
    results = {data["name"]: (index, data) for index, (name, data) in enumerate(events) if name == "tool_result"}
    assert {name: data for name, (_, data) in calls.items()} == {
        "docs_search": {"name": "docs_search", "arguments": {"query": "install"}},
        "docs_read": {"name": "docs_read", "arguments": {"path": "guide/install.md"}},
    }
    for name, (index, data) in results.items():
        assert index > calls[name][0]
        assert data["ok"] is True and isinstance(data["summary"], str) and data["summary"]
    assert len(results) == 2
    # Model calls are numbered; the second starts once both results are in, and its text spells the answer.
    starts = [(index, data) for index, (name, data) in enumerate(events) if name == "model_start"]
    assert [data for _, data in starts] == [{"call": 1}, {"call": 2}]
    assert starts[1][0] > max(index for index, _ in results.values())
    text = "".join(data["delta"] for name, data in events if name == "text")
    assert '"answer": "Run `quill setup` once."' in text
    assert names.index("text") > starts[1][0]
    assert [name for name in names if name == "model_end"] == ["model_end", "model_end"]
    assert names[-1] == "answer"
    assert events[-1][1]["answer"] == "Run `quill setup` once."
    assert events[-1][1]["related_documents"] == ["guide/install.md"]


@pytest.mark.parametrize("route", ["/v1/answer", "/v1/answer/stream"])
def test_a_failed_run_is_reported_with_its_reasons(client_for, route):
    client, _ = client_for([error_reply(400, "model does not exist")])
    response = client.post(route, json={"question": QUESTION})
    if route == "/v1/answer":
        assert response.status_code == 502
        message = response.json()["error"]["message"]
    else:
        assert response.status_code == 200
        events = list(parse_events(response.iter_lines()))
        assert events[-1][0] == "error"
        message = events[-1][1]["message"]
    assert "400" in message and "model does not exist" in message
    assert API_KEY not in response.text


@pytest.mark.parametrize("path, text", [
    ("guide/install.md", "# Installing Quill\n\nRun `quill setup` once to install Quill.\n"),
    ("faq.md", "# FAQ\n\nQuill stores notes as plain text.\n"),
    ("guide%2Fconfig.md", "# Configuring Quill\n\nSet QUILL_HOME to move the data directory.\n"),
])
def test_docs_route_serves_a_documents_text(client_for, path, text):
    client, _ = client_for([])
    response = client.get(f"/v1/docs/{path}")
    assert response.status_code == 200
    assert response.text == text
    assert response.headers["content-type"] == "text/plain; charset=utf-8"
    assert response.headers["x-content-type-options"] == "nosniff"
    assert response.headers["x-document-truncated"] == "false"


@pytest.fixture
def docs_with_escapes(docs_tree, tmp_path):
    """The docs tree with a secret beside it, and links inside it that lead out."""
    secret = tmp_path / "secret.txt"
    secret.write_text("the server's own secret\n")
    os.symlink(secret, docs_tree / "leak.md")
    os.symlink(tmp_path, docs_tree / "outside")
    return docs_tree


def raw_get(url: str, raw_path: str) -> tuple[int, bytes]:
    return raw_request(url, f"GET {raw_path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")


@pytest.mark.parametrize("raw_path, text", [
    ("/v1/docs/faq.md", b"Quill stores notes as plain text."),
    ("/v1/docs/guide%2Fconfig.md", b"Set QUILL_HOME to move the data directory."),
])
def test_docs_route_on_a_real_server_serves_a_document_named_as_written(docs_tree, raw_path, text):
    with ScriptedEndpoint([]) as endpoint, serve(make_app(endpoint, docs_tree)) as url:
        status, body = raw_get(url, raw_path)
    assert status == 200 and text in body


@pytest.mark.parametrize("raw_path", [
    "/v1/docs/missing.md",
    "/v1/docs/guide",                     # a directory
    "/v1/docs/",                          # the root itself
    "/v1/docs/leak.md",                   # a link to a file outside the root
    "/v1/docs/outside/secret.txt",        # through a link to a directory outside
    "/v1/docs/../secret.txt",             # .. that no client normalised away
    "/v1/docs/%2E%2E/secret.txt",         # .. encoded, which only the server decodes
    "/v1/docs/guide/%2E%2E/%2E%2E/secret.txt",
    "/v1/docs/%2e%2e%2fsecret.txt",
    "/v1/docs/%2Fetc%2Fpasswd",           # an absolute path
    "/v1/docs/faq.md%00.txt",             # a NUL byte
])
def test_docs_route_is_404_for_whatever_the_tool_refuses(docs_with_escapes, raw_path):
    # A real server, sent the path as written: the in-process client and uvicorn need not decode
    # a path alike.
    with ScriptedEndpoint([]) as endpoint, serve(make_app(endpoint, docs_with_escapes)) as url:
        status, body = raw_get(url, raw_path)
    assert status == 404
    error = json.loads(body)
    assert set(error) == {"error"} and "message" in error["error"]
    # Neither the file's text nor where the server keeps its directories.
    assert b"the server's own secret" not in body
    assert str(docs_with_escapes.parent).encode() not in body


def test_a_document_longer_than_the_limit_is_served_in_part_and_says_so(client_for, docs_tree):
    (docs_tree / "big.md").write_text("x" * 1_000_100)
    client, _ = client_for([])
    response = client.get("/v1/docs/big.md")
    assert response.status_code == 200
    assert response.headers["x-document-truncated"] == "true"
    assert len(response.content) == 1_000_000


def test_healthz_and_page(client_for):
    client, _ = client_for([])
    health = client.get("/healthz")
    assert health.status_code == 200 and health.json() == {"status": "ok"}
    page = client.get("/")
    assert page.status_code == 200 and page.headers["content-type"].startswith("text/html")
    # Self-contained: nothing is loaded from anywhere else.
    assert "http://" not in page.text.replace("http://www.w3.org", "") and "https://" not in page.text
    assert 'id="question"' in page.text
    policy = page.headers["content-security-policy"]
    assert "default-src 'none'" in policy and "script-src 'sha256-" in policy and "unsafe-inline" not in policy


@pytest.mark.parametrize("method, path, status", [
    ("GET", "/nowhere", 404),
    ("GET", "/v1/answer", 405),
    ("DELETE", "/v1/docs/faq.md", 405),
    ("POST", "/healthz", 405),
])
def test_unknown_routes_and_methods_get_an_error_body(client_for, method, path, status):
    client, _ = client_for([])
    response = client.request(method, path)
    assert response.status_code == status
    assert isinstance(response.json()["error"]["message"], str)


@pytest.mark.parametrize("name, data, wire", [
    ("text", '{"delta":"hi"}', b'event: text\ndata: {"delta":"hi"}\n\n'),
    ("answer", '{\n  "a": 1\n}', b'event: answer\ndata: {\ndata:   "a": 1\ndata: }\n\n'),
    ("error", '{"message":"x"}\r\n', b'event: error\ndata: {"message":"x"}\ndata: \n\n'),
])
def test_event_wire_form_keeps_data_on_data_lines(name, data, wire):
    from zorv_docs.server.sse import sse_event

    assert sse_event(name, data) == wire
    decoded = list(parse_events(wire.decode().split("\n")))
    assert decoded == [(name, json.loads(data))]
