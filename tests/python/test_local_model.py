"""Real questions answered by a real model served on 127.0.0.1, through the function and the program.

Runs when the local model is installed (`make local-model`, or a first `make demo`); skipped otherwise.
A run must search, read the document that holds the answer, answer from it and cite it; the program
does the same as the function. Also checked: the server builds the model's prompt from a run's real
requests through our chat template, so the model sees the question, its calls and their results in
the compact forms the template promises, and nothing of the run's hook notices.
"""

import json
import os
import re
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
ANSWERING_DOCUMENT = "configuration/config-file.md"
ANSWER_LINE = "The Quill server listens on port **7420** on `127.0.0.1` by default."
CLI = os.environ.get("ZORV_DOCS_CLI") or str(Path(sys.executable).parent / "zorv-docs")

pytestmark = pytest.mark.skipif(not local_model.installed(),
                                reason="local model not installed (make local-model)")


@pytest.fixture(scope="module")
def base_url():
    with local_model.serve() as url:
        yield url


def check_answered_from_its_document(result: dict) -> None:
    meta = result["metadata"]
    assert re.search(r"\b7420\b", result["answer"]), result["answer"]
    assert ANSWERING_DOCUMENT in result["related_documents"], result
    assert meta["read_documents"] >= 1 and meta["tool_calls"] >= 2, meta
    assert meta["model_calls"] >= 3 and meta["tokens_in"] > 0 and meta["tokens_out"] > 0, meta
    for path in result["related_documents"]:
        assert (DOCS / path).is_file() and not path.endswith("AI_INDEX.md"), path


def recorded_requests() -> list[dict]:
    """What a run sends: the first call, then after a search, after a read of two documents and after
    a failed read."""
    replies = [tool_reply([("docs_search", {"query": "port"})]),
               tool_reply([("docs_read_many", {"paths": [ANSWERING_DOCUMENT, "faq.md"]})]),
               tool_reply([("docs_read", {"path": "missing.md"})]),
               text_reply("Port 7420.")]
    with ScriptedEndpoint(replies) as endpoint:
        zorv_docs.answer(QUESTION, str(DOCS), api_key="key", base_url=endpoint.base_url, model="m")
    return endpoint.requests


def rendered_prompt(base_url: str, request: dict) -> str:
    """The prompt the model server builds from a request, through our chat template."""
    url = base_url.removesuffix("/v1") + "/apply-template"
    body = json.dumps(request).encode()
    with urllib.request.urlopen(urllib.request.Request(url, data=body, headers={"Content-Type": "application/json"}),
                                timeout=60) as response:
        return json.load(response)["prompt"]


def conversation(prompt: str) -> str:
    """The part of the prompt after the worked example: the run's own question onwards."""
    return prompt[prompt.rindex(f"Question: {QUESTION}"):]


def test_the_model_sees_the_question_line_and_is_asked_to_reply(base_url):
    first = recorded_requests()[0]
    prompt = rendered_prompt(base_url, first)
    assert conversation(prompt) == f"Question: {QUESTION}\nSearch the documents first.<|im_end|>\n<|im_start|>assistant\n"
    # The worked example comes first; the run's instructions and hook notices are not shown.
    assert prompt.index('{"name": "docs_read_many"') < prompt.index(f"Question: {QUESTION}")
    assert "Host hook" not in prompt and "Before answering" not in prompt


def shown_lines(rendered: str, path: str) -> list[int]:
    """The numbers of the lines a rendered document shows, each checked against the file: the
    header names the document, every numbered line is the file's line, and "..." stands exactly
    where lines are left out."""
    lines = (DOCS / path).read_text().split("\n")
    header, *body = rendered.split("\n")
    assert header == f"Document {path}, the lines that hold the question's words:", header
    numbers: list[int] = []
    for entry in body:
        if entry == "...":
            continue
        number, text = entry.split(": ", 1) if ": " in entry else (entry.rstrip(":"), "")
        numbers.append(int(number))
        assert text == lines[int(number) - 1], entry
    expected = []
    for index, number in enumerate(numbers):
        if number > (numbers[index - 1] if index else 0) + 1:
            expected.append("...")
        expected.append(str(number))
    if numbers[-1] < len(lines) - 1:
        expected.append("...")
    assert [entry if entry == "..." else entry.split(":")[0] for entry in body] == expected
    return numbers


def test_the_model_sees_its_calls_and_compact_results(base_url):
    requests = recorded_requests()
    seen = conversation(rendered_prompt(base_url, requests[-1]))
    turns = re.findall(r"<\|im_start\|>(\w+)\n(.*?)<\|im_end\|>", seen, re.S)
    assert [role for role, _ in turns] == ["assistant", "user", "assistant", "user", "assistant", "user"]
    assert json.loads(turns[0][1]) == {"name": "docs_search", "arguments": {"query": "port"}}
    # A search as the documents it found with their line numbers, those whose matching lines hold
    # the most words of the question first, then the call that reads the first three.
    search = turns[1][1].splitlines()
    assert search[0] == "Documents that contain it:"
    assert search[1].startswith("- configuration/config-file.md (lines 35, 37, 42, 43, 108): every server")
    assert any(line.startswith("- faq.md (lines 84, 86, 87)") for line in search)
    listed = [line[2:].split(" (line")[0] for line in search[1:-1]]
    suggested = json.loads(search[-1].split("for example ", 1)[1])
    assert suggested == {"name": "docs_read_many", "arguments": {"paths": listed[:3]}}
    assert "listens on port" not in turns[1][1], "matching lines are not shown"
    # Documents read as a few numbered lines each, around the lines that hold the question's words:
    # the line that answers it among them, far fewer lines than the document; an error as its
    # message.
    assert json.loads(turns[2][1]) == {"name": "docs_read_many",
                                       "arguments": {"paths": [ANSWERING_DOCUMENT, "faq.md"]}}
    answering, faq = turns[3][1].split("\n\n")
    answer_line = 1 + (DOCS / ANSWERING_DOCUMENT).read_text().split("\n").index(ANSWER_LINE)
    shown = shown_lines(answering, ANSWERING_DOCUMENT)
    assert answer_line in shown and len(shown) <= 40, shown
    assert 86 in shown_lines(faq, "faq.md"), "the FAQ's line about setting the port"
    assert turns[5][1].startswith("Error: ") and "missing.md" in turns[5][1]
    assert seen.endswith("<|im_start|>assistant\n")


def test_the_function_reads_and_cites_the_answering_document(base_url):
    result = zorv_docs.answer(QUESTION, str(DOCS), api_key=local_model.LOCAL_API_KEY, base_url=base_url,
                              model=local_model.MODEL_NAME)
    check_answered_from_its_document(result)


def test_the_program_reads_and_cites_the_answering_document(base_url):
    done = subprocess.run([CLI, "--json", "--docs", str(DOCS), "--base-url", base_url, "--model",
                           local_model.MODEL_NAME, "--api-key", local_model.LOCAL_API_KEY, QUESTION],
                          capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, done.stderr
    check_answered_from_its_document(json.loads(done.stdout))
