"""The endpoint's key stays out of what every front end shows: the repr and str of each class that
holds it, and every error message, even when the endpoint repeats the key in its error body. A key
too short to be a secret (the placeholder a local server is given) leaves the words around it whole."""

import http.server
import json
import subprocess
import sys
import threading
import traceback

import anyio
import pytest
from starlette.testclient import TestClient

import zorv_docs
from mcp_support import mcp_client, only_text
from scripted_endpoint import ScriptedEndpoint, error_reply
from server_helpers import TEST_CLIENT_HOST
from test_cli import CLI, run_cli
from zorv_docs._bridge import RunSettings
from zorv_docs.local.upstream import Upstream, UpstreamError
from zorv_docs.server import create_app

KEY = "sk-test-secret-0123456789"
QUESTION = "How do I install Quill?"


@pytest.mark.parametrize("holder, visible", [
    pytest.param(RunSettings("/docs", api_key=KEY, model="shown/model", input_usd_per_m_tokens=0.25, environment={
        "ZORV_DOCS_API_KEY": KEY, "ZORV_DOCS_UPSTREAM_API_KEY": KEY, "ZORV_DOCS_SERVER_TOKEN": KEY,
        "client_secret": KEY, "AccessToken": KEY, "ZORV_DOCS_MODEL": "shown/model",
        "ZORV_DOCS_OUTPUT_USD_PER_M_TOKENS": "0.75"}), ["shown/model", "0.25", "0.75"], id="run-settings"),
    pytest.param(Upstream("http://127.0.0.1:1/v1", "shown/model", api_key=KEY), ["shown/model"], id="upstream"),
])
def test_repr_and_str_hide_every_secret(holder, visible):
    for shown in (repr(holder), str(holder), f"{holder!r}", repr([holder])):
        assert KEY not in shown
        for value in visible:  # the rest is still there to read, prices per token included
            assert value in shown


def test_a_key_that_is_not_set_shows_as_none():
    assert "api_key=None" in repr(RunSettings("/docs"))


def answer_error(endpoint, docs_tree, key):
    with pytest.raises(RuntimeError) as raised:
        zorv_docs.answer(QUESTION, str(docs_tree), api_key=key, base_url=endpoint.base_url, model="m")
    return "".join(traceback.format_exception(raised.value))


def http_error(endpoint, docs_tree, key):
    app = create_app(str(docs_tree), api_key=key, base_url=endpoint.base_url, model="m",
                     allowed_hosts=[TEST_CLIENT_HOST])
    with TestClient(app) as client:
        response = client.post("/v1/answer", json={"question": QUESTION})
    assert response.status_code == 502
    return response.json()["error"]["message"]


def http_stream_error(endpoint, docs_tree, key):
    app = create_app(str(docs_tree), api_key=key, base_url=endpoint.base_url, model="m",
                     allowed_hosts=[TEST_CLIENT_HOST])
    with TestClient(app) as client:
        response = client.post("/v1/answer/stream", json={"question": QUESTION})
    data = response.text.split("event: error\ndata: ", 1)[1].split("\n", 1)[0]
    return json.loads(data)["message"]


def mcp_error(endpoint, docs_tree, key):
    async def call():
        async with mcp_client(docs_tree, api_key=key, base_url=endpoint.base_url, model="m") as client:
            result = await client.call_tool("docs_answer", {"question": QUESTION})
        assert result.is_error is True
        return only_text(result)

    return anyio.run(call)


def cli_error(endpoint, docs_tree, key):
    done = run_cli("--docs", str(docs_tree), "--api-key", key, "--base-url", endpoint.base_url, "--model", "m",
                   QUESTION)
    assert done.returncode != 0
    return done.stdout + done.stderr


def batch_error(endpoint, docs_tree, key):
    questions = docs_tree.parent / "questions.txt"
    questions.write_text(QUESTION + "\n")
    done = run_cli("--batch", str(questions), "--docs", str(docs_tree), "--api-key", key, "--base-url",
                   endpoint.base_url, "--model", "m")
    return done.stdout + done.stderr


FRONT_ENDS = [answer_error, http_error, http_stream_error, mcp_error, cli_error, batch_error]


@pytest.mark.parametrize("front_end", FRONT_ENDS, ids=lambda f: f.__name__)
def test_no_error_message_shows_the_key(docs_tree, front_end):
    echo = lambda request: error_reply(401, f"invalid key {KEY}; see your account")  # noqa: E731
    with ScriptedEndpoint([], respond=echo) as endpoint:
        text = front_end(endpoint, docs_tree, KEY)
    assert KEY not in text
    assert "invalid key [redacted]; see your account" in text


@pytest.mark.parametrize("key", ["local", "k"])
@pytest.mark.parametrize("front_end", [answer_error, http_error], ids=lambda f: f.__name__)
def test_a_placeholder_key_leaves_the_words_that_hold_it_whole(docs_tree, front_end, key):
    echo = lambda request: error_reply(401, "no such model at localhost: end marker")  # noqa: E731
    with ScriptedEndpoint([], respond=echo) as endpoint:
        text = front_end(endpoint, docs_tree, key)
    assert "no such model at localhost: end marker" in text
    assert "[redacted]" not in text


def test_the_ray_batch_hides_the_key(docs_tree, tmp_path):
    import ray  # noqa: F401  (requirements-dev.txt installs it: a missing Ray fails this test, never skips it)
    questions = tmp_path / "questions.txt"
    questions.write_text(QUESTION + "\n")
    echo = lambda request: error_reply(401, f"invalid key {KEY}; see your account")  # noqa: E731
    with ScriptedEndpoint([], respond=echo) as endpoint:
        done = subprocess.run(
            [sys.executable, "-m", "zorv_docs.ray_batch", "--local-cpus", "1", "--workers", "1", "--batch",
             str(questions), "--docs", str(docs_tree), "--api-key", KEY, "--base-url", endpoint.base_url,
             "--model", "m"], capture_output=True, text=True, timeout=300)
    assert KEY not in done.stdout + done.stderr
    assert "invalid key [redacted]; see your account" in done.stdout


def test_a_chat_server_that_echoes_the_key_in_its_error_does_not_show_it():
    key = "sk-upstream-0123456789"

    class Echo(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            body = f"unauthorized: {self.headers.get('Authorization')}".encode()
            self.send_response(401)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Echo)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        upstream = Upstream(f"http://127.0.0.1:{server.server_address[1]}/v1", "m", key)
        with pytest.raises(UpstreamError) as raised:
            upstream.complete([{"role": "user", "content": "hi"}])
    finally:
        server.shutdown()
        server.server_close()  # left open, its socket's ResourceWarning lands in a later test
    assert "401" in str(raised.value) and key not in str(raised.value)
