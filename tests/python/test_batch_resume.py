"""`zorv-docs --batch FILE --out OUT --resume`: only the questions OUT has no complete line for are
asked, their lines appended; the summary covers the whole file. The Ray runner's `--resume`
follows the same rules (tests/python/test_ray_batch.py)."""

import json
import subprocess

import pytest

from scripted_endpoint import ScriptedEndpoint, error_reply
from test_batch import ANSWERS, CLI, answering, output_lines, question_of, run_batch, write_questions

QUESTIONS = list(ANSWERS)  # four, the last answered with the not-found sentence
REFUSED = QUESTIONS[1]  # the endpoint refuses this one, every time it is asked


def refuse_one(question, reply):
    return error_reply(400, "no such model") if question == REFUSED else reply


def asked(endpoint):
    """The questions runs were started for, in the order they started."""
    return [question_of(request) for request in endpoint.requests
            if not any(message["role"] == "tool" for message in request["messages"])]


@pytest.fixture
def full_output(docs_tree, tmp_path):
    """The output lines (text) of the whole batch run in one go."""
    questions = write_questions(tmp_path, QUESTIONS)
    with ScriptedEndpoint([], respond=answering(ANSWERS, refuse_one)) as endpoint:
        done = run_batch(endpoint, docs_tree, questions)
    assert done.returncode == 1, done.stderr
    return done.stdout.splitlines(keepends=True)


def comparable(line):
    """A line without what differs between two runs of a question: times, and the endpoint's port."""
    line = {**line, "elapsed_ms": 0}
    if line["result"] is not None:
        line["result"] = {**line["result"], "metadata": {**line["result"]["metadata"], "elapsed_ms": 0, "endpoint": ""}}
    return line


# What an earlier run left in OUT, made from the lines of the whole batch; which input lines are
# then asked; the order of the lines OUT ends with; and whether a cut-off line was removed.
RESUMABLE = [
    pytest.param(lambda full: "", [1, 2, 3, 4], [1, 2, 3, 4], False, id="empty"),
    pytest.param(lambda full: "".join(full), [], [1, 2, 3, 4], False, id="complete"),
    # A failed line is complete: its failure is its outcome.
    pytest.param(lambda full: "".join(full[:2]), [3, 4], [1, 2, 3, 4], False, id="half-done"),
    # Ctrl-C writes what finished behind an unfinished question.
    pytest.param(lambda full: full[0] + full[2], [2, 4], [1, 3, 2, 4], False, id="a-gap"),
    pytest.param(lambda full: "".join(full[:2]) + full[2][:40], [3, 4], [1, 2, 3, 4], True, id="cut-off-last-line"),
    pytest.param(lambda full: "".join(full[:2]) + full[2][:-2], [3, 4], [1, 2, 3, 4], True,
                 id="cut-off-before-its-brace"),
    pytest.param(lambda full: "".join(full[:3]).rstrip("\n"), [4], [1, 2, 3, 4], False,
                 id="only-the-line-feed-missing"),
]


@pytest.mark.parametrize("earlier, asked_lines, final_order, cut_off", RESUMABLE)
def test_resume_asks_only_what_the_output_lacks(docs_tree, tmp_path, full_output, earlier, asked_lines, final_order,
                                                cut_off):
    questions = write_questions(tmp_path, QUESTIONS)
    out, summary_path = tmp_path / "out.jsonl", tmp_path / "summary.json"
    out.write_text(earlier(full_output))
    with ScriptedEndpoint([], respond=answering(ANSWERS, refuse_one)) as endpoint:
        done = run_batch(endpoint, docs_tree, questions, "--out", str(out), "--resume", "--jobs", "2",
                         "--summary-json", str(summary_path))
        assert sorted(asked(endpoint)) == sorted(QUESTIONS[n - 1] for n in asked_lines)

    # The refused question is failed in every case, from the earlier run or this one.
    assert done.returncode == 1, done.stderr
    text = out.read_text()
    assert text.endswith("\n")
    lines = output_lines(text)
    assert [line["line"] for line in lines] == final_order
    full = {line["line"]: comparable(line) for line in output_lines("".join(full_output))}
    assert [comparable(line) for line in lines] == [full[number] for number in final_order]
    summary = json.loads(summary_path.read_text())
    assert {k: summary[k] for k in ("questions", "answered", "failed", "unfinished", "not_found")} == {
        "questions": 4, "answered": 3, "failed": 1, "unfinished": 0, "not_found": 1}
    assert "4 questions: 3 answered, 1 failed; 1 not-found answer" in done.stderr
    assert ("cut off by an earlier run, removed" in done.stderr) == cut_off


def test_a_cut_off_line_is_reported_with_its_place(docs_tree, tmp_path, full_output):
    questions = write_questions(tmp_path, QUESTIONS)
    out = tmp_path / "out.jsonl"
    out.write_text(full_output[0] + full_output[1][:25])
    with ScriptedEndpoint([], respond=answering(ANSWERS, refuse_one)) as endpoint:
        done = run_batch(endpoint, docs_tree, questions, "--out", str(out), "--resume")
    assert f"zorv-docs: {out}:2: a line cut off by an earlier run, removed; its question is asked again" in done.stderr
    assert f"zorv-docs: resuming {out}: 1 of 4 questions already have their line; asking the other 3" in done.stderr
    assert [line["line"] for line in output_lines(out.read_text())] == [1, 2, 3, 4]


def other_batch_output(full):
    """The same lines for a question file whose second question is another one."""
    second = json.loads(full[1])
    second["question"] = "Where are the backups?"
    return full[0] + json.dumps(second) + "\n"


# An OUT the batch cannot be resumed from is left as it is, and nothing is asked.
REFUSED_OUTPUTS = [
    pytest.param(other_batch_output,
                 'line 2 answers line 2 of its questions, "Where are the backups?", but that line asks '
                 '"Where is the data?"', id="another-question-file"),
    pytest.param(lambda full: "".join(full[:2]).replace('"line":2', '"line":7'),
                 'line 2 answers line 7 of its questions, "Where is the data?", where the questions have none',
                 id="more-lines-than-the-file"),
    pytest.param(lambda full: full[0] + full[0], "line 2 answers line 1 of the questions again", id="a-line-twice"),
    pytest.param(lambda full: "".join(f"{q}\n" for q in QUESTIONS),
                 "line 1 is not an output line of a batch: not valid JSON", id="the-question-file"),
    pytest.param(lambda full: full[0] + full[1][:30] + "\n" + full[2],
                 "line 2 is not an output line of a batch: not valid JSON", id="broken-before-the-end"),
]


@pytest.mark.parametrize("earlier, message", REFUSED_OUTPUTS)
def test_an_output_of_something_else_is_refused_untouched(docs_tree, tmp_path, full_output, earlier, message):
    questions = write_questions(tmp_path, QUESTIONS)
    out = tmp_path / "out.jsonl"
    before = earlier(full_output)
    out.write_text(before)
    with ScriptedEndpoint([]) as endpoint:
        done = run_batch(endpoint, docs_tree, questions, "--out", str(out), "--resume")
        assert endpoint.requests == []
    assert done.returncode == 2
    assert f"zorv-docs: cannot resume {out}: {message}" in done.stderr
    assert "leave out --resume" in done.stderr
    assert out.read_text() == before


def test_a_missing_output_is_started(docs_tree, tmp_path):
    questions = write_questions(tmp_path, QUESTIONS[:1])
    out = tmp_path / "new.jsonl"
    with ScriptedEndpoint([], respond=answering(ANSWERS)) as endpoint:
        done = run_batch(endpoint, docs_tree, questions, "--out", str(out), "--resume")
    assert done.returncode == 0, done.stderr
    assert f"resuming: {out} does not exist yet; asking all 1 questions" in done.stderr
    assert [line["line"] for line in output_lines(out.read_text())] == [1]


@pytest.mark.parametrize("args, message", [
    pytest.param(["--batch", "{questions}", "--resume"], "--resume needs --out FILE", id="no-out"),
    pytest.param(["--resume", "q"], "--resume goes with --batch FILE", id="no-batch"),
])
def test_resume_usage_errors_exit_2(docs_tree, tmp_path, args, message):
    questions = write_questions(tmp_path, QUESTIONS[:1])
    args = [arg.replace("{questions}", str(questions)) for arg in args]
    done = subprocess.run([CLI, "--docs", str(docs_tree), "--api-key", "k", *args], capture_output=True, text=True,
                          timeout=30)
    assert done.returncode == 2
    assert message in done.stderr
