"""`zorv-docs-mcp` started as a program, as an MCP client starts it: over stdio, over Streamable
HTTP, and with command lines it cannot use."""

import http.client
import json
import os
import signal
import subprocess
import sys
from contextlib import contextmanager
from pathlib import Path

import pytest
from mcp import Client
from mcp.client.stdio import StdioServerParameters

from interruptible import default_sigint
from mcp_support import HANGING_FIRST_PIECE, cancel_answer_midway, only_text
from scripted_endpoint import Reply, ScriptedEndpoint, text_reply, tool_reply

PROGRAM = str(Path(sys.executable).with_name("zorv-docs-mcp"))
COMMANDS = {"console script": [PROGRAM], "python -m": [sys.executable, "-m", "zorv_docs.mcp"]}
TOOL_NAMES = ["docs_list", "docs_search", "docs_read", "docs_read_range", "docs_read_many", "docs_read_range_many",
              "docs_outline", "docs_answer"]


@pytest.fixture
def anyio_backend():
    return "asyncio"


def stdio_server(command, docs_tree, env=None):
    return StdioServerParameters(command=command[0], args=[*command[1:], "--docs", str(docs_tree)], env=env or {})


def final_answer_script():
    answer = "```json\n" + json.dumps({"answer": "Run quill setup.", "related_documents": ["guide/install.md"]}) + "\n```"
    return [tool_reply([("docs_read", {"path": "guide/install.md"})]), text_reply(answer)]


@pytest.mark.anyio
@pytest.mark.parametrize("command", COMMANDS.values(), ids=COMMANDS.keys())
async def test_stdio_program_serves_the_tools_and_answers(docs_tree, command):
    progress = []
    (docs_tree.parent / "outside.md").write_text("outside the docs root\n")

    async def on_progress(value, total, message):
        progress.append(message)

    with ScriptedEndpoint(final_answer_script()) as endpoint:
        env = {"ZORV_DOCS_API_KEY": "test-key", "ZORV_DOCS_BASE_URL": endpoint.base_url, "ZORV_DOCS_MODEL": "m"}
        async with Client(stdio_server(command, docs_tree, env)) as client:
            tools = (await client.list_tools()).tools
            read = await client.call_tool("docs_read", {"path": "guide/install.md"})
            escape = await client.call_tool("docs_read", {"path": "../outside.md"})
            answered = await client.call_tool("docs_answer", {"question": "How to install?"},
                                              progress_callback=on_progress)

    assert [tool.name for tool in tools] == TOOL_NAMES
    assert "quill setup" in json.loads(only_text(read))["content"]
    assert escape.is_error is True
    assert "outside the docs root" not in only_text(escape)
    assert only_text(answered) == "Run quill setup.\n\nDocuments:\n- guide/install.md"
    assert answered.structured_content["related_documents"] == ["guide/install.md"]
    assert progress == ["model call 1", 'tool call docs_read {"path":"guide/install.md"}', "model call 2"]


@pytest.mark.anyio
async def test_stdio_cancellation_stops_the_run_and_the_server_goes_on(docs_tree):
    with ScriptedEndpoint([Reply(chunks=[HANGING_FIRST_PIECE], hang=True)]) as endpoint:
        env = {"ZORV_DOCS_API_KEY": "test-key", "ZORV_DOCS_BASE_URL": endpoint.base_url}
        async with Client(stdio_server([PROGRAM], docs_tree, env)) as client:
            follow_up = await cancel_answer_midway(client, endpoint, "Why?")
    assert follow_up.is_error is False


# Command lines the program refuses before serving: exit status 2 and the reason on standard error.
USAGE_ERRORS = [
    ([], "pass --docs DIR or set ZORV_DOCS_PATH"),
    (["--docs", "{missing}"], "docs root"),
    (["--docs", "{docs}", "--port", "8001"], "--host, --port and --allow-host need --http"),
    (["--docs", "{docs}", "--http", "--port", "70000"], "not a port number"),
    (["--docs", "{docs}", "--http", "--port", "65536"], "not a port number"),
    (["--docs", "{docs}", "--http", "--port", "-1"], "not a port number"),
    # The highest port is a port: what is refused then is --port without --http.
    (["--docs", "{docs}", "--port", "65535"], "--host, --port and --allow-host need --http"),
    (["--docs", "{docs}", "--unknown"], "unrecognized arguments: --unknown"),
]


@pytest.mark.parametrize(("args", "message"), USAGE_ERRORS)
def test_unusable_command_lines_exit_2_with_the_reason(docs_tree, tmp_path, args, message):
    args = [arg.format(docs=docs_tree, missing=tmp_path / "missing") for arg in args]
    done = subprocess.run([PROGRAM, *args], capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert done.returncode == 2
    assert message in done.stderr
    assert done.stdout == ""


def test_without_the_sdk_the_program_names_the_extra_to_install(docs_tree):
    # `None` in sys.modules makes `import mcp` fail as it does where the extra is not installed.
    code = ("import sys; sys.modules['mcp'] = None; from zorv_docs.mcp.cli import main; "
            f"sys.exit(main(['--docs', {str(docs_tree)!r}]))")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          stdin=subprocess.DEVNULL)
    assert done.returncode == 2
    assert "pip install 'zorv_docs[mcp]'" in done.stderr
    assert "Traceback" not in done.stderr


@contextmanager
def serving_http(docs_tree, options=(), env=None):
    """`zorv-docs-mcp --http --port 0` with more options, and the URL it announced."""
    process = subprocess.Popen([PROGRAM, "--docs", str(docs_tree), "--http", "--port", "0", *options],
                               env={**os.environ, **(env or {})}, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, preexec_fn=default_sigint)
    try:
        announced = process.stderr.readline()
        assert "serving MCP over Streamable HTTP at http://" in announced, announced
        yield announced.split(" at ")[-1].strip(), process
    finally:
        process.terminate()
        process.wait(timeout=30)


@pytest.fixture
def http_server(docs_tree):
    """The HTTP server on its default address, with a scripted endpoint for docs_answer."""
    with ScriptedEndpoint(final_answer_script()) as endpoint:
        with serving_http(docs_tree, env={"ZORV_DOCS_API_KEY": "secret-key",
                                          "ZORV_DOCS_BASE_URL": endpoint.base_url}) as served:
            yield served


@pytest.mark.anyio
async def test_http_program_serves_the_tools_and_answers_at_slash_mcp(http_server):
    url, _ = http_server
    progress = []

    async def on_progress(value, total, message):
        progress.append(message)

    assert url.endswith("/mcp")
    async with Client(url) as client:
        tools = (await client.list_tools()).tools
        listed = await client.call_tool("docs_list", {"recursive": True})
        answered = await client.call_tool("docs_answer", {"question": "How to install?"},
                                          progress_callback=on_progress)
    assert [tool.name for tool in tools] == TOOL_NAMES
    assert "guide/install.md" in only_text(listed)
    assert only_text(answered) == "Run quill setup.\n\nDocuments:\n- guide/install.md"
    assert progress == ["model call 1", 'tool call docs_read {"path":"guide/install.md"}', "model call 2"]


INITIALIZE = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
    "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}})


# Per way of listening: (Host header, Origin header) -> status. A name or a page the server does
# not know is refused, on the default address and on any other (where the SDK alone would not check).
HOST_CHECKS = {
    "default address": ([], [
        ("127.0.0.1:{port}", None, 200),
        ("localhost:{port}", "http://localhost:{port}", 200),
        ("attacker.example:{port}", None, 421),
        ("127.0.0.1:{port}", "http://attacker.example", 403),
    ]),
    "another address and --allow-host": (["--host", "127.0.0.2", "--allow-host", "docs.internal"], [
        ("127.0.0.2:{port}", "http://127.0.0.2:{port}", 200),
        ("docs.internal:{port}", "https://docs.internal", 200),
        ("docs.internal", None, 200),
        ("attacker.example:{port}", None, 421),
        ("127.0.0.2:{port}", "http://attacker.example:{port}", 403),
    ]),
}


def post_initialize(address, port, host, origin) -> int:
    connection = http.client.HTTPConnection(address, port, timeout=30)
    headers = {"Host": host, "Content-Type": "application/json", "Accept": "application/json, text/event-stream"}
    if origin is not None:
        headers["Origin"] = origin
    try:
        connection.request("POST", "/mcp", body=INITIALIZE, headers=headers)
        response = connection.getresponse()
        response.read()
        return response.status
    finally:
        connection.close()


def test_ctrl_c_ends_the_program_with_status_130(docs_tree):
    with serving_http(docs_tree) as (url, process):
        # Interrupted once it serves: the URL is announced a moment before its startup has finished.
        address, port = url.split("//")[1].split("/")[0].rsplit(":", 1)
        assert post_initialize(address, int(port), f"{address}:{port}", None) == 200
        process.send_signal(signal.SIGINT)
        status = process.wait(timeout=60)
        rest = process.stderr.read()
    assert status == 130, rest
    assert "Traceback" not in rest


@pytest.mark.parametrize(("options", "checks"), HOST_CHECKS.values(), ids=HOST_CHECKS.keys())
def test_http_program_refuses_foreign_hosts_and_origins(docs_tree, options, checks):
    with serving_http(docs_tree, options) as (url, process):
        address, port = url.split("//")[1].split("/")[0].rsplit(":", 1)
        for host, origin, status in checks:
            host, origin = host.format(port=port), origin and origin.format(port=port)
            assert post_initialize(address, int(port), host, origin) == status, (host, origin)
        assert process.poll() is None
