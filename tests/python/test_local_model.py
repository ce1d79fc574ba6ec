"""Real questions answered by a real model served on 127.0.0.1 through the reading aid, through the
function and the program.

Needs the local model installed (`make test` installs it, as `make test-model` does): without it these
tests fail, saying how to install it.
A run must search, read the document that holds the answer, answer from it and cite it; the program
does the same as the function. Also checked, request by request: the model behind its stock chat
template writes a search call the aid can read, and answers from the passages it is shown with the
value they hold.
"""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import zorv_docs
from scripted_endpoint import ScriptedEndpoint, text_reply, tool_reply
from zorv_docs.local import Adapter, Upstream
from zorv_docs.local.pinned import serve_model

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "scripts"))
import local_model  # noqa: E402

DOCS = REPO / "examples" / "docs"
QUESTION = "What port does the Quill server listen on by default?"
ANSWERING_DOCUMENT = "configuration/config-file.md"
CLI = os.environ.get("ZORV_DOCS_CLI") or str(Path(sys.executable).parent / "zorv-docs")


@pytest.fixture(scope="module", autouse=True)
def installed_model():
    assert local_model.installed(), "the local model is not installed: make test-model"


@pytest.fixture(scope="module")
def base_url():
    # The aid as `make demo` runs it: with an index of the tree the questions are about.
    with local_model.serve([DOCS]) as url:
        yield url


@pytest.fixture(scope="module")
def upstream():
    with serve_model() as (url, model):
        yield Upstream(url, model)


def check_answered_from_its_document(result: dict) -> None:
    meta = result["metadata"]
    assert re.search(r"\b7420\b", result["answer"]), result["answer"]
    assert ANSWERING_DOCUMENT in result["related_documents"] and len(result["related_documents"]) <= 2, result
    assert meta["read_documents"] >= 1 and meta["tool_calls"] >= 2, meta
    assert meta["model_calls"] >= 3 and meta["tokens_in"] > 0 and meta["tokens_out"] > 0, meta
    for path in result["related_documents"]:
        assert (DOCS / path).is_file() and not path.endswith("AI_INDEX.md"), path


def recorded_requests(question: str, calls: list[tuple[str, dict]]) -> list[dict]:
    """What a run sends for QUESTION when the model makes CALLS one by one and then answers."""
    replies = [tool_reply([call]) for call in calls] + [text_reply("An answer.")]
    with ScriptedEndpoint(replies) as endpoint:
        zorv_docs.answer(question, str(DOCS), api_key="key", base_url=endpoint.base_url, model="m")
    return endpoint.requests


def test_the_model_writes_a_search_call_the_aid_reads(upstream):
    reply = Adapter(upstream).respond(recorded_requests(QUESTION, [])[0])
    assert reply.call is not None and reply.call.name == "docs_search", reply
    assert reply.call.arguments["query"].strip() and reply.prompt_tokens > 0


# Two reads each: after the first, the aid may follow a link or an option the best passage names.
@pytest.mark.parametrize("question, calls, answer_holds", [
    pytest.param(QUESTION, [("docs_read_many", {"paths": [ANSWERING_DOCUMENT]}),
                            ("docs_read_many", {"paths": ["faq.md"]})], r"\b7420\b",
                 id="the value of the passage shown"),
    pytest.param("How do I turn on email notifications when someone shares a note with me?",
                 [("docs_read_many", {"paths": ["guides/sharing.md"]}), ("docs_read_many", {"paths": ["faq.md"]})],
                 r"^It is not possible to find an answer in the docs\.$", id="not found when no passage says it"),
])
def test_the_model_answers_from_the_passages_shown(upstream, question, calls, answer_holds):
    reply = Adapter(upstream).respond(recorded_requests(question, calls)[-1])
    assert reply.call is None
    assert re.search(answer_holds, json.loads(reply.text)["answer"]), reply.text


def test_the_function_reads_and_cites_the_answering_document(base_url):
    result = zorv_docs.answer(QUESTION, str(DOCS), api_key=local_model.LOCAL_API_KEY, base_url=base_url,
                              model=local_model.MODEL_NAME, input_usd_per_m_tokens=0, output_usd_per_m_tokens=0)
    check_answered_from_its_document(result)
    assert result["metadata"]["estimated_cost_micro_usd"] == 0


def test_the_program_reads_and_cites_the_answering_document(base_url):
    done = subprocess.run([CLI, "--json", "--docs", str(DOCS), "--base-url", base_url, "--model",
                           local_model.MODEL_NAME, "--api-key", local_model.LOCAL_API_KEY, QUESTION],
                          capture_output=True, text=True, timeout=900, env=dict(os.environ, **local_model.ZERO_PRICES))
    assert done.returncode == 0, done.stderr
    check_answered_from_its_document(json.loads(done.stdout))
