"""The `zorv-docs-server` program and `python -m zorv_docs.server`: started as a user starts
them, on 127.0.0.1 with a port the system picks."""

from __future__ import annotations

import os
import re
import signal
import socket
import subprocess
import sys
from pathlib import Path

import httpx2 as httpx
import pytest

from interruptible import default_sigint
from scripted_endpoint import Reply, ScriptedEndpoint
from server_helpers import API_KEY

TOKEN = "cli-token-123"
SCRIPT = str(Path(sys.executable).parent / "zorv-docs-server")
LAUNCHERS = {"script": [SCRIPT], "module": [sys.executable, "-m", "zorv_docs.server"]}
WAIT_LIMIT = 30.0


def start(launcher: str, *args: str, env: dict | None = None) -> subprocess.Popen:
    return subprocess.Popen([*LAUNCHERS[launcher], *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env={**os.environ, **(env or {})}, preexec_fn=default_sigint)


def served_url(process: subprocess.Popen) -> str:
    line = process.stdout.readline()
    match = re.search(r"(http://\S+?)/?$", line.strip())
    assert match, f"no URL in {line!r}; stderr: {process.stderr.read() if process.poll() is not None else ''}"
    return match.group(1)


def stop(process: subprocess.Popen) -> tuple[str, str]:
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=WAIT_LIMIT)
    return out, err


@pytest.mark.parametrize("launcher", ["script", "module"])
def test_serves_on_127_0_0_1_and_stops_runs_in_flight_on_ctrl_c(docs_tree, launcher):
    hanging = Reply(hang=True, hang_limit=WAIT_LIMIT,
                    chunks=[{"choices": [{"index": 0, "delta": {"content": "Looking"}, "finish_reason": None}]}])
    with ScriptedEndpoint([hanging]) as endpoint:
        process = start(launcher, "--docs", str(docs_tree), "--port", "0", "--api-key", API_KEY,
                        "--base-url", endpoint.base_url, "--model", "test/model", "--token", TOKEN)
        try:
            url = served_url(process)
            assert url.startswith("http://127.0.0.1:")
            auth = {"Authorization": f"Bearer {TOKEN}"}
            with httpx.Client(base_url=url, timeout=WAIT_LIMIT) as client:
                assert client.get("/healthz").status_code == 200
                assert client.get("/v1/docs/faq.md").status_code == 401
                assert client.get("/v1/docs/faq.md", headers=auth).text.startswith("# FAQ")
                with client.stream("POST", "/v1/answer/stream", headers=auth,
                                   json={"question": "Where are notes kept?"}) as response:
                    assert response.status_code == 200
                    for line in response.iter_lines():
                        if line == "event: model_start":
                            break
                    out, err = stop(process)
            assert endpoint.disconnected.wait(WAIT_LIMIT)
        finally:
            if process.poll() is None:
                process.kill()
                process.communicate()
    assert process.returncode == 130, err
    assert "Traceback" not in err
    assert endpoint.requests[0]["model"] == "test/model"
    assert API_KEY not in out + err and TOKEN not in out + err


def test_the_token_also_comes_from_the_environment(docs_tree):
    with ScriptedEndpoint([]) as endpoint:
        process = start("script", "--docs", str(docs_tree), "--port", "0", "--base-url", endpoint.base_url,
                        env={"ZORV_DOCS_SERVER_TOKEN": TOKEN, "ZORV_DOCS_API_KEY": API_KEY})
        try:
            url = served_url(process)
            with httpx.Client(base_url=url, timeout=WAIT_LIMIT) as client:
                assert client.get("/v1/docs/faq.md").status_code == 401
                assert client.get("/v1/docs/faq.md", headers={"Authorization": f"Bearer {TOKEN}"}).status_code == 200
        finally:
            out, err = stop(process)
    assert TOKEN not in out + err and API_KEY not in out + err


@pytest.mark.parametrize("args, env, message", [
    ([], {"ZORV_DOCS_API_KEY": API_KEY}, "pass --docs DIR or set ZORV_DOCS_PATH"),
    (["--docs", "{docs}"], {}, "pass --api-key KEY or set ZORV_DOCS_API_KEY"),
    (["--docs", "{docs}/missing"], {"ZORV_DOCS_API_KEY": API_KEY}, "docs root"),
    (["--docs", "{docs}", "--max-runs", "0"], {"ZORV_DOCS_API_KEY": API_KEY}, "--max-runs"),
    (["--docs", "{docs}", "--port", "70000"], {"ZORV_DOCS_API_KEY": API_KEY}, "--port"),
    (["--docs", "{docs}", "--token", "has space"], {"ZORV_DOCS_API_KEY": API_KEY}, "--token"),
    (["--docs", "{docs}", "--max-runs", "many"], {"ZORV_DOCS_API_KEY": API_KEY}, "--max-runs"),
    (["--docs", "{docs}", "--allow-host", " "], {"ZORV_DOCS_API_KEY": API_KEY}, "--allow-host"),
    (["--docs", "{docs}", "--log-db", "{docs}/no/such/dir/log.sqlite"], {"ZORV_DOCS_API_KEY": API_KEY},
     "cannot open the log"),
    (["--docs", "{docs}", "--log-db", "{docs}/log.sqlite", "--log-retention-days", "0"],
     {"ZORV_DOCS_API_KEY": API_KEY}, "retention"),
])
def test_usage_errors_exit_2_with_a_message(docs_tree, args, env, message):
    args = [arg.replace("{docs}", str(docs_tree)) for arg in args]
    result = subprocess.run([SCRIPT, "--port", "0", *args], capture_output=True, text=True,
                            env={**os.environ, **env}, timeout=WAIT_LIMIT)
    assert result.returncode == 2
    assert message in result.stderr
    assert result.stdout == ""
    assert API_KEY not in result.stderr and "has space" not in result.stderr


def test_a_port_in_use_exits_1_naming_it(docs_tree):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        result = subprocess.run([SCRIPT, "--docs", str(docs_tree), "--port", str(port)], capture_output=True,
                                text=True, env={**os.environ, "ZORV_DOCS_API_KEY": API_KEY}, timeout=WAIT_LIMIT)
    assert result.returncode == 1
    assert f"cannot listen on 127.0.0.1:{port}" in result.stderr and "Traceback" not in result.stderr


def test_help_lists_the_options():
    result = subprocess.run([SCRIPT, "--help"], capture_output=True, text=True, timeout=WAIT_LIMIT)
    assert result.returncode == 0
    for option in ("--docs", "--host", "--port", "--token", "--max-runs", "--cors-origin", "--allow-host",
                   "--model", "--base-url", "--api-key"):
        assert option in result.stdout


@pytest.mark.parametrize("missing", ["uvicorn", "starlette"])
def test_without_the_server_extra_it_says_what_to_install(missing):
    blocked = f"import sys; sys.modules[{missing!r}] = None; from zorv_docs.server.cli import main; sys.exit(main([]))"
    result = subprocess.run([sys.executable, "-c", blocked], capture_output=True, text=True, timeout=WAIT_LIMIT)
    assert result.returncode == 2
    assert f"{missing} is missing" in result.stderr and "pip install 'zorv_docs[server]'" in result.stderr
    assert "Traceback" not in result.stderr
