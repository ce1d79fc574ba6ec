"""`python -m zorv_docs.ray_batch`: the batch spread over a local Ray instance on 127.0.0.1 (head
only, two worker processes, no dashboard) gives the lines and the summary of `zorv-docs --batch`."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

pytest.importorskip("ray", reason="Ray is not installed (pip install 'zorv_docs[ray]')")

from scripted_endpoint import Reply, ScriptedEndpoint, error_reply  # noqa: E402
from test_batch import answering, output_lines, question_of, run_batch, write_questions  # noqa: E402

QUESTIONS = [f"Question {n}?" for n in range(1, 31)]
ANSWERS = {question: f"Answer {n}." for n, question in enumerate(QUESTIONS, 1)}
FAILING = "Question 7?"

# What differs between two runs of the same batch: times, and the jobs each ran with.
TIMES = {"elapsed_ms", "median_ms", "slowest_ms", "slowest_line", "jobs"}


def ray_batch_args(endpoint, docs_tree, questions, *extra):
    return [sys.executable, "-m", "zorv_docs.ray_batch", "--local-cpus", "2", "--workers", "2",
            "--jobs-per-worker", "2", "--batch", str(questions), "--docs", str(docs_tree), "--api-key", "k",
            "--base-url", endpoint.base_url, *extra]


def clean_env():
    return {k: v for k, v in os.environ.items() if not k.startswith(("ZORV_DOCS_", "RAY_"))}


def without_times(line):
    line = dict(line)
    line.pop("elapsed_ms")
    if line["result"] is not None:
        line["result"] = {**line["result"], "metadata": {k: v for k, v in line["result"]["metadata"].items()
                                                         if k != "elapsed_ms"}}
    return line


def mixed_questions():
    lines = [{"question": q, "expect": [f"answer {n}\\b"], "source": ["guide/install.md"]}
             for n, q in enumerate(QUESTIONS, 1)]
    lines[3] = QUESTIONS[3]  # a plain-text line among JSON lines
    lines.insert(10, '{"question": "unfinished"')  # malformed: reported and skipped
    return lines


def refuse_one(question, reply):
    return error_reply(400, "no such model") if question == FAILING else reply


def test_lines_and_summary_match_the_single_machine_batch(docs_tree, tmp_path):
    questions = write_questions(tmp_path, mixed_questions())
    ray_summary, local_summary = tmp_path / "ray.json", tmp_path / "local.json"
    with ScriptedEndpoint([], respond=answering(ANSWERS, refuse_one), keep_requests=False) as endpoint:
        spread = subprocess.run(ray_batch_args(endpoint, docs_tree, questions, "--summary-json", str(ray_summary)),
                                capture_output=True, text=True, env=clean_env(), timeout=300)
        local = run_batch(endpoint, docs_tree, questions, "--jobs", "4", "--summary-json", str(local_summary))

    # One question failed on a worker; the other 29 were still answered, so both exit 1.
    assert (spread.returncode, local.returncode) == (1, 1), spread.stderr
    spread_lines, local_lines = output_lines(spread.stdout), output_lines(local.stdout)
    assert [line["line"] for line in spread_lines] == [line["line"] for line in local_lines]
    assert len(spread_lines) == 30
    assert [without_times(line) for line in spread_lines] == [without_times(line) for line in local_lines]
    failed = [line for line in spread_lines if line["result"] is None]
    assert [line["question"] for line in failed] == [FAILING]
    assert "400 Bad Request" in failed[0]["error"]

    spread_numbers, local_numbers = json.loads(ray_summary.read_text()), json.loads(local_summary.read_text())
    assert list(spread_numbers) == list(local_numbers)
    assert {k: v for k, v in spread_numbers.items() if k not in TIMES} == \
           {k: v for k, v in local_numbers.items() if k not in TIMES}
    assert spread_numbers["answered"] == 29 and spread_numbers["failed"] == 1 and spread_numbers["skipped_lines"] == 1
    assert spread_numbers["jobs"] == 4
    assert f"{questions}:11: not valid JSON" in spread.stderr
    assert "30 questions: 29 answered, 1 failed" in spread.stderr


def test_the_docs_tree_can_ship_with_the_job_and_settings_reach_the_workers(docs_tree, tmp_path):
    questions = write_questions(tmp_path, QUESTIONS[:4])
    with ScriptedEndpoint([], respond=answering(ANSWERS), keep_requests=False) as endpoint:
        args = ray_batch_args(endpoint, docs_tree, questions, "--ship-docs")
        key = args.index("--api-key")
        del args[key:key + 2]  # the key comes from the driver's environment instead
        done = subprocess.run(args, capture_output=True, text=True, env={**clean_env(), "ZORV_DOCS_API_KEY": "k"},
                              timeout=300)
    assert done.returncode == 0, done.stderr
    lines = output_lines(done.stdout)
    assert [line["result"]["answer"] for line in lines] == [ANSWERS[q] for q in QUESTIONS[:4]]
    assert all(line["result"]["metadata"]["read_documents"] == 1 for line in lines)


def test_ctrl_c_cancels_the_job(docs_tree, tmp_path):
    questions = write_questions(tmp_path, QUESTIONS[:8])

    def first_two_answer(question, reply):
        return reply if question in QUESTIONS[:2] else Reply(hang=True)

    with ScriptedEndpoint([], respond=answering({}, first_two_answer)) as endpoint:
        process = subprocess.Popen(ray_batch_args(endpoint, docs_tree, questions), stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, env=clean_env())
        hanging = lambda: sum(1 for request in endpoint.requests  # noqa: E731
                              if question_of(request) in QUESTIONS[2:]
                              and any(message["role"] == "tool" for message in request["messages"]))
        deadline = time.monotonic() + 120
        while hanging() < 2 and time.monotonic() < deadline and process.poll() is None:
            time.sleep(0.05)
        assert hanging() >= 2
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=60)

    assert process.returncode == 130, err
    finished = output_lines(out)
    assert {line["question"] for line in finished} <= set(QUESTIONS[:2])
    assert "interrupted" in err


def test_usage_errors_exit_2(docs_tree, tmp_path):
    done = subprocess.run([sys.executable, "-m", "zorv_docs.ray_batch", "--batch", str(tmp_path / "none.jsonl"),
                           "--docs", str(docs_tree)], capture_output=True, text=True, env=clean_env(), timeout=60)
    assert done.returncode == 2
    assert "none.jsonl" in done.stderr
