"""The adapter end to end: a real run (zorv_docs.answer) against the adapter's endpoint, the model
behind it a scripted chat server on 127.0.0.1; and `python -m zorv_docs.local serve` as a user
starts and stops it."""

import http.client
import json
import re
import os
import shutil
import signal
import subprocess
import sys
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

import pytest

import zorv_docs
from fake_chat_server import DEFAULT_ANSWER, FakeChatServer
from zorv_docs.local import Adapter, AdapterServer, Upstream
from zorv_docs.local.pinned import embedder_dir

REPO = Path(__file__).resolve().parents[2]
QUILL = REPO / "examples" / "docs"
QUESTION = "What port does the Quill server listen on by default?"
HERE = Path(__file__).resolve().parent
# Where the test command installs the embedding model.
INSTALLED_EMBEDDER = embedder_dir()


def post(url: str, body: bytes, headers: dict | None = None):
    request = urllib.request.Request(url, data=body, headers={"Content-Type": "application/json", **(headers or {})})
    try:
        with urllib.request.urlopen(request, timeout=30) as response:
            return response.status, response.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def test_a_run_through_the_adapter_searches_reads_and_answers_citing_the_answering_document():
    with FakeChatServer() as model, AdapterServer(Adapter(Upstream(model.base_url, "small"))) as adapter:
        result = zorv_docs.answer(QUESTION, str(QUILL), api_key="local", base_url=adapter.base_url, model="small",
                                  input_usd_per_m_tokens=0, output_usd_per_m_tokens=0)
    assert result["answer"] == DEFAULT_ANSWER
    assert result["related_documents"] == ["configuration/config-file.md"]
    meta = result["metadata"]
    # The model was asked three times (the search's words, the answer, the answer again with the
    # passages in the other order, since it states a value); the searches of the question's own
    # words, the listing and the read were the aid's own calls.
    assert len(model.requests) == 3 and meta["tool_calls"] == 6 and meta["read_documents"] >= 1
    assert meta["tokens_in"] == 900 and meta["tokens_out"] == 60 and meta["estimated_cost_micro_usd"] == 0
    assert all(request["stream"] is False and "tools" not in request for request in model.requests)
    assert model.requests[0]["model"] == "small"


@pytest.mark.parametrize("second_reply, expected", [
    pytest.param("The server listens on port 7420.", DEFAULT_ANSWER, id="the same value again"),
    pytest.param("It is not possible to find an answer in the docs.", DEFAULT_ANSWER,
                 id="not found the second time contradicts nothing"),
    pytest.param("The server listens on 127.0.0.1.", "It is not possible to find an answer in the docs.",
                 id="another value shown in the passages: a guess"),
])
def test_a_value_is_asked_for_again_with_the_passages_in_the_other_order(second_reply, expected):
    answers = iter([DEFAULT_ANSWER, second_reply])
    orders = []

    def model_reply(messages):
        if "words to search for" in messages[0]["content"]:
            return "port"
        orders.append(messages[-1]["content"])
        return next(answers)

    with FakeChatServer(model_reply) as model, AdapterServer(Adapter(Upstream(model.base_url, "small"))) as adapter:
        result = zorv_docs.answer(QUESTION, str(QUILL), api_key="local", base_url=adapter.base_url, model="small")
    assert result["answer"] == expected
    first, second = (re.findall(r"^\[\d+\] (.*)$", shown, re.M) for shown in orders)
    assert len(first) > 1 and second == first[::-1], "the same passages, the other way round"


def write_tree(root: Path, files: dict[str, str]) -> Path:
    for relative, text in files.items():
        (root / relative).parent.mkdir(parents=True, exist_ok=True)
        (root / relative).write_text(text, encoding="utf-8")
    return root


NOT_FOUND_TEXT = "It is not possible to find an answer in the docs."
# What the best passage alone supports, whether it is the section's sentence or the option's table row.
BEST_ALONE_ANSWER = "The server listens on port 7420 by default."
# Not an amount: the model's own "not found" stands.
WHERE_QUESTION = "Where is the port of the Quill server set?"


# A page whose best passage states its default in a sentence.
DAEMON = {"daemon.md": "# Daemon\n\n## Connections\n\nThe daemon serves at most 32 clients at once by default.\n\n"
                       "## Logs\n\nThe daemon writes its log to standard error.\n"}
DAEMON_QUESTION = "How many clients does the daemon serve at once?"
# A page whose best passage for the question states no value, and a later one states the default.
DAEMON_LIMITS = {"daemon.md": "# Daemon\n\n## Clients\n\nThe daemon serves each client at once in a process of its own.\n\n"
                              "## Limits\n\n`max_clients` caps how many connect, 32 by default.\n\n"
                              "## Logs\n\nThe daemon writes its log to standard error.\n"}


@pytest.mark.parametrize("docs, question, first_reply, second_reply, expected, cited, alone", [
    pytest.param(None, QUESTION, "Follow the steps outlined in the documentation.", BEST_ALONE_ANSWER,
                 BEST_ALONE_ANSWER, ["configuration/config-file.md"], None,
                 id="read alone, the best passage gives the answer"),
    pytest.param(None, QUESTION, "Follow the steps outlined in the documentation.", "It is port 8123.",
                 NOT_FOUND_TEXT, None, None, id="the second answer is checked as the first"),
    pytest.param(None, WHERE_QUESTION, NOT_FOUND_TEXT, None, NOT_FOUND_TEXT, None, None,
                 id="the model's own not found stands"),
    pytest.param(DAEMON, DAEMON_QUESTION, NOT_FOUND_TEXT, "It serves 32 clients at once by default.",
                 "It serves 32 clients at once by default.", ["daemon.md"], None,
                 id="not found for an amount whose default the best passage states: asked again"),
    pytest.param(DAEMON_LIMITS, DAEMON_QUESTION, NOT_FOUND_TEXT, "It serves 32 clients by default.",
                 "It serves 32 clients by default.", ["daemon.md"], "daemon.md, Limits:",
                 id="not found for an amount whose default a later passage states: that one alone"),
])
def test_an_answer_around_the_passages_is_asked_again_with_one_alone(tmp_path, docs, question, first_reply,
                                                                     second_reply, expected, cited, alone):
    """ALONE: the passage shown alone the second time, when it is not the best one."""
    answers = iter([first_reply, second_reply])
    shown = []

    def model_reply(messages):
        if "words to search for" in messages[0]["content"]:
            return "port"
        shown.append(re.findall(r"^\[\d+\] (.*)$", messages[-1]["content"], re.M))
        return next(answers)

    with FakeChatServer(model_reply) as model, AdapterServer(Adapter(Upstream(model.base_url, "small"))) as adapter:
        result = zorv_docs.answer(question, str(write_tree(tmp_path / "docs", docs) if docs else QUILL),
                                  api_key="local", base_url=adapter.base_url, model="small")
    assert result["answer"] == expected
    if second_reply is None:
        assert len(shown) == 1, "not asked again"
        return
    assert len(shown) == 2 and len(shown[0]) > 1, shown
    assert shown[1] == ([alone] if alone else shown[0][:1]), shown
    assert alone is None or shown[0][0] != alone, "the fixture states its default below its best passage"
    if cited is not None:
        assert result["related_documents"] == cited


def test_a_model_that_invents_a_number_gives_the_not_found_answer():
    def inventing(messages):
        searching = "words to search for" in messages[0]["content"]
        return 'I will search: {"name": "docs_search", "arguments": {"query": "port"}}' if searching \
            else "It is port 8123."

    with FakeChatServer(inventing) as model, AdapterServer(Adapter(Upstream(model.base_url, "small"))) as adapter:
        result = zorv_docs.answer(QUESTION, str(QUILL), api_key="local", base_url=adapter.base_url, model="small")
    assert result["answer"] == "It is not possible to find an answer in the docs."


@pytest.mark.parametrize("body, status, holds", [
    pytest.param(b"not json", 400, "cannot read the request", id="not JSON"),
    pytest.param(b'{"messages": []}', 400, "non-empty list", id="no messages"),
    pytest.param(b'[1, 2]', 400, "JSON object", id="not an object"),
])
def test_requests_the_adapter_cannot_read_are_400_without_the_key(body, status, holds):
    with FakeChatServer() as model, AdapterServer(Adapter(Upstream(model.base_url, "small"))) as adapter:
        got, payload = post(adapter.base_url + "/chat/completions", body, {"Authorization": "Bearer sk-secret"})
    assert got == status and holds in payload.decode() and "sk-secret" not in payload.decode()


def test_an_upstream_that_is_gone_is_a_502_naming_it():
    adapter = AdapterServer(Adapter(Upstream("http://127.0.0.1:9/v1", "small", timeout=5)))
    with adapter:
        got, payload = post(adapter.base_url + "/chat/completions",
                            json.dumps({"messages": [{"role": "user", "content": "Question: x?"}],
                                        "tools": [{"type": "function"}]}).encode())
    assert got == 502 and "cannot reach the chat server" in json.loads(payload)["error"]["message"]


def test_a_request_without_stream_gets_one_completion_object():
    with FakeChatServer() as model, AdapterServer(Adapter(Upstream(model.base_url, "small"))) as adapter:
        got, payload = post(adapter.base_url + "/chat/completions",
                            json.dumps({"messages": [{"role": "user", "content": f"Question: {QUESTION}"}],
                                        "tools": [{"type": "function"}]}).encode())
    reply = json.loads(payload)
    assert got == 200 and reply["choices"][0]["finish_reason"] == "tool_calls"
    call = reply["choices"][0]["message"]["tool_calls"][0]["function"]
    assert call["name"] == "docs_search" and json.loads(call["arguments"])["query"] == "port"


def post_declaring(url: str, length: int, body: bytes = b"") -> tuple[int, bytes]:
    """A POST whose Content-Length says `length`, of which only `body` is sent before the
    response is read."""
    address = urllib.parse.urlsplit(url)
    connection = http.client.HTTPConnection(address.hostname, address.port, timeout=60)
    try:
        connection.putrequest("POST", address.path)
        connection.putheader("Content-Type", "application/json")
        connection.putheader("Content-Length", str(length))
        connection.endheaders()
        if body:
            connection.send(body)
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


REQUEST_LIMIT = 64 << 20
SEARCH_REQUEST = json.dumps({"messages": [{"role": "user", "content": f"Question: {QUESTION}"}],
                             "tools": [{"type": "function"}]}).encode()


# The body is held in memory whole: one declared over 64 MiB is refused before a byte of it is
# read, one of exactly 64 MiB is read and answered.
@pytest.mark.parametrize("length, body, status", [
    pytest.param(REQUEST_LIMIT + 1, b"", 400, id="declared-over-the-limit-nothing-sent"),
    pytest.param(REQUEST_LIMIT, SEARCH_REQUEST.ljust(REQUEST_LIMIT), 200, id="at-the-limit"),
])
def test_the_adapter_s_request_limit(length, body, status):
    with FakeChatServer() as model, AdapterServer(Adapter(Upstream(model.base_url, "small"))) as adapter:
        got, payload = post_declaring(adapter.base_url + "/chat/completions", length, body)
    assert got == status, payload[:200]
    if status == 400:
        assert "at most 64 MiB" in json.loads(payload)["error"]["message"]
        assert model.requests == []
    else:
        assert json.loads(payload)["choices"][0]["finish_reason"] == "tool_calls"


def start_serve(arguments: list[str], env: dict | None = None) -> tuple[subprocess.Popen, str]:
    process = subprocess.Popen([sys.executable, "-m", "zorv_docs.local", "serve", *arguments],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, cwd=HERE)
    first = process.stdout.readline()
    assert first.startswith("base URL: "), (first, process.stderr.read() if process.poll() is not None else "")
    return process, first.split(": ", 1)[1].strip()


def children(pid: int) -> list[int]:
    path = Path(f"/proc/{pid}/task/{pid}/children")
    return [int(child) for child in path.read_text().split()] if path.exists() else []


def alive(pid: int) -> bool:
    try:
        status = Path(f"/proc/{pid}/status").read_text()
    except FileNotFoundError:
        return False
    return "\nState:\tZ" not in status


@pytest.fixture
def fake_pinned_cache(tmp_path):
    """A cache whose 'installed' server is the scripted chat server, started as a child process."""
    cache = tmp_path / "cache"
    local = cache / "local-model"
    (local / "venv" / "bin").mkdir(parents=True)
    (local / "qwen2.5-coder-1.5b-instruct-q4_k_m.gguf").write_bytes(b"")
    server = local / "fake-server"
    server.write_text(f"#!/bin/sh\nexec {sys.executable} {HERE / 'fake_chat_server.py'} \"$@\"\n")
    server.chmod(0o755)
    probe = local / "venv" / "bin" / "python"
    probe.write_text(f"#!/bin/sh\necho {server}\n")
    probe.chmod(0o755)
    return cache


@pytest.mark.parametrize("stop_signal", [signal.SIGTERM, signal.SIGINT])
def test_serve_with_the_pinned_server_stops_it_on_sigterm_and_ctrl_c(fake_pinned_cache, stop_signal):
    env = dict(os.environ, ZORV_DOCS_CACHE=str(fake_pinned_cache))
    env.pop("ZORV_DOCS_LOCAL_MODEL", None)
    process, base_url = start_serve([], env)
    try:
        started = children(process.pid)
        assert len(started) == 1 and alive(started[0])
        result = zorv_docs.answer(QUESTION, str(QUILL), api_key="local", base_url=base_url,
                                  model="qwen2.5-coder-1.5b-instruct")
        assert result["related_documents"] == ["configuration/config-file.md"]
        process.send_signal(stop_signal)
        assert process.wait(timeout=30) == 0
        assert not alive(started[0]), "the model server outlived serve"
    finally:
        process.kill()
        process.wait()


def test_serve_with_an_upstream_prints_where_to_point_and_stops_on_sigterm():
    with FakeChatServer() as model:
        process, base_url = start_serve(["--upstream", model.base_url, "--upstream-model", "their-model"])
        try:
            rest = [process.stdout.readline() for _ in range(2)]
            assert rest[0].split() == ["model:", "their-model"]
            result = zorv_docs.answer(QUESTION, str(QUILL), api_key="local", base_url=base_url, model="their-model")
            assert result["answer"] == DEFAULT_ANSWER and model.requests[0]["model"] == "their-model"
            process.send_signal(signal.SIGTERM)
            assert process.wait(timeout=30) == 0
        finally:
            process.kill()
            process.wait()


@pytest.mark.parametrize("embedder_files, said", [
    (True, "the indexes rank by words and by meaning"),
    (False, "the indexes rank by words alone: "),
])
def test_serve_with_docs_indexes_them_and_says_how_it_ranks(tmp_path, embedder_files, said):
    cache = tmp_path / "cache"
    if embedder_files:
        (cache / "local-model").mkdir(parents=True)
        shutil.copytree(INSTALLED_EMBEDDER, cache / "local-model" / "embedder")
    env = dict(os.environ, ZORV_DOCS_CACHE=str(cache))
    with FakeChatServer() as model:
        process, base_url = start_serve(["--upstream", model.base_url, "--upstream-model", "m", "--docs", str(QUILL)],
                                        env)
        try:
            result = zorv_docs.answer(QUESTION, str(QUILL), api_key="local", base_url=base_url, model="m")
            assert result["answer"] == DEFAULT_ANSWER
            process.send_signal(signal.SIGTERM)
            assert process.wait(timeout=60) == 0
            stderr = process.stderr.read()
            assert said in stderr and f"indexed {QUILL}" in stderr
            assert ("is missing" in stderr) != embedder_files
        finally:
            process.kill()
            process.wait()


@pytest.mark.parametrize("arguments, message", [
    pytest.param(["--upstream", "http://127.0.0.1:9/v1"], "go together", id="upstream without its model"),
    pytest.param(["--port", "70000"], "--port", id="port out of range"),
])
def test_serve_usage_errors(arguments, message):
    done = subprocess.run([sys.executable, "-m", "zorv_docs.local", "serve", *arguments], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 2 and message in done.stderr


def test_serve_without_an_installed_model_says_how_to_install_it(tmp_path):
    env = dict(os.environ, ZORV_DOCS_CACHE=str(tmp_path / "empty"))
    done = subprocess.run([sys.executable, "-m", "zorv_docs.local", "serve"], capture_output=True, text=True,
                          timeout=60, env=env)
    assert done.returncode == 1 and "make local-model" in done.stderr
