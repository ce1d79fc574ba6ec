"""`zorv-docs --batch`: many questions in one process, against a scripted endpoint on 127.0.0.1."""

import json
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from result_shape import RESULT_KEYS
from scripted_endpoint import (Reply, ScriptedEndpoint, calls_tools_while_offered, error_reply, text_reply,
                               tool_reply)

CLI = os.environ.get("ZORV_DOCS_CLI") or str(Path(sys.executable).parent / "zorv-docs")
LINE_KEYS = ["line", "question", "result", "cap_reached", "error", "elapsed_ms"]


def question_of(request) -> str:
    """The question a run asks, read back from its user message ("Question: ...\\n\\n...")."""
    user = next(message["content"] for message in request["messages"] if message["role"] == "user")
    return user.split("\n\n", 1)[0].removeprefix("Question: ")


def answering(answers, before=None):
    """A `respond` for runs that read guide/install.md, then answer from `answers` (question ->
    answer text); `before(question)` may give each final answer a delay or replace it."""
    def respond(request):
        question = question_of(request)
        if not any(message.get("role") == "tool" for message in request["messages"]):
            return tool_reply([("docs_read", {"path": "guide/install.md"})])
        reply = text_reply(json.dumps({"answer": answers.get(question, "I do not know."),
                                       "related_documents": ["guide/install.md"]}))
        return before(question, reply) if before else reply
    return respond


def write_questions(tmp_path, lines, name="questions.jsonl") -> Path:
    """One line per entry: a string as it is, anything else as JSON."""
    path = tmp_path / name
    path.write_text("".join((entry if isinstance(entry, str) else json.dumps(entry)) + "\n" for entry in lines))
    return path


def batch_args(endpoint, docs_tree, questions, *extra):
    return [CLI, "--batch", str(questions), "--docs", str(docs_tree), "--api-key", "k", "--base-url",
            endpoint.base_url, *extra]


def run_batch(endpoint, docs_tree, questions, *extra, timeout=120):
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZORV_DOCS_")}
    return subprocess.run(batch_args(endpoint, docs_tree, questions, *extra), capture_output=True, text=True,
                          env=env, timeout=timeout, stdin=subprocess.DEVNULL)


def output_lines(text):
    return [json.loads(line) for line in text.splitlines()]


ANSWERS = {
    "How do I install Quill?": "Run quill setup once.",
    "Where is the data?": "Set QUILL_HOME to move it.",
    "What format are notes?": "Plain text.",
    "Is there a mobile app?": "It is not possible to find an answer in the docs.",
}


def test_lines_come_in_input_order_with_the_result_and_its_checks(docs_tree, tmp_path):
    questions = write_questions(tmp_path, [
        {"question": "How do I install Quill?", "expect": ["quill\\s+SETUP"], "source": ["guide/install.md"]},
        "Where is the data?",
        {"question": "What format are notes?", "expect": ["markdown"], "source": ["faq.md"]},
        {"question": "Is there a mobile app?", "expect": ["not possible"], "source": []},
    ])
    # The first question answers last and the last first, so finishing order is not input order.
    delays = {"How do I install Quill?": 0.6, "Where is the data?": 0.4, "What format are notes?": 0.2}

    def delayed(question, reply):
        reply.before = lambda: time.sleep(delays.get(question, 0))
        return reply

    with ScriptedEndpoint([], respond=answering(ANSWERS, delayed)) as endpoint:
        done = run_batch(endpoint, docs_tree, questions, "--jobs", "4")

    assert done.returncode == 0, done.stderr
    lines = output_lines(done.stdout)
    assert [line["line"] for line in lines] == [1, 2, 3, 4]
    assert [line["question"] for line in lines] == list(ANSWERS)
    for line in lines:
        assert list(line) == LINE_KEYS + ["right", "cited"][:len(line) - len(LINE_KEYS)]
        assert line["cap_reached"] is None
        assert line["error"] is None
        assert list(line["result"]) == RESULT_KEYS
        assert line["result"]["answer"] == ANSWERS[line["question"]]
        assert line["result"]["related_documents"] == ["guide/install.md"]
        assert line["result"]["metadata"]["model_calls"] == 2
    # A plain-text line asks for no check; the others get exactly the checks they asked for.
    assert "right" not in lines[1] and "cited" not in lines[1]
    assert (lines[0]["right"], lines[0]["cited"]) == (True, True)     # case-insensitive, \s matches
    assert (lines[2]["right"], lines[2]["cited"]) == (False, False)   # no markdown; faq.md not cited
    assert (lines[3]["right"], lines[3]["cited"]) == (True, True)     # nothing to cite: cited
    summary = done.stderr[done.stderr.index("zorv-docs: 4 questions"):]
    assert summary.startswith("zorv-docs: 4 questions: 4 answered, 0 failed; 1 not-found answer\n")
    assert "  right 2 of 3 checked, cited 2 of 3 checked\n" in summary
    assert "  tokens 800 in / 120 out; per answered question 200 in / 30 out\n" in summary
    assert re.search(r"  time per question: median \d+\.\d s, slowest \d+\.\d s \(line 1\); \d+\.\d s in all with 4 jobs\n",
                     summary)


def test_progress_is_a_plain_line_per_question_when_not_a_terminal(docs_tree, tmp_path):
    questions = write_questions(tmp_path, list(ANSWERS))
    with ScriptedEndpoint([], respond=answering(ANSWERS)) as endpoint:
        done = run_batch(endpoint, docs_tree, questions, "--jobs", "2")
    assert done.returncode == 0, done.stderr
    progress = [line for line in done.stderr.splitlines() if " done, " in line]
    assert len(progress) == 4
    for count, line in enumerate(progress, 1):
        assert re.fullmatch(rf"zorv-docs: line [1-4] answered in \d+\.\d s: {count}/4 done, 0 failed, \d+:\d\d elapsed"
                            rf"(, ~\d+:\d\d left)?, \$\d+\.\d{{4}}", line), line
    assert "left" in progress[0] and "left" not in progress[-1]
    assert progress[-1].endswith(", $0.0010")  # 4 runs of 200 in / 30 out tokens at 1.0 and 1.5 $/M
    assert "\r" not in done.stderr and "\x1b[" not in done.stderr


def test_a_failed_question_does_not_stop_the_others(docs_tree, tmp_path):
    questions = write_questions(tmp_path, [
        "How do I install Quill?",
        {"question": "Where is the data?", "expect": ["QUILL_HOME"]},
        "What format are notes?",
    ])

    def refuse_one(question, reply):
        return error_reply(400, "no such model") if question == "Where is the data?" else reply

    with ScriptedEndpoint([], respond=answering(ANSWERS, refuse_one)) as endpoint:
        done = run_batch(endpoint, docs_tree, questions, "--jobs", "2")

    assert done.returncode == 1
    lines = output_lines(done.stdout)
    assert [line["line"] for line in lines] == [1, 2, 3]
    failed = lines[1]
    assert failed["result"] is None
    assert "400 Bad Request" in failed["error"] and "no such model" in failed["error"]
    assert failed["right"] is False
    assert lines[0]["result"]["answer"] == "Run quill setup once."
    assert lines[2]["result"]["answer"] == "Plain text."
    assert re.search(r"^zorv-docs: line 2 failed in \d+\.\d s: .*400 Bad Request", done.stderr, re.M)
    assert "3 questions: 2 answered, 1 failed" in done.stderr


@pytest.mark.parametrize("args, cap", [
    pytest.param([], "max_model_calls", id="default-model-calls"),
    pytest.param(["--max-model-calls", "3"], "max_model_calls", id="model-calls"),
    # 100 in / 10 out tokens a call at $1 and $1.5 per million: $0.000115 a call, past the cap after two.
    pytest.param(["--max-cost-usd", "0.0002"], "max_cost_usd", id="cost"),
])
def test_the_cap_that_ended_a_run_stands_beside_its_result(docs_tree, tmp_path, args, cap):
    """"Where is the data?" goes to a model that calls tools for as long as it is offered them; the
    other question ends on its own, after one tool call, under any of the caps."""
    questions = write_questions(tmp_path, ["How do I install Quill?", "Where is the data?"])
    ends_on_its_own = answering(ANSWERS)
    hungry = calls_tools_while_offered(
        tool_reply([("docs_read", {"path": "guide/install.md"})]),
        text_reply(json.dumps({"answer": ANSWERS["Where is the data?"], "related_documents": ["guide/install.md"]})))

    def respond(request):
        return (hungry if question_of(request) == "Where is the data?" else ends_on_its_own)(request)

    with ScriptedEndpoint([], respond=respond) as endpoint:
        done = run_batch(endpoint, docs_tree, questions, *args)

    assert done.returncode == 0, done.stderr
    on_its_own, capped = output_lines(done.stdout)
    assert list(capped) == LINE_KEYS
    assert (on_its_own["cap_reached"], capped["cap_reached"]) == (None, cap)
    assert capped["result"]["answer"] == ANSWERS["Where is the data?"]


def test_a_malformed_line_is_reported_by_number_and_skipped(docs_tree, tmp_path):
    questions = write_questions(tmp_path, [
        "How do I install Quill?",
        "",
        '{"question": "Where is the data?"',
        {"question": "What format are notes?", "expect": ["(unclosed"]},
        {"question": "Is there a mobile app?", "sources": ["faq.md"]},
        "What format are notes?",
    ])
    with ScriptedEndpoint([], respond=answering(ANSWERS)) as endpoint:
        done = run_batch(endpoint, docs_tree, questions)

    assert done.returncode == 0, done.stderr
    assert [(line["line"], line["question"]) for line in output_lines(done.stdout)] == [
        (1, "How do I install Quill?"), (6, "What format are notes?")]
    assert f"zorv-docs: {questions}:3: not valid JSON" in done.stderr
    assert f"zorv-docs: {questions}:4: \"expect\" item 1 is not a valid regular expression" in done.stderr
    assert f"zorv-docs: {questions}:5: unknown member \"sources\"" in done.stderr
    assert ":2:" not in done.stderr  # a blank line is no question, and no error either
    assert "2 questions: 2 answered, 0 failed; 0 not-found answers; 3 input lines skipped" in done.stderr


def test_ctrl_c_stops_every_running_question_and_writes_what_finished(docs_tree, tmp_path):
    names = [f"Question {n}?" for n in range(1, 7)]
    questions = write_questions(tmp_path, names)

    def first_two_answer(question, reply):
        return reply if question in names[:2] else Reply(hang=True)

    env = {k: v for k, v in os.environ.items() if not k.startswith("ZORV_DOCS_")}
    with ScriptedEndpoint([], respond=answering({}, first_two_answer)) as endpoint:
        process = subprocess.Popen(batch_args(endpoint, docs_tree, questions, "--jobs", "2"), stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, env=env)
        # Questions 1 and 2 answer; 3 and 4 then hang, each on a stream of its own.
        hanging = lambda: sum(1 for request in endpoint.requests  # noqa: E731
                              if question_of(request) in names[2:]
                              and any(message["role"] == "tool" for message in request["messages"]))
        deadline = time.monotonic() + 30
        while hanging() < 2 and time.monotonic() < deadline:
            time.sleep(0.02)
        assert hanging() == 2
        process.send_signal(signal.SIGINT)
        signalled = time.monotonic()
        out, err = process.communicate(timeout=30)
        stopped_in = time.monotonic() - signalled
        assert endpoint.disconnected.wait(10)

    assert process.returncode == 130, err
    assert stopped_in < 5  # loose: the run notices within a twentieth of a second
    assert [line["question"] for line in output_lines(out)] == names[:2]
    assert "zorv-docs: interrupted\n" in err
    assert "6 questions: 2 answered, 0 failed, 4 unfinished" in err
    # No question after the interrupt was started.
    assert not any(question_of(request) in names[4:] for request in endpoint.requests)


def test_questions_from_standard_input(docs_tree):
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZORV_DOCS_")}
    with ScriptedEndpoint([], respond=answering(ANSWERS)) as endpoint:
        done = subprocess.run(batch_args(endpoint, docs_tree, "-"), input="What format are notes?\n", capture_output=True,
                              text=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    assert [line["result"]["answer"] for line in output_lines(done.stdout)] == ["Plain text."]


def test_more_jobs_than_questions(docs_tree, tmp_path):
    questions = write_questions(tmp_path, ["How do I install Quill?", "Where is the data?"])
    summary_path = tmp_path / "summary.json"
    with ScriptedEndpoint([], respond=answering(ANSWERS)) as endpoint:
        done = run_batch(endpoint, docs_tree, questions, "--jobs", "16", "--summary-json", str(summary_path))
    assert done.returncode == 0, done.stderr
    assert [line["result"]["answer"] for line in output_lines(done.stdout)] == [
        "Run quill setup once.", "Set QUILL_HOME to move it."]
    assert json.loads(summary_path.read_text())["jobs"] == 16


def test_summary_json_and_min_right(docs_tree, tmp_path):
    questions = write_questions(tmp_path, [
        {"question": "How do I install Quill?", "expect": ["setup"], "source": ["guide/install.md"]},
        {"question": "Where is the data?", "expect": ["QUILL_HOME"], "source": ["guide/config.md"]},
        {"question": "What format are notes?", "expect": ["markdown"]},
    ])
    summary_path, out_path = tmp_path / "summary.json", tmp_path / "out.jsonl"
    with ScriptedEndpoint([], respond=answering(ANSWERS)) as endpoint:
        done = run_batch(endpoint, docs_tree, questions, "--summary-json", str(summary_path), "--out", str(out_path),
                         "--min-right", "2")
        assert done.returncode == 0, done.stderr
        summary = json.loads(summary_path.read_text())
        too_many = run_batch(endpoint, docs_tree, questions, "--min-right", "3")

    assert done.stdout == ""
    assert [line["line"] for line in output_lines(out_path.read_text())] == [1, 2, 3]
    assert list(summary) == ["questions", "skipped_lines", "answered", "failed", "unfinished", "not_found",
                             "checked_right", "right", "checked_cited", "cited", "tokens_in", "tokens_out",
                             "estimated_cost_micro_usd", "per_question", "median_ms", "slowest_ms", "slowest_line",
                             "elapsed_ms", "jobs", "interrupted"]
    assert {key: summary[key] for key in ["questions", "answered", "failed", "unfinished", "not_found", "checked_right",
                                          "right", "checked_cited", "cited", "tokens_in", "tokens_out",
                                          "estimated_cost_micro_usd", "jobs", "interrupted"]} == {
        "questions": 3, "answered": 3, "failed": 0, "unfinished": 0, "not_found": 0, "checked_right": 3, "right": 2,
        "checked_cited": 2, "cited": 1, "tokens_in": 600, "tokens_out": 90, "estimated_cost_micro_usd": 735,
        "jobs": 1, "interrupted": False}
    assert summary["per_question"] == {"tokens_in": 200.0, "tokens_out": 30.0, "estimated_cost_micro_usd": 245.0}
    # The times summarise the lines' own: the middle one, and the slowest with its line.
    times = [(line["elapsed_ms"], line["line"]) for line in output_lines(out_path.read_text())]
    assert summary["median_ms"] == sorted(ms for ms, _ in times)[1]
    slowest_ms = max(ms for ms, _ in times)
    assert (summary["slowest_ms"], summary["slowest_line"]) == \
           (slowest_ms, min(line for ms, line in times if ms == slowest_ms))

    assert too_many.returncode == 1
    assert "zorv-docs: 2 right answers, fewer than --min-right 3" in too_many.stderr


def test_a_batch_reuses_one_connection(docs_tree, tmp_path):
    questions = write_questions(tmp_path, list(ANSWERS) * 5)
    with ScriptedEndpoint([], respond=answering(ANSWERS)) as endpoint:
        sequential = run_batch(endpoint, docs_tree, questions)
        assert sequential.returncode == 0, sequential.stderr
        assert endpoint.connections == 1
    with ScriptedEndpoint([], respond=answering(ANSWERS)) as endpoint:
        concurrent = run_batch(endpoint, docs_tree, questions, "--jobs", "3")
        assert concurrent.returncode == 0, concurrent.stderr
        assert 1 <= endpoint.connections <= 3
    assert len(output_lines(concurrent.stdout)) == 20


@pytest.mark.parametrize("args, message", [
    pytest.param(["--jobs", "0"], "--jobs: the number of concurrent runs must be a whole number from 1 to 64", id="no-jobs"),
    pytest.param(["--jobs", "65"], "--jobs: the number of concurrent runs must be", id="too-many-jobs"),
    pytest.param(["--min-right", "-1"], "--min-right: the number of right answers must be a whole number",
                 id="negative-min-right"),
    pytest.param(["Extra question?"], "--batch FILE takes its questions from the file", id="question-too"),
    pytest.param(["--json"], "--json and --trace go with a single question", id="json"),
])
def test_usage_errors_exit_2(docs_tree, tmp_path, args, message):
    questions = write_questions(tmp_path, ["How do I install Quill?"])
    with ScriptedEndpoint([]) as endpoint:
        done = run_batch(endpoint, docs_tree, questions, *args)
        assert endpoint.requests == []
    assert done.returncode == 2
    assert message in done.stderr
    assert done.stdout == ""


@pytest.mark.parametrize("lines, args, message", [
    pytest.param(None, [], "cannot read", id="missing-file"),
    pytest.param(["", '{"question": 1}'], [], "holds no questions", id="no-questions"),
    pytest.param(["How do I install Quill?"], ["--min-right", "1"], "--min-right needs questions with \"expect\"",
                 id="min-right-without-expect"),
])
def test_unusable_question_files_exit_2(docs_tree, tmp_path, lines, args, message):
    questions = write_questions(tmp_path, lines) if lines is not None else tmp_path / "missing.jsonl"
    with ScriptedEndpoint([]) as endpoint:
        done = run_batch(endpoint, docs_tree, questions, *args)
        assert endpoint.requests == []
    assert done.returncode == 2
    assert message in done.stderr


@pytest.mark.parametrize("option", ["--jobs", "--out", "--summary-json", "--min-right"])
def test_batch_options_need_batch(docs_tree, option):
    done = subprocess.run([CLI, "--docs", str(docs_tree), "--api-key", "k", option, "2", "q"], capture_output=True,
                          text=True, timeout=30)
    assert done.returncode == 2
    assert f"{option} goes with --batch FILE" in done.stderr


def test_the_question_set_benchmark_scores_answers_through_the_batch(tmp_path):
    """bench/questions/run_questions.py tabulates what `zorv-docs --batch` checked."""
    repo = Path(__file__).resolve().parents[2]
    port_answer = "The server listens on port 7420 unless [server] port says otherwise."
    # Question 12 has two sources: right, citing one of them.
    sync_answer = {"answer": "After 30 days; run quill sync --full.", "related_documents": ["guides/sync.md"]}

    def respond(request):
        if not any(message.get("role") == "tool" for message in request["messages"]):
            return tool_reply([("docs_read", {"path": "configuration/config-file.md"})])
        if "full sync" in json.dumps(request["messages"]):
            return text_reply(json.dumps(sync_answer))
        return text_reply(json.dumps({"answer": port_answer, "related_documents": ["configuration/config-file.md"]}))

    json_out = tmp_path / "rows.json"
    with ScriptedEndpoint([], respond=respond) as endpoint:
        done = subprocess.run([sys.executable, str(repo / "bench" / "questions" / "run_questions.py"), "--cli", CLI,
                               "--base-url", endpoint.base_url, "--model", "m", "--api-key", "k", "--only", "1,3,12,14",
                               "--jobs", "2", "--json-out", str(json_out)],
                              capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    rows = done.stdout.splitlines()
    assert rows[0].split() == ["#", "question", "right", "cited", "#cited", "wrong", "model", "tools", "tok", "in", "tok",
                               "out", "secs"]
    # Question 1 asks for 7420 from config-file.md; 3 for 32 from reference/cli.md; 12 for 30 days and
    # --full from two documents; 14 for the not-found sentence.
    assert [row.split()[0] for row in rows[1:5]] == ["1", "3", "12", "14"]
    assert "yes    yes         1  no" in rows[1] and "no     no          1  yes" in rows[2]
    assert "yes    no          1  no" in rows[3] and "no     yes         1  yes" in rows[4]
    # Both wrong answers state a port as fact: stated wrong, not "not found".
    assert rows[5].startswith("right 2 of 4, right and cited 1 of 4 (1 citing at most 2), "
                              "right and citing one of its sources 2, stated wrong 2; ")
    report = json.loads(json_out.read_text())
    assert [row["right"] for row in report["rows"]] == [True, False, True, False]
    assert [row["stated_wrong"] for row in report["rows"]] == [False, True, False, True]
    assert [row["cites_one"] for row in report["rows"]] == [True, False, True, True]
    assert report["totals"]["right_cited_at_most_two"] == 1 and report["totals"]["stated_wrong"] == 2
    assert report["totals"]["right_citing_one"] == 2
    assert report["rows"][0]["answer"] == port_answer
