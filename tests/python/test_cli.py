"""The `zorv-docs` program installed with the package, run against a scripted endpoint on 127.0.0.1."""

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import zorv_docs
from result_shape import METADATA_KEYS, RESULT_KEYS
from scripted_endpoint import ScriptedEndpoint, calls_tools_while_offered, error_reply, text_reply, tool_reply

# The installed program sits beside the interpreter; ZORV_DOCS_CLI points at another build.
CLI = os.environ.get("ZORV_DOCS_CLI") or str(Path(sys.executable).parent / "zorv-docs")
SECRET_KEY = "sk-test-secret-0123456789"
FINAL = json.dumps({"answer": "Run quill setup once.", "related_documents": ["guide/install.md", "faq.md"]})


def script():
    return [tool_reply([("docs_read", {"path": "guide/install.md"})], prompt_tokens=300, completion_tokens=12),
            text_reply(FINAL, prompt_tokens=400, completion_tokens=30)]


def run_cli(*args, env_extra=None, timeout=60):
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZORV_DOCS_") and k != "NO_COLOR"}
    env.update(env_extra or {})
    return subprocess.run([CLI, *args], capture_output=True, text=True, env=env, timeout=timeout)


def endpoint_args(endpoint, docs_tree):
    return ["--docs", str(docs_tree), "--api-key", SECRET_KEY, "--base-url", endpoint.base_url, "--model", "test/model"]


def test_transcript_shows_the_run_then_the_answer_and_its_sources(docs_tree):
    with ScriptedEndpoint(script()) as endpoint:
        done = run_cli(*endpoint_args(endpoint, docs_tree), "How", "do I install", "Quill?")

    assert done.returncode == 0, done.stderr
    out = done.stdout
    # A pipe is not a terminal: no colour.
    assert "\x1b[" not in out
    # The model call, the tool call with its arguments and result, the model's streamed text, the footer.
    expected_in_order = [
        "● model [docs] op:0",
        "⚙ docs_read {\"path\":\"guide/install.md\"} op:1",
        "  ✓ docs_read → ",
        "Run `quill setup` once to install Quill.",
        "● model [docs] op:2",
        FINAL,
        "  ↳ 400 in / 30 out tokens",
        "Σ ",
        "700 in / 42 out tokens",
        "\nAnswer:\nRun quill setup once.\n",
        # Only documents the run read are cited.
        "\nSources:\n  - guide/install.md\n",
        "2 model calls · 1 tool call · 1 document read · 700 in / 42 out tokens",
    ]
    position = 0
    for text in expected_in_order:
        found = out.find(text, position)
        assert found >= 0, f"{text!r} missing after position {position}:\n{out}"
        position = found + len(text)
    assert "faq.md" not in out.split("Sources:")[1]
    assert done.stderr == ""
    # The question reached the model as one text.
    assert "How do I install Quill?" in json.dumps(endpoint.requests[0]["messages"])


def test_json_prints_only_the_result_object_the_function_returns(docs_tree):
    with ScriptedEndpoint(script()) as endpoint:
        done = run_cli(*endpoint_args(endpoint, docs_tree), "--json", "How do I install Quill?")
    with ScriptedEndpoint(script()) as endpoint:
        expected = zorv_docs.answer("How do I install Quill?", str(docs_tree), api_key=SECRET_KEY,
                                    base_url=endpoint.base_url, model="test/model")

    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    assert list(result) == ["answer", "related_documents", "metadata"]
    assert result["answer"] == expected["answer"] == "Run quill setup once."
    assert result["related_documents"] == expected["related_documents"] == ["guide/install.md"]
    meta, expected_meta = result["metadata"], expected["metadata"]
    assert list(meta) == list(expected_meta)
    for key in expected_meta:
        if key not in ("elapsed_ms", "endpoint"):
            assert meta[key] == expected_meta[key], key
    assert done.stderr == ""


def test_settings_come_from_the_environment_when_options_are_absent(docs_tree):
    with ScriptedEndpoint(script()) as endpoint:
        done = run_cli("--json", "How do I install Quill?", env_extra={
            "ZORV_DOCS_PATH": str(docs_tree), "ZORV_DOCS_API_KEY": SECRET_KEY,
            "ZORV_DOCS_BASE_URL": endpoint.base_url, "ZORV_DOCS_MODEL": "env/model"})

    assert done.returncode == 0, done.stderr
    assert endpoint.requests[0]["model"] == "env/model"
    assert endpoint.headers[0]["Authorization"] == f"Bearer {SECRET_KEY}"
    assert json.loads(done.stdout)["metadata"]["model"] == "env/model"


@pytest.mark.parametrize("replies, docs, message", [
    pytest.param([error_reply(400, "model not found")], None, "400", id="endpoint-error"),
    pytest.param([tool_reply([("docs_read", {"path": "guide/install.md"})]), error_reply(401, "bad key")], None, "401",
                 id="error-after-a-tool-call"),
    pytest.param([], "missing-dir", "docs root", id="missing-docs-directory"),
])
def test_failed_runs_exit_1_with_the_error_on_stderr(docs_tree, replies, docs, message):
    directory = docs_tree / docs if docs else docs_tree
    with ScriptedEndpoint(replies) as endpoint:
        args = endpoint_args(endpoint, directory)
        for json_flag in ([], ["--json"]):
            endpoint.replies = list(replies)
            done = run_cli(*args, *json_flag, "How do I install Quill?")
            assert done.returncode == 1, done.stdout
            # The transcript may show the turn's error first; the program's own line comes last.
            last_line = done.stderr.splitlines()[-1]
            assert last_line.startswith("zorv-docs: ")
            assert message in last_line
            assert SECRET_KEY not in done.stderr + done.stdout
            if json_flag:
                assert done.stdout == ""


@pytest.mark.parametrize("args, env, message", [
    pytest.param([], {}, "question is required", id="no-question"),
    pytest.param(["--docs", "{docs}", "--api-key", "k", "   "], {}, "question cannot be empty", id="blank-question"),
    pytest.param(["--bogus", "q"], {}, "--bogus", id="unknown-option"),
    pytest.param(["--docs"], {}, "--docs", id="option-without-value"),
    pytest.param(["--api-key", "k", "q"], {}, "pass --docs DIR or set ZORV_DOCS_PATH", id="no-docs"),
    pytest.param(["--docs", "{docs}", "q"], {}, "pass --api-key KEY or set ZORV_DOCS_API_KEY", id="no-key"),
    pytest.param(["--docs", "{docs}", "--api-key", "k", "--trace", "", "q"], {}, "--trace needs a file path",
                 id="empty-trace-path"),
    pytest.param(["--docs", "{docs}", "--api-key", "k", "--stall-timeout", "0", "q"], {},
                 "--stall-timeout: a timeout must be a number of seconds above 0", id="zero-stall-timeout"),
    pytest.param(["--docs", "{docs}", "--api-key", "k", "--connect-timeout", "soon", "q"], {},
                 "--connect-timeout: a timeout must be", id="connect-timeout-not-a-number"),
    pytest.param(["--docs", "{docs}", "--api-key", "k", "--max-model-calls", "many", "q"], {},
                 "--max-model-calls: a model-call cap must be a whole number from 1 to 1000000", id="calls-not-a-number"),
    pytest.param(["--docs", "{docs}", "--api-key", "k", "--max-cost-usd", "-2", "q"], {},
                 "--max-cost-usd: a cost cap must be", id="negative-cost-cap"),
])
def test_usage_errors_exit_2_with_a_hint(docs_tree, args, env, message):
    done = run_cli(*[arg.replace("{docs}", str(docs_tree)) for arg in args], env_extra=env)
    assert done.returncode == 2
    assert done.stdout == ""
    assert message in done.stderr
    assert "zorv-docs --help" in done.stderr


def test_help_lists_every_option_and_exits_0():
    done = run_cli("--help")
    assert done.returncode == 0
    for option in ("--docs DIR", "--model M", "--base-url URL", "--api-key KEY", "--json", "--trace PATH",
                   "--connect-timeout S", "--stall-timeout S", "--max-model-calls N", "--max-cost-usd USD",
                   "--batch FILE", "--jobs N", "--out FILE", "--resume", "--summary-json FILE", "--min-right R"):
        assert option in done.stdout


def test_ctrl_c_aborts_the_run_and_exits_130(docs_tree):
    from scripted_endpoint import Reply
    hanging = Reply(chunks=[], hang=True)
    with ScriptedEndpoint([hanging]) as endpoint:
        process = subprocess.Popen([CLI, *endpoint_args(endpoint, docs_tree), "q"], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 30
        while not endpoint.requests and time.monotonic() < deadline:
            time.sleep(0.02)
        process.send_signal(signal.SIGINT)
        _, err = process.communicate(timeout=30)
        assert endpoint.disconnected.wait(10)
    assert process.returncode == 130
    assert "interrupted" in err


def test_trace_records_the_run_into_the_named_file(docs_tree, tmp_path):
    trace_path = tmp_path / "traces" / "run.json"
    with ScriptedEndpoint(script()) as endpoint:
        done = run_cli(*endpoint_args(endpoint, docs_tree), "--json", "--trace", str(trace_path), "How do I install Quill?")

    assert done.returncode == 0, done.stderr
    text = trace_path.read_text()
    assert SECRET_KEY not in text
    trace = json.loads(text)
    assert list(trace) == ["meta", "events", "log", "blobs", "policy"]
    assert trace["meta"]["codename"] == "zorv-trace" and trace["meta"]["format_version"] == 1
    # Every submission is a tick and its event; the log ends with the answer the program printed.
    assert len(trace["events"]) % 2 == 0 and "Tick" in trace["events"][0]
    outputs = [entry["record"]["ModelOutput"]["output"]["text"] for entry in trace["log"] if "ModelOutput" in entry["record"]]
    assert outputs[-1] == FINAL
    assert not list(trace_path.parent.glob(".*.tmp"))


always_reads = calls_tools_while_offered(script()[0], script()[1])


@pytest.mark.parametrize("limit_args, env, footer", [
    pytest.param(["--max-model-calls", "2"], {}, "Stopped at the model-call cap (--max-model-calls, ZORV_DOCS_MAX_MODEL_CALLS)",
                 id="option"),
    pytest.param([], {"ZORV_DOCS_MAX_MODEL_CALLS": "2"}, "Stopped at the model-call cap", id="variable"),
    pytest.param(["--max-cost-usd", "0.0001"], {}, "Stopped at the cost cap (--max-cost-usd, ZORV_DOCS_MAX_COST_USD)",
                 id="cost"),
])
def test_the_footer_says_when_a_cap_ended_the_run(docs_tree, limit_args, env, footer):
    with ScriptedEndpoint([], respond=always_reads) as endpoint:
        done = run_cli(*endpoint_args(endpoint, docs_tree), *limit_args, "How do I install Quill?", env_extra=env)

    assert done.returncode == 0, done.stderr
    assert "\nAnswer:\nRun quill setup once.\n" in done.stdout
    assert done.stdout.rstrip("\n").splitlines()[-1].startswith(footer)
    assert "the last model call asked for the answer without tools" in done.stdout
    assert len(endpoint.requests) == 2
    assert "tools" not in endpoint.requests[-1]


@pytest.mark.parametrize("limit_args, note", [
    pytest.param(["--max-model-calls", "2"], "Stopped at the model-call cap (--max-model-calls, ZORV_DOCS_MAX_MODEL_CALLS)",
                 id="model-call-cap"),
    pytest.param(["--max-cost-usd", "0.0001"], "Stopped at the cost cap (--max-cost-usd, ZORV_DOCS_MAX_COST_USD)",
                 id="cost-cap"),
])
def test_json_keeps_the_result_object_exact_and_says_the_cap_on_stderr(docs_tree, limit_args, note):
    with ScriptedEndpoint([], respond=always_reads) as endpoint:
        done = run_cli(*endpoint_args(endpoint, docs_tree), "--json", *limit_args, "How do I install Quill?")

    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    assert list(result) == RESULT_KEYS
    assert list(result["metadata"]) == METADATA_KEYS
    assert done.stderr.startswith(note)
    assert done.stderr.count("\n") == 1


def test_the_footer_says_nothing_of_caps_when_the_run_ended_on_its_own(docs_tree):
    with ScriptedEndpoint(script()) as endpoint:
        done = run_cli(*endpoint_args(endpoint, docs_tree), "--max-model-calls", "5", "How do I install Quill?")
    assert done.returncode == 0, done.stderr
    assert "Stopped at" not in done.stdout


def test_a_stalled_endpoint_fails_the_run_naming_the_timeout(docs_tree):
    from scripted_endpoint import Reply
    with ScriptedEndpoint([Reply(silent=True) for _ in range(4)]) as endpoint:
        done = run_cli(*endpoint_args(endpoint, docs_tree), "--stall-timeout", "0.3", "--json", "q")
    assert done.returncode == 1
    last_line = done.stderr.splitlines()[-1]
    assert "giving up after 4 attempt(s)" in last_line
    assert "stall timeout: nothing received from the endpoint for 0.3 s" in last_line
