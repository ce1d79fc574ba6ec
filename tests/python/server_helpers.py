"""What the server tests share: the app against a scripted endpoint, a real uvicorn on 127.0.0.1,
and the reading of an event stream."""

from __future__ import annotations

import contextlib
import http.client
import json
import socket
import threading
import time
import urllib.parse
from typing import Iterator

import uvicorn

from scripted_endpoint import Reply, text_reply, tool_reply
from zorv_docs.server import create_app

API_KEY = "sk-test-secret-key-0123456789"
MODEL = "test/model"


def fenced(payload: dict) -> str:
    return "```json\n" + json.dumps(payload) + "\n```"


def read_then_answer(answer: str = "Run `quill setup` once.", document: str = "guide/install.md") -> list[Reply]:
    """A run that reads one document, then answers citing it."""
    return [
        tool_reply([("docs_read", {"path": document})]),
        text_reply(fenced({"answer": answer, "related_documents": [document]})),
    ]


def held(reply: Reply, release: threading.Event) -> Reply:
    """The reply, sent only once `release` is set (or after 30 s, so a broken test ends)."""
    reply.before = lambda: release.wait(30)
    return reply


# The Host name of Starlette's test client's requests.
TEST_CLIENT_HOST = "testserver"


def make_app(endpoint, docs_tree, **kwargs):
    kwargs.setdefault("allowed_hosts", [TEST_CLIENT_HOST])
    return create_app(str(docs_tree), api_key=API_KEY, base_url=endpoint.base_url, model=MODEL, **kwargs)


@contextlib.contextmanager
def serve(app) -> Iterator[str]:
    """The app on a real uvicorn on 127.0.0.1 (a free port), in a thread; yields its base URL."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM, socket.IPPROTO_TCP)  # as the program binds it
    sock.bind(("127.0.0.1", 0))
    sock.listen(128)
    server = uvicorn.Server(uvicorn.Config(app, log_level="warning", timeout_graceful_shutdown=5))
    thread = threading.Thread(target=server.run, kwargs={"sockets": [sock]}, daemon=True)
    thread.start()
    try:
        host, port = sock.getsockname()[:2]
        yield f"http://{host}:{port}"
    finally:
        server.should_exit = True
        thread.join(30)
        sock.close()


def raw_request(url: str, head: str, body_pieces: tuple[bytes, ...] = ()) -> tuple[int, bytes]:
    """Sends `head` (a request line and headers, as written on the wire: no client normalises
    its path) and the body's pieces over one connection to the server at `url`, then reads the
    response, which may come before the body has ended. Returns its status and body."""
    address = urllib.parse.urlsplit(url)
    with socket.create_connection((address.hostname, address.port), timeout=60) as connection:
        connection.sendall(head.encode("latin-1"))
        for piece in body_pieces:
            connection.sendall(piece)
        response = http.client.HTTPResponse(connection)
        response.begin()
        return response.status, response.read()


def parse_events(lines: Iterator[str]) -> Iterator[tuple[str, object]]:
    """(name, decoded data) for each event of a text/event-stream, as the lines arrive."""
    name, data = "message", []
    for line in lines:
        if line == "":
            if data:
                yield name, json.loads("\n".join(data))
            name, data = "message", []
        elif line.startswith("event:"):
            name = line[len("event:"):].strip()
        elif line.startswith("data:"):
            data.append(line[len("data:"):].removeprefix(" "))


def wait_for(condition, limit: float = 30.0) -> None:
    """Waits until `condition()` holds; fails the test when it never does (a hang guard, not a
    measure of time)."""
    deadline = time.monotonic() + limit
    while not condition():
        assert time.monotonic() < deadline, "condition never held"
        time.sleep(0.02)
