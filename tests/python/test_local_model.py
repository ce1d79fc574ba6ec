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


def recorded_requests(question: str = QUESTION, calls: list[tuple[str, dict]] | None = None) -> list[dict]:
    """What a run sends for QUESTION when the model makes CALLS one by one and then answers; by
    default the first call, then after a search, after a read of two documents and after a failed
    read."""
    if calls is None:
        calls = [("docs_search", {"query": "port"}),
                 ("docs_read_many", {"paths": [ANSWERING_DOCUMENT, "faq.md"]}),
                 ("docs_read", {"path": "missing.md"})]
    replies = [tool_reply([call]) for call in calls] + [text_reply("An answer.")]
    with ScriptedEndpoint(replies) as endpoint:
        zorv_docs.answer(question, str(DOCS), api_key="key", base_url=endpoint.base_url, model="m")
    return endpoint.requests


def rendered_prompt(base_url: str, request: dict) -> str:
    """The prompt the model server builds from a request, through our chat template."""
    url = base_url.removesuffix("/v1") + "/apply-template"
    body = json.dumps(request).encode()
    with urllib.request.urlopen(urllib.request.Request(url, data=body, headers={"Content-Type": "application/json"}),
                                timeout=60) as response:
        return json.load(response)["prompt"]


def conversation(prompt: str, question: str = QUESTION) -> str:
    """The part of the prompt after the worked example: the run's own question onwards."""
    return prompt[prompt.rindex(f"Question: {question}"):]


def turns(seen: str) -> list[tuple[str, str]]:
    """The (role, text) turns of a rendered conversation."""
    return re.findall(r"<\|im_start\|>(\w+)\n(.*?)<\|im_end\|>", seen, re.S)


def documents_shown(result: str) -> dict[str, list[int] | str]:
    """The documents a rendered read result shows, each as the numbers of its lines shown (checked
    by shown_lines), or "whole"."""
    shown = {}
    for block in result.split("\n\n"):
        if block.startswith("Document "):
            path = block.split("\n")[0].split(" ")[1].rstrip(",:")
            whole = block.split("\n")[0] == f"Document {path}:"
            shown[path] = "whole" if whole else shown_lines(block, path)
    return shown


def read_call_at_end(result: str) -> dict | None:
    """The call a rendered read result ends with, if it ends with one."""
    last = result.split("\n\n")[-1]
    return json.loads(last[last.index("{"):]) if not last.startswith("Document ") and "{" in last else None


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
    seen_turns = turns(seen)
    assert [role for role, _ in seen_turns] == ["assistant", "user", "assistant", "user", "assistant", "user"]
    assert json.loads(seen_turns[0][1]) == {"name": "docs_search", "arguments": {"query": "port"}}
    # A search as the documents it found with their line numbers, those whose matching lines hold
    # the most words of the question first, then the call that reads the first three.
    search = seen_turns[1][1].splitlines()
    assert search[0] == "Documents that contain it:"
    assert search[1].startswith("- configuration/config-file.md (lines 35, 37, 42, 43, 108): every server")
    assert any(line.startswith("- faq.md (lines 84, 86, 87)") for line in search)
    listed = [line[2:].split(" (line")[0] for line in search[1:-1]]
    suggested = json.loads(search[-1].split("for example ", 1)[1])
    assert suggested == {"name": "docs_read_many", "arguments": {"paths": listed[:3]}}
    assert "listens on port" not in seen_turns[1][1], "matching lines are not shown"
    # Documents read as a few numbered lines each, around the lines that hold the question's words:
    # the line that answers it among them, far fewer lines than the document; an error as its
    # message.
    assert json.loads(seen_turns[2][1]) == {"name": "docs_read_many",
                                            "arguments": {"paths": [ANSWERING_DOCUMENT, "faq.md"]}}
    shown = documents_shown(seen_turns[3][1])
    assert list(shown) == [ANSWERING_DOCUMENT, "faq.md"]
    answer_line = 1 + (DOCS / ANSWERING_DOCUMENT).read_text().split("\n").index(ANSWER_LINE)
    assert answer_line in shown[ANSWERING_DOCUMENT] and len(shown[ANSWERING_DOCUMENT]) <= 40, shown
    assert 86 in shown["faq.md"], "the FAQ's line about setting the port"
    assert seen_turns[5][1].startswith("Error: ") and "missing.md" in seen_turns[5][1]
    assert seen.endswith("<|im_start|>assistant\n")


def call_results(base_url: str, question: str, calls: list[list[str] | str]) -> list[str]:
    """The rendered results of a run that makes CALLS one after another (a list of paths reads
    them, a text searches it), as the model sees them before it answers."""
    requests = recorded_requests(question, [("docs_read_many", {"paths": call}) if isinstance(call, list)
                                            else ("docs_search", {"query": call}) for call in calls])
    seen = turns(conversation(rendered_prompt(base_url, requests[-1]), question))
    return [text for role, text in seen[1::2]]


# Each case: a question, the calls a run makes (paths read, or a text searched), and per call:
# lines that must be shown (by document), lines that must not be, and the call the result must end
# with (None: no call); a search's result is not checked (None in place of the three).
LINK_AND_SECTION_CASES = [
    pytest.param(
        "Below how much free disk space does the server switch to read-only mode?",
        [["operations/troubleshooting.md"], ["configuration/storage.md"]],
        [({"operations/troubleshooting.md": [136, 139, 140, 141]}, {"operations/troubleshooting.md": [143, 145]},
          {"name": "docs_read_many", "arguments": {"paths": ["configuration/storage.md"]}}),
         ({"configuration/storage.md": [77, 79]}, {}, None)],
        id="the best lines point to a page not read: read it, once"),
    pytest.param(
        "How can I get back an older version of a note?",
        [["guides/backups.md", "guides/sync.md"]],
        [({"guides/backups.md": [101, 102, 103], "guides/sync.md": [95, 100, 102]}, {"guides/sync.md": [94]}, None)],
        id="a linked section of a document read beside it is shown"),
    pytest.param(
        "How many scheduled backups does the server keep by default?",
        [["configuration/config-file.md"]],
        [({"configuration/config-file.md": [87, 89, 90, 94]}, {"configuration/config-file.md": [13, 96, 98]}, None)],
        id="a table row with its header row and section heading, not the next section or another table's header"),
    pytest.param(
        "How long does the server remember deleted notes?",
        [["guides/sync.md"], "sync.tombstone_ttl", ["configuration/config-file.md"]],
        [({"guides/sync.md": [78]}, {},
          {"name": "docs_search", "arguments": {"query": "sync.tombstone_ttl"}}),
         None,
         ({"configuration/config-file.md": [67, 71]}, {}, None)],
        id="the best lines name an option whose row is not shown: search it, then its row is shown"),
]


@pytest.mark.parametrize("question, calls, expected", LINK_AND_SECTION_CASES)
def test_documents_read_are_shown_with_what_their_lines_point_to(base_url, question, calls, expected):
    results = call_results(base_url, question, calls)
    assert len(results) == len(expected)
    for result, checks in zip(results, expected):
        if checks is None:
            continue
        shown_wanted, hidden, call = checks
        shown = documents_shown(result)
        for path, numbers in shown_wanted.items():
            assert shown[path] == "whole" or set(numbers) <= set(shown[path]), (path, shown[path])
        for path, numbers in hidden.items():
            assert shown[path] != "whole" and not set(numbers) & set(shown[path]), (path, shown[path])
        assert read_call_at_end(result) == call, result[-300:]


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
