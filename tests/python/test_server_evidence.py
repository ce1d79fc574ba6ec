"""Evidence: the passages of the cited documents that support an answer, with line numbers that
point at the document's own lines; what the run read, for the not-found answer's honest sources."""

from __future__ import annotations

import pytest
from starlette.testclient import TestClient

from scripted_endpoint import ScriptedEndpoint, text_reply, tool_reply
from server_helpers import fenced, make_app

NETWORK = """# Networking

Quill talks to its peers over TCP.

## Port

Quill listens on port 7070 by default.
Set QUILL_PORT to change the port.

## Proxies

Quill reads HTTPS_PROXY when it starts.
"""
PORT_ANSWER = "Quill listens on port 7070 by default; set QUILL_PORT to change the port."
NOT_FOUND = "It is not possible to find an answer in the docs."


@pytest.fixture
def network_docs(docs_tree):
    (docs_tree / "guide" / "network.md").write_text(NETWORK)
    return docs_tree


def run(reads: list[tuple[str, dict]], answer: str, cited: list[str]):
    replies = [tool_reply(reads)] if reads else []
    return replies + [text_reply(fenced({"answer": answer, "related_documents": cited}))]


# (tool calls of the run, answer, documents cited) -> (evidence paths, documents read, not_found)
CASES = [
    ([("docs_read", {"path": "guide/network.md"})], PORT_ANSWER, ["guide/network.md"],
     ["guide/network.md"], ["guide/network.md"], False),
    ([("docs_read_many", {"paths": ["./guide/network.md", "faq.md"]})], PORT_ANSWER, ["guide/network.md"],
     ["guide/network.md"], ["guide/network.md", "faq.md"], False),
    ([("docs_read_range", {"path": "guide/network.md", "start_line": 1, "end_line": 12})], PORT_ANSWER,
     ["guide/network.md"], ["guide/network.md"], ["guide/network.md"], False),
    # The not-found sentence: whatever was read is no evidence for it.
    ([("docs_read", {"path": "guide/network.md"})], NOT_FOUND, ["guide/network.md"], [], ["guide/network.md"], True),
    ([], NOT_FOUND, [], [], [], True),
]


@pytest.mark.parametrize("reads, answer, cited, evidence_paths, documents_read, not_found", CASES)
def test_evidence_comes_from_the_cited_documents_and_the_reads_are_listed(network_docs, reads, answer, cited, evidence_paths,
                                                              documents_read, not_found):
    with ScriptedEndpoint(run(reads, answer, cited)) as endpoint, TestClient(make_app(endpoint, network_docs)) as client:
        served = client.post("/v1/answer", json={"question": "What port does Quill use?"}).json()
    assert served["not_found"] is not_found
    assert served["documents_read"] == documents_read
    assert sorted({item["path"] for item in served["evidence"]}) == evidence_paths


def test_evidence_lines_are_the_documents_own_lines_best_first(network_docs):
    replies = run([("docs_read", {"path": "guide/network.md"})], PORT_ANSWER, ["guide/network.md"])
    with ScriptedEndpoint(replies) as endpoint, TestClient(make_app(endpoint, network_docs)) as client:
        served = client.post("/v1/answer", json={"question": "What port does Quill use?"}).json()
        served_text = client.get("/v1/docs/guide/network.md").text
    assert served_text == NETWORK  # the docs route still serves the text as it is
    lines = NETWORK.splitlines()
    evidence = served["evidence"]
    assert 1 <= len(evidence) <= 3
    for item in evidence:
        assert list(item) == ["path", "start_line", "end_line", "text"]
        assert 1 <= item["start_line"] <= item["end_line"] <= len(lines)
        assert item["text"] == "\n".join(lines[item["start_line"] - 1:item["end_line"]])
    best = evidence[0]
    assert "Quill listens on port 7070 by default." in best["text"]
    assert (best["start_line"], best["end_line"]) == (5, 8)
    assert "HTTPS_PROXY" not in best["text"]

