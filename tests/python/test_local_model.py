"""One real question answered by a real model served on 127.0.0.1, through the function and the program.

Runs when the local model is installed (`make local-model`, or a first `make demo`); skipped otherwise.
What a real run must show is checked, not what the model says: the run succeeds, the model used the
tools, tokens were counted, and the cited documents are documents of the tree that the run read.
Also checked: the server builds the model's prompt from a run's real requests through our chat
template, so the model sees the tools, the question, its tool call and the call's result.
"""

import json
import os
import subprocess
import sys
import urllib.request
from pathlib import Path

import pytest

import zorv_docs
from scripted_endpoint import ScriptedEndpoint, text_reply, tool_reply

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "scripts"))
import local_model  # noqa: E402

DOCS = REPO / "examples" / "docs"
QUESTION = "What port does the Quill server listen on by default?"
CLI = os.environ.get("ZORV_DOCS_CLI") or str(Path(sys.executable).parent / "zorv-docs")

pytestmark = pytest.mark.skipif(not local_model.installed(),
                                reason="local model not installed (make local-model)")


@pytest.fixture(scope="module")
def base_url():
    with local_model.serve() as url:
        yield url


def check_real_run(result: dict) -> None:
    meta = result["metadata"]
    assert isinstance(result["answer"], str) and result["answer"].strip()
    assert meta["model_calls"] >= 2, "a tool call needs a second model call to answer"
    assert meta["tool_calls"] >= 1
    assert meta["tokens_in"] > 0 and meta["tokens_out"] > 0
    related = result["related_documents"]
    # Cited documents exist in the tree, are never the index, and are among those the run read.
    assert len(related) <= meta["read_documents"]
    for path in related:
        assert (DOCS / path).is_file(), path
        assert not path.endswith("AI_INDEX.md")


def recorded_requests() -> list[dict]:
    """The requests a run sends: its first model call, and the one after a docs_search result."""
    replies = [tool_reply([("docs_search", {"query": "port"})]), text_reply("Port 7420.")]
    with ScriptedEndpoint(replies) as endpoint:
        zorv_docs.answer(QUESTION, str(DOCS), api_key="key", base_url=endpoint.base_url, model="m")
    return endpoint.requests


def rendered_prompt(base_url: str, request: dict) -> str:
    """The prompt the model server builds from a request, through its own chat template."""
    url = base_url.removesuffix("/v1") + "/apply-template"
    body = json.dumps(request).encode()
    with urllib.request.urlopen(urllib.request.Request(url, data=body, headers={"Content-Type": "application/json"}),
                                timeout=60) as response:
        return json.load(response)["prompt"]


def test_the_server_shows_the_model_the_tools_and_the_question(base_url):
    first, _ = recorded_requests()
    prompt = rendered_prompt(base_url, first)
    for tool in first["tools"]:
        assert f"- {tool['function']['name']}: {tool['function']['description']}" in prompt
    assert first["messages"][0]["content"] in prompt
    # The question is the last line before the cue, and the cue asks for a reply, a tool call first.
    assert prompt.endswith(f"\nQuestion: {QUESTION}\nReply:")


def test_the_server_shows_the_tool_call_and_its_result_then_asks_for_the_answer(base_url):
    _, second = recorded_requests()
    prompt = rendered_prompt(base_url, second)
    result = next(message["content"] for message in second["messages"] if message["role"] == "tool")
    conversation = prompt[prompt.rindex(f"Question: {QUESTION}"):]
    assert conversation == (f"Question: {QUESTION}\n"
                            'Reply: <tool_call>{"name": "docs_search", "arguments": {"query": "port"}}</tool_call>\n'
                            f"Result: {result}\n"
                            "Answer:")
    # The run's hook notices (system messages after the first) are not shown to the model.
    assert "Host hook" not in prompt


def test_the_function_answers_with_a_real_model(base_url):
    result = zorv_docs.answer(QUESTION, str(DOCS), api_key=local_model.LOCAL_API_KEY, base_url=base_url,
                              model=local_model.MODEL_NAME)
    check_real_run(result)


def test_the_program_answers_with_a_real_model(base_url):
    done = subprocess.run([CLI, "--json", "--docs", str(DOCS), "--base-url", base_url, "--model",
                           local_model.MODEL_NAME, "--api-key", local_model.LOCAL_API_KEY, QUESTION],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    check_real_run(json.loads(done.stdout))
