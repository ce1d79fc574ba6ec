"""A tiny chat server on 127.0.0.1 standing in for a small model behind its stock template.

It answers non-streaming /v1/chat/completions with `reply(messages)` (by default: a search call
for the search step, a fixed sentence otherwise), keeps every request, and answers /health. Run
as a script (`fake_chat_server.py --port N --model M ...`) it stands in for the pinned server
binary.
"""

from __future__ import annotations

import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_ANSWER = "The Quill server listens on port 7420 by default."


def default_reply(messages: list[dict]) -> str:
    system = messages[0]["content"] if messages and messages[0].get("role") == "system" else ""
    if "words to search for" in system:
        return "port"
    return DEFAULT_ANSWER


class FakeChatServer:
    def __init__(self, reply=default_reply, port: int = 0):
        self.reply = reply
        self.requests: list[dict] = []
        owner = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _send(self, status: int, value: dict) -> None:
                payload = json.dumps(value).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            def do_GET(self):
                self._send(200, {"status": "ok"})

            def do_POST(self):
                request = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))))
                owner.requests.append(request)
                text = owner.reply(request["messages"])
                self._send(200, {"choices": [{"index": 0, "message": {"role": "assistant", "content": text},
                                              "finish_reason": "stop"}],
                                 "usage": {"prompt_tokens": 300, "completion_tokens": 20}})

        self._server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self._server.server_address[1]}/v1"

    def __enter__(self) -> "FakeChatServer":
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._server.shutdown()
        self._server.server_close()


if __name__ == "__main__":
    arguments = sys.argv[1:]
    port = int(arguments[arguments.index("--port") + 1])
    with FakeChatServer(port=port):
        threading.Event().wait()
