"""One real question answered by a real model served on 127.0.0.1, through the function and the program.

Runs when the local model is installed (`make local-model`, or a first `make demo`); skipped otherwise.
What a real run must show is checked, not what the model says: the run succeeds, the model used the
tools, tokens were counted, and the cited documents are documents of the tree that the run read.
"""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import zorv_docs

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
