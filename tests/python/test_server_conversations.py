"""Follow-up questions: a conversation kept by the server (its id) or sent back by the client (its
history), the earlier turns given to the run, and the bounds on what is kept."""

from __future__ import annotations

import contextlib

import pytest
from starlette.testclient import TestClient

from scripted_endpoint import ScriptedEndpoint
from server_helpers import make_app, parse_events, read_then_answer

FIRST = "What port does Quill listen on?"
FIRST_ANSWER = "Quill listens on port 7070."
FOLLOW_UP = "And how do I change it?"
ANSWER_KEYS = ["answer", "related_documents", "metadata"]
SERVER_KEYS = ["answer_id", "conversation_id", "not_found", "documents_read", "evidence"]


class FakeClock:
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


@pytest.fixture
def clock(monkeypatch):
    from zorv_docs.server import conversations

    fake = FakeClock()
    monkeypatch.setattr(conversations.time, "monotonic", fake)
    return fake


@pytest.fixture
def client_for(docs_tree):
    with contextlib.ExitStack() as stack:
        def make(replies, **kwargs):
            endpoint = stack.enter_context(ScriptedEndpoint(replies))
            return stack.enter_context(TestClient(make_app(endpoint, docs_tree, **kwargs))), endpoint
        yield make


def user_prompt(request: dict) -> str:
    return next(message["content"] for message in request["messages"] if message["role"] == "user")


def answer_of(client, route: str, body: dict):
    """The answer object of either route (the stream's `answer` event), or the error response."""
    response = client.post(route, json=body)
    if route.endswith("/stream") and response.status_code == 200:
        events = list(parse_events(response.iter_lines()))
        assert events[-1][0] == "answer", events[-1]
        return events[-1][1]
    return response


ROUTES = ["/v1/answer", "/v1/answer/stream"]


@pytest.mark.parametrize("route", ROUTES)
def test_an_answer_carries_its_ids_beside_the_results_own_keys(client_for, route):
    client, _ = client_for(read_then_answer())
    served = answer_of(client, route, {"question": FIRST})
    served = served.json() if hasattr(served, "json") else served
    assert list(served) == ANSWER_KEYS + SERVER_KEYS
    assert len(served["answer_id"]) == 32 and len(served["conversation_id"]) == 32
    assert served["answer_id"] != served["conversation_id"]


# How the follow-up names what it follows: "id" (the first answer's conversation), "history" (the
# first turn sent back by the client).
@pytest.mark.parametrize("follows", ["id", "history"])
@pytest.mark.parametrize("route", ROUTES)
def test_a_follow_up_is_run_with_the_earlier_turn(client_for, route, follows):
    client, endpoint = client_for(read_then_answer(FIRST_ANSWER) + read_then_answer("Set QUILL_PORT."))
    first = client.post("/v1/answer", json={"question": FIRST}).json()
    body = {"question": FOLLOW_UP}
    if follows == "id":
        body["conversation_id"] = first["conversation_id"]
    else:
        body["history"] = [{"question": FIRST, "answer": FIRST_ANSWER}]
    second = answer_of(client, route, body)
    second = second.json() if hasattr(second, "json") else second

    assert second["answer"] == "Set QUILL_PORT."
    assert second["answer_id"] != first["answer_id"]
    # The id continues the conversation; a history starts one of the client's own.
    assert (second["conversation_id"] == first["conversation_id"]) == (follows == "id")
    first_prompt, follow_up_prompt = user_prompt(endpoint.requests[0]), user_prompt(endpoint.requests[2])
    assert FIRST in first_prompt and "Follow-up" not in first_prompt
    # The earlier turn, then the question to answer, on the question's own line (a reader of the
    # prompt may take that line alone as the question).
    question_line = follow_up_prompt.split("\n", 1)[0]
    assert question_line.index(FIRST) < question_line.index(FIRST_ANSWER) < question_line.index(FOLLOW_UP)
    assert question_line.endswith(f"Follow-up question: {FOLLOW_UP}")


def test_a_conversation_keeps_its_last_turns_only(client_for):
    from zorv_docs.server.conversations import MAX_TURNS

    turns = MAX_TURNS + 2
    replies = [reply for number in range(turns) for reply in read_then_answer(f"Answer number {number}.")]
    client, endpoint = client_for(replies)
    conversation = client.post("/v1/answer", json={"question": "Question number 0?"}).json()["conversation_id"]
    for number in range(1, turns):
        response = client.post("/v1/answer", json={"question": f"Question number {number}?",
                                                   "conversation_id": conversation})
        assert response.status_code == 200
    last_prompt = user_prompt(endpoint.requests[-2])  # the last question's first model call
    # Of the 11 turns before the last question, the 10 most recent.
    assert "Question number 0?" not in last_prompt and "Answer number 0." not in last_prompt
    assert "Question number 1?" in last_prompt
    assert f"Question number {turns - 2}?" in last_prompt and f"Answer number {turns - 2}." in last_prompt


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("case", ["unknown", "expired"])
def test_an_unknown_or_expired_conversation_is_a_404_naming_it(client_for, clock, route, case):
    from zorv_docs.server.conversations import CONVERSATION_TTL_SECONDS

    client, endpoint = client_for(read_then_answer())
    conversation = "0" * 32
    if case == "expired":
        conversation = client.post("/v1/answer", json={"question": FIRST}).json()["conversation_id"]
        clock.now += CONVERSATION_TTL_SECONDS + 1
    runs_before = len(endpoint.requests)
    response = client.post(route, json={"question": FOLLOW_UP, "conversation_id": conversation})
    assert response.status_code == 404
    assert conversation in response.json()["error"]["message"]
    assert len(endpoint.requests) == runs_before  # no run


def test_a_conversation_used_within_its_age_stays(client_for, clock):
    from zorv_docs.server.conversations import CONVERSATION_TTL_SECONDS

    client, _ = client_for(read_then_answer() + read_then_answer() + read_then_answer())
    conversation = client.post("/v1/answer", json={"question": FIRST}).json()["conversation_id"]
    for _ in range(2):  # together longer than the age, each within it
        clock.now += CONVERSATION_TTL_SECONDS * 0.75
        response = client.post("/v1/answer", json={"question": FOLLOW_UP, "conversation_id": conversation})
        assert response.status_code == 200


TURN = {"question": FIRST, "answer": FIRST_ANSWER}


@pytest.mark.parametrize("body, message", [
    ({"question": FOLLOW_UP, "history": [TURN] * 11}, "history has 11 turns; at most 10"),
    ({"question": FOLLOW_UP, "history": TURN}, '"history" must be a list'),
    ({"question": FOLLOW_UP, "history": ["what port?"]}, '"history" must be a list'),
    ({"question": FOLLOW_UP, "history": [{"question": FIRST}]}, 'turn 1 must have exactly "question" and "answer"'),
    ({"question": FOLLOW_UP, "history": [TURN, {**TURN, "answer": "  "}]}, "history turn 2 answer cannot be empty"),
    ({"question": FOLLOW_UP, "history": [{**TURN, "question": "q" * 4001}]}, "history turn 1 question is over 4000"),
    ({"question": FOLLOW_UP, "history": [TURN], "conversation_id": "0" * 32}, "either"),
    ({"question": FOLLOW_UP, "conversation_id": 7}, '"conversation_id" must be a non-empty string'),
    ({"question": FOLLOW_UP, "conversation_id": ""}, '"conversation_id" must be a non-empty string'),
])
@pytest.mark.parametrize("route", ROUTES)
def test_bad_follow_ups_are_refused_before_any_run(client_for, route, body, message):
    client, endpoint = client_for(read_then_answer())
    response = client.post(route, json=body)
    assert response.status_code == 400
    assert message in response.json()["error"]["message"]
    assert endpoint.requests == []


def test_a_history_at_its_limit_is_taken(client_for):
    client, endpoint = client_for(read_then_answer())
    history = [{"question": f"Question {n}?", "answer": f"Answer {n}."} for n in range(10)]
    response = client.post("/v1/answer", json={"question": FOLLOW_UP, "history": history})
    assert response.status_code == 200
    assert "Question 0?" in user_prompt(endpoint.requests[0]) and "Answer 9." in user_prompt(endpoint.requests[0])


def test_the_store_forgets_the_conversation_unused_longest_past_its_limit():
    from zorv_docs.server.conversations import Conversations
    from zorv_docs.server.errors import ApiError
    from zorv_docs.server.follow_up import Turn

    clock = FakeClock()
    store = Conversations(limit=2, clock=clock)
    ids = []
    for number in range(3):
        clock.now += 1
        ids.append(store.record(None, [], Turn(f"q{number}", f"a{number}"), False, ()).conversation_id)
        if number == 1:
            clock.now += 1
            store.record(ids[0], [], Turn("again", "used"), False, ())  # the first is now the newest
    assert len(store) == 2
    assert [turn.question for turn in store.earlier_turns(ids[0])] == ["q0", "again"]
    with pytest.raises(ApiError) as forgotten:
        store.earlier_turns(ids[1])
    assert forgotten.value.status == 404
    assert store.earlier_turns(ids[2])
