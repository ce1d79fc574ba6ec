"""The adapter's HTTP front: an OpenAI-compatible endpoint on 127.0.0.1 for a run to point at.

POST /v1/chat/completions answers through the adapter, as an event stream when the request asks
for one; GET /v1/models names the one model; GET /health says it is up. A request it cannot read
is a 400 with the reason, a failure of the model's server a 502 with it; neither echoes the
request's headers (its key).
"""

from __future__ import annotations

import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from .adapter import Adapter
from .conversation import RequestError
from .events import completion_object, stream_events
from .upstream import UpstreamError

MAX_REQUEST_BYTES = 64 << 20


class AdapterServer:
    def __init__(self, adapter: Adapter, model: str | None = None, host: str = "127.0.0.1", port: int = 0):
        """MODEL is the name the endpoint serves under (default: the upstream model's)."""
        self.adapter = adapter
        self.model = model or adapter.upstream.model
        self._server = ThreadingHTTPServer((host, port), _handler(self))
        self._server.daemon_threads = True
        self._thread: threading.Thread | None = None

    @property
    def base_url(self) -> str:
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}/v1"

    def start(self) -> "AdapterServer":
        self._thread = threading.Thread(target=self._server.serve_forever, name="zorv-docs-local", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._thread is not None:
            self._server.shutdown()
            self._thread.join()
        self._server.server_close()

    def __enter__(self) -> "AdapterServer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()


def _handler(owner: AdapterServer):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        wbufsize = 1 << 16

        def log_message(self, *args):  # requests are the run's business; nothing to log
            pass

        def _send_json(self, status: int, value: dict) -> None:
            payload = json.dumps(value, ensure_ascii=False).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

        def _error(self, status: int, message: str, kind: str) -> None:
            self._send_json(status, {"error": {"message": message, "type": kind}})

        def do_GET(self):
            path = self.path.split("?", 1)[0].rstrip("/")
            if path in ("/health", "/v1/health"):
                self._send_json(200, {"status": "ok"})
            elif path == "/v1/models":
                self._send_json(200, {"object": "list", "data": [{"id": owner.model, "object": "model"}]})
            else:
                self._error(404, f"no such endpoint: {path}", "not_found")

        def do_POST(self):
            if self.path.split("?", 1)[0].rstrip("/") != "/v1/chat/completions":
                self._error(404, "only /v1/chat/completions is served", "not_found")
                return
            try:
                length = int(self.headers.get("Content-Length") or 0)
            except ValueError:
                length = 0
            if length <= 0 or length > MAX_REQUEST_BYTES:
                self._error(400, "the request needs a JSON body of at most 64 MiB", "invalid_request_error")
                return
            try:
                request = json.loads(self.rfile.read(length))
                if not isinstance(request, dict):
                    raise RequestError("the body must be a JSON object")
                reply = owner.adapter.respond(request)
            except (ValueError, RequestError) as error:
                self._error(400, f"cannot read the request: {error}", "invalid_request_error")
                return
            except UpstreamError as error:
                self._error(502, str(error), "upstream_error")
                return
            if not request.get("stream"):
                self._send_json(200, completion_object(reply, owner.model))
                return
            payload = b"".join(stream_events(reply, owner.model))
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-cache")
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

    return Handler
