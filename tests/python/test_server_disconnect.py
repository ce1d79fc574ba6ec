"""A client that goes away stops its run: against a real server on 127.0.0.1, the model
connection of a run whose client hung up is closed, and the server goes on serving at full
capacity."""

from __future__ import annotations

import json
import socket

import httpx2 as httpx
import pytest

from scripted_endpoint import Reply, ScriptedEndpoint, text_reply
from server_helpers import fenced, make_app, serve, wait_for

# Generous bounds on waits that only a broken server reaches.
WAIT_LIMIT = 20.0


def hanging_model() -> Reply:
    """A model call that streams a little text, then keeps its stream open until its client goes."""
    return Reply(hang=True, hang_limit=WAIT_LIMIT,
                 chunks=[{"choices": [{"index": 0, "delta": {"role": "assistant", "content": "Looking"},
                                       "finish_reason": None}]}])


def send_question(url: str, route: str) -> socket.socket:
    """Posts a question on a raw connection, so the test can hang up whenever it likes."""
    host, port = url.removeprefix("http://").split(":")
    body = json.dumps({"question": "Where are notes kept?"}).encode()
    connection = socket.create_connection((host, int(port)), timeout=WAIT_LIMIT)
    connection.sendall(f"POST {route} HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
                       f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
    return connection


def read_until(connection: socket.socket, marker: bytes) -> bytes:
    received = b""
    while marker not in received:
        chunk = connection.recv(4096)
        assert chunk, f"the server closed the connection before sending {marker!r}: {received!r}"
        received += chunk
    return received


@pytest.mark.parametrize("route, seen_before_hanging_up", [
    ("/v1/answer", None),                       # nothing comes back before the answer
    ("/v1/answer/stream", b"event: model_start"),  # hang up once the stream has begun
])
def test_a_client_that_goes_away_stops_its_run(docs_tree, route, seen_before_hanging_up):
    answer = text_reply(fenced({"answer": "Quill stores notes as plain text.", "related_documents": []}))
    with ScriptedEndpoint([hanging_model(), answer]) as endpoint:
        app = make_app(endpoint, docs_tree, max_runs=1)
        with serve(app) as url, httpx.Client(base_url=url, timeout=WAIT_LIMIT) as client:
            connection = send_question(url, route)
            if seen_before_hanging_up:
                read_until(connection, seen_before_hanging_up)
            else:
                wait_for(lambda: len(endpoint.requests) == 1, WAIT_LIMIT)
            assert not endpoint.disconnected.is_set()
            connection.close()

            # The run closes its model connection: the endpoint sees its client go.
            assert endpoint.disconnected.wait(WAIT_LIMIT)
            assert client.get("/healthz").status_code == 200
            wait_for(lambda: app.state.run_slots.running == 0, WAIT_LIMIT)
            # With room for one run, the next question is answered.
            response = client.post("/v1/answer", json={"question": "Where are notes kept?"})
            assert response.status_code == 200
            assert response.json()["answer"] == "Quill stores notes as plain text."

