"""Feedback on answers, the opt-in log of questions, answers and feedback, and the report on it."""

from __future__ import annotations

import contextlib
import json
import os
import sqlite3
import stat

import pytest
from starlette.testclient import TestClient

from scripted_endpoint import ScriptedEndpoint, text_reply
from server_helpers import API_KEY, fenced, make_app, read_then_answer
from zorv_docs.server.cli import main as server_main

NOT_FOUND = "It is not possible to find an answer in the docs."
TOKEN = "feedback-token-1"


def not_found_reply():
    return text_reply(fenced({"answer": NOT_FOUND, "related_documents": []}))


@pytest.fixture
def client_for(docs_tree):
    with contextlib.ExitStack() as stack:
        def make(replies, **kwargs):
            endpoint = stack.enter_context(ScriptedEndpoint(replies))
            return stack.enter_context(TestClient(make_app(endpoint, docs_tree, **kwargs)))
        yield make


@pytest.mark.parametrize("body, status, message", [
    ({"answer_id": "f" * 32, "helpful": True}, 404, "no answer 'ffffffffffffffffffffffffffffffff'"),
    ({"answer_id": "", "helpful": True}, 400, '"answer_id" must be a non-empty string'),
    ({"answer_id": "{known}", "helpful": "yes"}, 400, '"helpful" must be true or false'),
    ({"answer_id": "{known}"}, 400, '"helpful" must be true or false'),
    ({"answer_id": "{known}", "helpful": False, "comment": "x" * 2001}, 400, "comment is over 2000"),
    ({"answer_id": "{known}", "helpful": False, "rating": 1}, 400, "unknown member"),
    ({"answer_id": "{known}", "helpful": False, "comment": "Says nothing about Windows."}, 200, None),
    ({"answer_id": "{known}", "helpful": True}, 200, None),
])
def test_feedback_needs_an_answer_the_server_gave(client_for, body, status, message):
    client = client_for(read_then_answer())
    known = client.post("/v1/answer", json={"question": "How do I install Quill?"}).json()["answer_id"]
    body = {key: value.replace("{known}", known) if isinstance(value, str) else value for key, value in body.items()}
    response = client.post("/v1/feedback", json=body)
    assert response.status_code == status, response.text
    if message is not None:
        assert message in response.json()["error"]["message"]
    else:
        assert response.json() == {"answer_id": known, "logged": False}  # no log by default


def test_without_a_log_nothing_is_written_to_disk(client_for, docs_tree, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    before = sorted(path for path in tmp_path.rglob("*"))
    client = client_for(read_then_answer() + [not_found_reply()])
    answer_id = client.post("/v1/answer", json={"question": "How do I install Quill?"}).json()["answer_id"]
    client.post("/v1/answer", json={"question": "Is there a GUI?"})
    assert client.post("/v1/feedback", json={"answer_id": answer_id, "helpful": False}).status_code == 200
    assert sorted(path for path in tmp_path.rglob("*")) == before


def test_the_log_keeps_questions_answers_and_feedback_and_nothing_secret(client_for, tmp_path):
    log = tmp_path / "log.sqlite"
    client = client_for(read_then_answer() + [not_found_reply()], log_db=str(log), token=TOKEN)
    auth = {"Authorization": f"Bearer {TOKEN}"}
    answered = client.post("/v1/answer", json={"question": "How do I install Quill?"}, headers=auth).json()
    missing = client.post("/v1/answer", json={"question": "Is there a GUI?"}, headers=auth).json()
    response = client.post("/v1/feedback", json={"answer_id": answered["answer_id"], "helpful": False,
                                                  "comment": "Which version?"}, headers=auth)
    assert response.json() == {"answer_id": answered["answer_id"], "logged": True}

    assert stat.S_IMODE(os.stat(log).st_mode) == 0o600  # questions are their askers' data
    with contextlib.closing(sqlite3.connect(log)) as db:
        rows = db.execute("SELECT answer_id, conversation_id, question, answer, not_found, documents FROM answers "
                          "ORDER BY asked_at").fetchall()
        feedback = db.execute("SELECT answer_id, helpful, comment FROM feedback").fetchall()
    assert rows == [
        (answered["answer_id"], answered["conversation_id"], "How do I install Quill?", "Run `quill setup` once.", 0,
         '["guide/install.md"]'),
        (missing["answer_id"], missing["conversation_id"], "Is there a GUI?", NOT_FOUND, 1, "[]"),
    ]
    assert feedback == [(answered["answer_id"], 0, "Which version?")]
    raw = log.read_bytes()
    assert API_KEY.encode() not in raw and TOKEN.encode() not in raw


def test_rows_older_than_the_retention_are_deleted(tmp_path, monkeypatch):
    from zorv_docs.server.conversations import AnswerRecord
    from zorv_docs.server.feedback_log import FeedbackLog
    from zorv_docs.server.follow_up import Turn

    now = [1_000_000.0]
    log = FeedbackLog(str(tmp_path / "log.sqlite"), retention_days=2, clock=lambda: now[0])
    log.log_answer(AnswerRecord("old", "c", Turn("q", "a"), False, ()))
    log.log_feedback("old", False, None)
    now[0] += 1.5 * 86400
    log.log_answer(AnswerRecord("newer", "c", Turn("q", "a"), False, ()))
    now[0] += 1 * 86400  # the first is 2.5 days old now, the second 1 day
    log.log_answer(AnswerRecord("newest", "c", Turn("q", "a"), False, ()))
    assert [log.has_answer(answer_id) for answer_id in ("old", "newer", "newest")] == [False, True, True]
    log.close()
    with contextlib.closing(sqlite3.connect(tmp_path / "log.sqlite")) as db:
        assert db.execute("SELECT count(*) FROM feedback").fetchone() == (0,)  # went with its answer


def test_report_lists_unanswered_and_unhelpful_questions_most_frequent_first(client_for, tmp_path, capsys):
    log = tmp_path / "log.sqlite"
    questions = ["Is there a GUI?", "Does Quill sync?", "is there a GUI? ", "Is there a GUI?"]
    client = client_for([not_found_reply() for _ in questions] + read_then_answer() + read_then_answer(),
                        log_db=str(log))
    for question in questions:
        client.post("/v1/answer", json={"question": question})
    for comment in ("Too short.", None):
        answer_id = client.post("/v1/answer", json={"question": "How do I install Quill?"}).json()["answer_id"]
        client.post("/v1/feedback", json={"answer_id": answer_id, "helpful": False,
                                          **({"comment": comment} if comment else {})})

    assert server_main(["report", "--log-db", str(log), "--json"]) == 0
    report = json.loads(capsys.readouterr().out)
    # The same question in other case or spacing counts as one.
    assert [(entry["times"], entry["question"].strip().lower()) for entry in report["not_answered"]] == [
        (3, "is there a gui?"), (1, "does quill sync?")]
    assert report["unhelpful"] == [{"question": "How do I install Quill?", "times": 2, "comments": ["Too short."]}]

    assert server_main(["report", "--log-db", str(log)]) == 0
    text = capsys.readouterr().out
    assert text.index("3×") < text.index("1×") and "Too short." in text


@pytest.mark.parametrize("args, status, message", [
    (["report", "--log-db", "{missing}"], 2, "no log at"),
    (["report"], 2, "--log-db"),
])
def test_report_usage_errors(tmp_path, capsys, args, status, message):
    args = [arg.replace("{missing}", str(tmp_path / "none.sqlite")) for arg in args]
    with pytest.raises(SystemExit) if args == ["report"] else contextlib.nullcontext():
        assert server_main(args) == status
    assert message in capsys.readouterr().err
    assert not (tmp_path / "none.sqlite").exists()  # the report never creates a log


@pytest.mark.parametrize("log_on, token, authorization, status", [
    (True, TOKEN, f"Bearer {TOKEN}", 200),
    (True, TOKEN, None, 401),
    (True, None, None, 404),   # without a token the askers' questions are not served
    (False, TOKEN, f"Bearer {TOKEN}", 404),
])
def test_the_report_route_needs_a_log_and_a_token(client_for, tmp_path, log_on, token, authorization, status):
    options = {"log_db": str(tmp_path / "log.sqlite")} if log_on else {}
    client = client_for([not_found_reply()], token=token, **options)
    headers = {"Authorization": authorization} if authorization else {}
    client.post("/v1/answer", json={"question": "Is there a GUI?"}, headers={"Authorization": f"Bearer {TOKEN}"})
    response = client.get("/v1/report", headers=headers)
    assert response.status_code == status
    if status == 200:
        assert response.json() == {"not_answered": [{"question": "Is there a GUI?", "times": 1}], "unhelpful": []}
