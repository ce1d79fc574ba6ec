"""A scripted OpenAI-compatible chat-completions endpoint on 127.0.0.1 for end-to-end tests.

Each POST takes the next scripted reply. A reply is either an event stream built from a list of
chunk objects, a plain HTTP error, or silence. Every request is kept, parsed, with the time it
arrived, for the tests to inspect, and the TCP connections clients opened are counted.
"""

from __future__ import annotations

import json
import select
import socket
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


@dataclass
class Reply:
    status: int = 200
    chunks: list[dict] = field(default_factory=list)
    body: bytes | None = None
    # Called before the reply is sent (to hold it back until something happened).
    before: object = None
    # Sends the first chunk, then keeps the stream open until the client goes away, or at most
    # this many seconds: a client that never hangs up then fails its test instead of stalling it.
    hang: bool = False
    hang_limit: float = 60.0
    # Reads the request and sends nothing at all until the client goes away (or the limit passes).
    silent: bool = False
    # Extra response headers, such as Retry-After.
    headers: dict = field(default_factory=dict)


def text_reply(text: str, prompt_tokens: int = 100, completion_tokens: int = 20) -> Reply:
    """A streamed answer in a few pieces, then the stop reason, then usage in its own event."""
    pieces = [text[i : i + 7] for i in range(0, len(text), 7)] or [""]
    chunks = [{"choices": [{"index": 0, "delta": {"role": "assistant", "content": piece}, "finish_reason": None}]}
              for piece in pieces]
    chunks.append({"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]})
    chunks.append({"choices": [], "usage": {"prompt_tokens": prompt_tokens, "completion_tokens": completion_tokens}})
    return Reply(chunks=chunks)


def tool_reply(calls: list[tuple[str, dict]], prompt_tokens: int = 100, completion_tokens: int = 10) -> Reply:
    """A streamed turn that calls tools; each call's arguments arrive in two fragments."""
    chunks = []
    for index, (name, args) in enumerate(calls):
        arguments = json.dumps(args)
        half = len(arguments) // 2
        chunks.append({"choices": [{"index": 0, "delta": {"tool_calls": [
            {"index": index, "id": f"call_{index}", "type": "function",
             "function": {"name": name, "arguments": arguments[:half]}}]}, "finish_reason": None}]})
        chunks.append({"choices": [{"index": 0, "delta": {"tool_calls": [
            {"index": index, "function": {"arguments": arguments[half:]}}]}, "finish_reason": None}]})
    chunks.append({"choices": [{"index": 0, "delta": {}, "finish_reason": "tool_calls"}]})
    chunks.append({"choices": [], "usage": {"prompt_tokens": prompt_tokens, "completion_tokens": completion_tokens}})
    return Reply(chunks=chunks)


def calls_tools_while_offered(tool_call: Reply, answer: Reply):
    """A `respond` for a model that calls a tool whenever the request offers tools, and answers
    only when it offers none."""
    return lambda request: tool_call if "tools" in request else answer


def error_reply(status: int, message: str = "bad request") -> Reply:
    return Reply(status=status, body=json.dumps({"error": {"message": message}}).encode())


class ScriptedEndpoint:
    def __init__(self, replies: list[Reply], respond=None, keep_requests: bool = True, tls=None):
        """`respond`, when given, makes each reply from the parsed request instead of the list.
        With `keep_requests` false nothing is kept of what arrives: a process that makes
        thousands of calls to an endpoint it runs itself would otherwise see the kept requests
        (tens of kilobytes a call) as its own growth. With `tls` (a server-side ssl.SSLContext)
        the endpoint speaks HTTPS; a client that refuses its certificate is dropped."""
        self.keep_requests = keep_requests
        self.replies = list(replies)
        self.respond = respond
        self.requests: list[dict] = []
        self.times: list[float] = []  # time.monotonic() when each request had arrived
        self.headers: list[dict] = []
        self.paths: list[str] = []
        self.connections = 0  # TCP connections accepted
        # The (host, port) of the client whose request `respond` is making a reply for, per thread.
        self.client = threading.local()
        self._lock = threading.Lock()
        endpoint = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            # Buffered, so a reply leaves in one write: split writes on a kept-alive connection
            # meet the client's delayed acknowledgement and stall every call by tens of ms.
            wbufsize = 1 << 16

            def log_message(self, *args):  # keep test output quiet
                pass

            def setup(self):
                super().setup()
                with endpoint._lock:
                    endpoint.connections += 1

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                with endpoint._lock:
                    request = json.loads(body)
                    if endpoint.keep_requests:
                        endpoint.times.append(time.monotonic())
                        endpoint.requests.append(request)
                        endpoint.headers.append(dict(self.headers))
                        endpoint.paths.append(self.path)
                    if endpoint.respond is not None:
                        endpoint.client.address = self.client_address
                        reply = endpoint.respond(request)
                    else:
                        reply = endpoint.replies.pop(0) if endpoint.replies else error_reply(500, "script exhausted")
                if reply.before is not None:
                    reply.before()
                if reply.silent:
                    self._stay_silent(reply)
                    return
                if reply.hang:
                    self._hang(reply)
                    return
                if reply.body is not None:
                    payload, content_type = reply.body, "application/json"
                else:
                    events = [f"data: {json.dumps(chunk)}\n\n" for chunk in reply.chunks]
                    events.append("data: [DONE]\n\n")
                    payload, content_type = "".join(events).encode(), "text/event-stream"
                self.send_response(reply.status)
                self.send_header("Content-Type", content_type)
                for name, value in reply.headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            def _hang(self, reply):
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                try:
                    for chunk in reply.chunks:
                        self._send_chunk(f"data: {json.dumps(chunk)}\n\n".encode())
                    # Comments keep the stream alive until the client hangs up.
                    deadline = time.monotonic() + reply.hang_limit
                    while time.monotonic() < deadline:
                        time.sleep(0.05)
                        self._send_chunk(b": waiting\n\n")
                except OSError:
                    endpoint.disconnected.set()
                    return
                self.close_connection = True  # the limit passed: end the stream without finishing it

            def _stay_silent(self, reply):
                # The client going away makes the socket readable with nothing to read.
                deadline = time.monotonic() + reply.hang_limit
                while time.monotonic() < deadline:
                    readable, _, _ = select.select([self.connection], [], [], 0.05)
                    try:
                        gone = bool(readable) and not self.connection.recv(1, socket.MSG_PEEK)
                    except OSError:
                        gone = True
                    if gone:
                        endpoint.disconnected.set()
                        break
                self.close_connection = True

            def _send_chunk(self, data: bytes):
                self.wfile.write(f"{len(data):x}\r\n".encode() + data + b"\r\n")
                self.wfile.flush()

        self.disconnected = threading.Event()
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self.scheme = "https" if tls is not None else "http"
        if tls is not None:
            self._server.socket = tls.wrap_socket(self._server.socket, server_side=True)
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    @property
    def address(self) -> tuple[str, int]:
        """The (host, port) the endpoint listens on."""
        return self._server.server_address[:2]

    @property
    def base_url(self) -> str:
        host, port = self._server.server_address[:2]
        return f"{self.scheme}://{host}:{port}/v1"

    def __enter__(self) -> "ScriptedEndpoint":
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._server.shutdown()
        self._server.server_close()
