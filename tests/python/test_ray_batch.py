"""`python -m zorv_docs.ray_batch`: the batch spread over a local Ray instance on 127.0.0.1 (head
only, two worker processes, no dashboard) gives the lines and the summary of `zorv-docs --batch`."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest
import ray  # noqa: F401  (requirements-dev.txt installs it: a missing Ray fails these tests, never skips them)

from interruptible import default_sigint
from scripted_endpoint import Reply, ScriptedEndpoint, error_reply
from test_batch import answering, output_lines, question_of, run_batch, write_questions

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
                                   stderr=subprocess.PIPE, text=True, env=clean_env(), preexec_fn=default_sigint)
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


ESTABLISHED = "01"


def connection_inode(client, server):
    """The inode of the established TCP connection from `client` to `server` ((host, port) pairs),
    or None while none is listed. Matching the client's port alone is not enough: a listener, a
    connection in TIME_WAIT (inode 0) or one to another server can share that port number."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as file:
            for row in list(file)[1:]:
                fields = row.split()
                local, remote, state, inode = fields[1], fields[2], fields[3], fields[9]
                if (int(local.rsplit(":", 1)[1], 16) == client[1] and int(remote.rsplit(":", 1)[1], 16) == server[1]
                        and state == ESTABLISHED and inode != "0"):
                    return inode
    return None


def holder_of(inode):
    """The process with a descriptor on socket `inode`, or None."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                if os.readlink(f"/proc/{pid}/fd/{fd}") == f"socket:[{inode}]":
                    return int(pid)
        except OSError:
            continue  # gone, or not ours to look at
    return None


def process_of_client(client, server, limit=10.0):
    """The process that holds the TCP connection from `client` to `server`. The request has arrived
    on that connection, so it exists; the lookup is repeated for as long as the kernel's tables
    and the process list are read between changes made by other processes."""
    deadline = time.monotonic() + limit
    while True:
        inode = connection_inode(client, server)
        pid = holder_of(inode) if inode is not None else None
        if pid is not None:
            return pid
        assert time.monotonic() < deadline, f"no process holds the connection from {client} to {server}"
        time.sleep(0.02)


def kill_the_asking_worker(endpoint):
    """Kills the Ray worker process whose request the endpoint is answering."""
    pid = process_of_client(endpoint.client.address, endpoint.address)
    with open(f"/proc/{pid}/cmdline", "rb") as file:
        assert file.read().startswith(b"ray::"), "the client is not a Ray worker"
    os.kill(pid, signal.SIGKILL)


DOOMED = "Question 9?"


@pytest.mark.parametrize("kills, jobs_per_worker", [
    # Killed once, midway, with two questions in flight on it: both are asked again and answered.
    pytest.param(1, 2, id="killed-once"),
    # The worker that asks the question again is killed too: its line is written as failed.
    pytest.param(2, 1, id="killed-on-the-retry-too"),
])
def test_a_worker_that_dies_costs_at_most_its_questions_in_flight(docs_tree, tmp_path, kills, jobs_per_worker):
    questions = write_questions(tmp_path, QUESTIONS)
    kills_left = [kills]
    killed_with = []  # what the killed workers were running, as the endpoint last saw it
    kill_failures = []  # raised in the endpoint's thread, so reported here

    def slow(question, reply):
        reply.before = lambda: time.sleep(0.2)  # so that each worker has its questions in flight
        return reply

    answer = answering(ANSWERS, slow)

    def respond(request):
        if question_of(request) == DOOMED and kills_left[0] > 0 and \
                not any(message["role"] == "tool" for message in request["messages"]):
            kills_left[0] -= 1
            killed_with.append(question_of(request))
            try:
                kill_the_asking_worker(endpoint)
            except (AssertionError, OSError) as error:
                kill_failures.append(repr(error))
            return Reply(hang=True, hang_limit=5)
        return answer(request)

    with ScriptedEndpoint([], respond=respond) as endpoint:
        args = ray_batch_args(endpoint, docs_tree, questions)
        args[args.index("--jobs-per-worker") + 1] = str(jobs_per_worker)
        done = subprocess.run(args, capture_output=True, text=True, env=clean_env(), timeout=300)
        first_calls = [question_of(request) for request in endpoint.requests
                       if not any(message["role"] == "tool" for message in request["messages"])]

    assert kill_failures == []
    assert kills_left == [0] and killed_with == [DOOMED] * kills
    lines = output_lines(done.stdout)
    assert [line["line"] for line in lines] == list(range(1, 31))  # every question, in input order
    # Each question is asked once, the doomed one twice; the ones its first worker held lost one attempt.
    assert first_calls.count(DOOMED) == 2
    assert all(1 <= first_calls.count(q) <= 2 for q in QUESTIONS)
    assert "a worker died" in done.stderr and "line 9: the worker running it died" in done.stderr
    failed = [line for line in lines if line["result"] is None]
    if kills == 1:
        assert done.returncode == 0, done.stderr
        assert failed == []
        assert [line["result"]["answer"] for line in lines] == [ANSWERS[q] for q in QUESTIONS]
    else:
        assert done.returncode == 1, done.stderr
        assert [line["question"] for line in failed] == [DOOMED]
        assert failed[0]["error"].startswith("no answer after 2 attempts: the worker running it died (")
        assert "29 answered, 1 failed" in done.stderr


@pytest.mark.parametrize("earlier, asked_lines, message", [
    pytest.param(lambda full: "".join(full[:3]) + full[3][:30], [4, 5, 6], None, id="cut-off-last-line"),
    pytest.param(lambda full: full[0].replace("Question 1?", "Question 100?"), [],
                 'line 1 answers line 1 of its questions, "Question 100?", but that line asks "Question 1?"',
                 id="another-question-file"),
])
def test_resume_on_ray(docs_tree, tmp_path, earlier, asked_lines, message):
    questions = write_questions(tmp_path, QUESTIONS[:6])
    out = tmp_path / "out.jsonl"
    with ScriptedEndpoint([], respond=answering(ANSWERS)) as endpoint:
        full = run_batch(endpoint, docs_tree, questions).stdout.splitlines(keepends=True)
        out.write_text(earlier(full))
        before = out.read_text()
        endpoint.requests.clear()
        done = subprocess.run(ray_batch_args(endpoint, docs_tree, questions, "--out", str(out), "--resume"),
                              capture_output=True, text=True, env=clean_env(), timeout=300)
        asked = {question_of(request) for request in endpoint.requests}

    assert asked == {QUESTIONS[n - 1] for n in asked_lines}
    if message:
        assert done.returncode == 2
        assert f"zorv-docs: cannot resume {out}: {message}" in done.stderr
        assert out.read_text() == before
        return
    assert done.returncode == 0, done.stderr
    assert [line["line"] for line in output_lines(out.read_text())] == [1, 2, 3, 4, 5, 6]
    assert "6 questions: 6 answered, 0 failed" in done.stderr


def test_resume_needs_out(docs_tree, tmp_path):
    questions = write_questions(tmp_path, QUESTIONS[:1])
    done = subprocess.run([sys.executable, "-m", "zorv_docs.ray_batch", "--batch", str(questions), "--docs",
                           str(docs_tree), "--resume"], capture_output=True, text=True, env=clean_env(), timeout=60)
    assert done.returncode == 2
    assert "--resume needs --out FILE" in done.stderr
