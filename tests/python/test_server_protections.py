"""The server's protections: the token, request checks, run capacity, CORS, and its settings."""

from __future__ import annotations

import json
import threading

import httpx2 as httpx
import pytest
from starlette.testclient import TestClient

from scripted_endpoint import Reply, ScriptedEndpoint, text_reply
from server_helpers import API_KEY, fenced, held, make_app, raw_request, serve, wait_for
from zorv_docs.server import create_app

TOKEN = "s3cret-token_42"


def answer_reply() -> Reply:
    return text_reply(fenced({"answer": "Quill stores notes as plain text.", "related_documents": []}))


@pytest.mark.parametrize("method, path, authorization, status", [
    ("GET", "/healthz", None, 200),
    ("GET", "/", None, 200),  # the page holds no secret; it sends the token itself
    ("GET", "/v1/docs/faq.md", None, 401),
    ("GET", "/v1/docs/faq.md", "Bearer wrong-token", 401),
    ("GET", "/v1/docs/faq.md", f"Bearer {TOKEN}x", 401),
    ("GET", "/v1/docs/faq.md", f"Basic {TOKEN}", 401),
    ("GET", "/v1/docs/faq.md", f"Token {TOKEN}", 401),
    ("GET", "/v1/docs/faq.md", f"Bearers {TOKEN}", 401),
    ("GET", "/v1/docs/faq.md", "Bearer ", 401),
    ("GET", "/v1/docs/faq.md", f"Bearer {TOKEN}", 200),
    ("GET", "/v1/docs/faq.md", f"bearer {TOKEN}", 200),
    ("GET", "/nowhere", None, 401),
    ("POST", "/v1/answer", None, 401),
    ("POST", "/v1/answer/stream", "Bearer wrong-token", 401),
    ("POST", "/v1/answer", f"Bearer {TOKEN}", 200),
    ("POST", "/v1/answer/stream", f"Bearer {TOKEN}", 200),
])
def test_with_a_token_every_route_but_health_and_page_needs_it(docs_tree, method, path, authorization, status):
    headers = {"Authorization": authorization} if authorization else {}
    with ScriptedEndpoint([answer_reply()]) as endpoint, \
            TestClient(make_app(endpoint, docs_tree, token=TOKEN)) as client:
        response = client.request(method, path, headers=headers, json={"question": "Where are notes kept?"}
                                  if method == "POST" else None)
    assert response.status_code == status
    if status == 401:
        assert response.json()["error"]["message"]
        assert response.headers["www-authenticate"] == "Bearer"
        assert endpoint.requests == []  # no run started
    assert TOKEN not in response.text


class WholeOnly(bytes):
    """A token that refuses every way of looking at it that stops at the first difference or goes
    byte by byte (==, <, iteration, indexing, slicing, searching): only a comparison that takes as
    long for any wrong token of a length as for the right one, reading the bytes whole, can use it."""

    def _piecewise(self, *args):
        raise AssertionError("the token was compared in a way that stops at the first difference")

    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = _piecewise
    __iter__ = __getitem__ = __contains__ = startswith = endswith = find = index = _piecewise
    __hash__ = bytes.__hash__


@pytest.mark.parametrize("given, matches", [
    pytest.param(TOKEN, True, id="the token"),
    pytest.param("X" + TOKEN[1:], False, id="wrong in the first byte"),
    pytest.param(TOKEN[:-1] + "X", False, id="wrong in the last byte"),
    pytest.param(TOKEN[:-1], False, id="a prefix"),
    pytest.param(TOKEN + "x", False, id="one byte longer"),
    pytest.param(TOKEN.upper(), False, id="another case"),
])
def test_a_token_is_compared_whole_never_stopping_at_the_first_difference(given, matches):
    from zorv_docs.server.auth import token_matches

    assert token_matches(WholeOnly(given.encode()), WholeOnly(TOKEN.encode())) is matches


LIMIT = 64 * 1024


def padded(body: str, size: int) -> bytes:
    """`body` with white space after it, `size` bytes in all: still the same JSON."""
    return (body + " " * (size - len(body))).encode()


@pytest.mark.parametrize("body, status, message", [
    (b"{not json", 400, "not valid JSON"),
    (b"", 400, "not valid JSON"),
    (b"\xff\xfe\x00", 400, "not valid JSON"),
    (b"[1, 2]", 400, "JSON object"),
    (b"{}", 400, '"question" must be a string'),
    (b'{"question": 42}', 400, '"question" must be a string'),
    (b'{"question": null}', 400, '"question" must be a string'),
    (b'{"question": ""}', 400, "cannot be empty"),
    (b'{"question": " \\n\\t\\u3000 "}', 400, "cannot be empty"),
    (b'{"question": "hi", "stream": true}', 400, "unknown member"),
    (b'{"question": "\\ud800"}', 400, "lone surrogate"),
    (json.dumps({"question": "q" * 4001}).encode(), 400, "over 4000 characters"),
])
@pytest.mark.parametrize("route", ["/v1/answer", "/v1/answer/stream"])
def test_bad_requests_are_refused_before_any_run(docs_tree, route, body, status, message):
    with ScriptedEndpoint([answer_reply()]) as endpoint, TestClient(make_app(endpoint, docs_tree)) as client:
        response = client.post(route, content=body, headers={"Content-Type": "application/json"})
    assert response.status_code == status
    assert message in response.json()["error"]["message"]
    assert endpoint.requests == []


def chunked(body: bytes, piece: int = 1024, finished: bool = True) -> tuple[bytes, ...]:
    """`body` in chunks of `piece` bytes, as chunked transfer coding frames them; with the final
    empty chunk when `finished`."""
    chunks = tuple(f"{len(body[at:at + piece]):x}\r\n".encode() + body[at:at + piece] + b"\r\n"
                   for at in range(0, len(body), piece))
    return chunks + ((b"0\r\n\r\n",) if finished else ())


def post_head(route: str, framing: str) -> str:
    return (f"POST {route} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"Connection: close\r\n{framing}\r\n")


# On a real server: a body over the limit is refused with 413 from its declared length before a
# byte of it is sent, and a chunked one (no length) as soon as it passes the limit, though it has
# not ended; a body of exactly the limit, either way, is answered.
@pytest.mark.parametrize("framing, body_pieces, status", [
    pytest.param(f"Content-Length: {LIMIT + 1}\r\n", (), 413, id="declared-over-the-limit-nothing-sent"),
    pytest.param("Transfer-Encoding: chunked\r\n", chunked(padded('{"question": "hi"}', LIMIT + 1), finished=False),
                 413, id="chunked-over-the-limit-unfinished"),
    pytest.param(f"Content-Length: {LIMIT}\r\n", (padded('{"question": "hi"}', LIMIT),), 200,
                 id="declared-at-the-limit"),
    pytest.param("Transfer-Encoding: chunked\r\n", chunked(padded('{"question": "hi"}', LIMIT)), 200,
                 id="chunked-at-the-limit"),
])
@pytest.mark.parametrize("route", ["/v1/answer", "/v1/answer/stream"])
def test_the_body_limit_on_a_real_server(docs_tree, route, framing, body_pieces, status):
    with ScriptedEndpoint([answer_reply()]) as endpoint, serve(make_app(endpoint, docs_tree)) as url:
        got, body = raw_request(url, post_head(route, framing), body_pieces)
    assert got == status, body
    if status == 413:
        assert "over 65536 bytes" in json.loads(body)["error"]["message"]
        assert endpoint.requests == []
    else:
        assert "Quill stores notes as plain text." in body.decode()


@pytest.mark.parametrize("body", [
    padded('{"question": "hi"}', LIMIT),                    # exactly the body limit
    json.dumps({"question": "q" * 4000}).encode(),          # exactly the question limit
    json.dumps({"question": "  " + "q" * 4000 + "\n"}).encode(),  # the limit counts the trimmed question
])
def test_requests_at_the_limits_are_answered(docs_tree, body):
    with ScriptedEndpoint([answer_reply()]) as endpoint, TestClient(make_app(endpoint, docs_tree)) as client:
        response = client.post("/v1/answer", content=body, headers={"Content-Type": "application/json"})
    assert response.status_code == 200, response.text
    assert response.json()["answer"] == "Quill stores notes as plain text."


def test_past_max_runs_a_question_gets_429_with_retry_after_and_capacity_comes_back(docs_tree):
    release = threading.Event()
    with ScriptedEndpoint([held(answer_reply(), release), held(answer_reply(), release), answer_reply()]) as endpoint, \
            serve(make_app(endpoint, docs_tree, max_runs=2)) as url, httpx.Client(base_url=url, timeout=60) as client:
        question = {"question": "Where are notes kept?"}
        results = {}
        runners = [threading.Thread(target=lambda r=route: results.setdefault(r, client.post(r, json=question)))
                   for route in ("/v1/answer", "/v1/answer/stream")]
        for runner in runners:
            runner.start()
        wait_for(lambda: len(endpoint.requests) == 2)

        refused = [client.post(route, json=question) for route in ("/v1/answer", "/v1/answer/stream")]
        release.set()
        for runner in runners:
            runner.join(60)
        after = client.post("/v1/answer", json=question)

    for response in refused:
        assert response.status_code == 429
        assert response.headers["retry-after"].isdigit() and int(response.headers["retry-after"]) >= 1
        assert "at most 2" in response.json()["error"]["message"]
    assert results["/v1/answer"].status_code == 200
    assert results["/v1/answer/stream"].status_code == 200 and "event: answer" in results["/v1/answer/stream"].text
    assert after.status_code == 200
    assert len(endpoint.requests) == 3  # the refused questions never reached the model


ALLOWED = "https://docs.example.com"


@pytest.mark.parametrize("origins, method, path, origin, allowed", [
    ([ALLOWED], "GET", "/healthz", ALLOWED, True),
    ([ALLOWED], "GET", "/healthz", "https://evil.example", False),
    ([ALLOWED], "OPTIONS", "/v1/answer", ALLOWED, True),       # a preflight carries no token
    ([ALLOWED], "OPTIONS", "/v1/answer", "https://evil.example", False),
    ([ALLOWED], "GET", "/v1/docs/faq.md", ALLOWED, True),     # a 401 too, so the page can read why
    ([], "GET", "/healthz", ALLOWED, False),
    ([], "OPTIONS", "/v1/answer", ALLOWED, False),
])
def test_cors_only_for_the_origins_given(docs_tree, origins, method, path, origin, allowed):
    headers = {"Origin": origin}
    if method == "OPTIONS":
        headers.update({"Access-Control-Request-Method": "POST",
                        "Access-Control-Request-Headers": "authorization, content-type"})
    with ScriptedEndpoint([]) as endpoint, \
            TestClient(make_app(endpoint, docs_tree, token=TOKEN, cors_origins=origins)) as client:
        response = client.request(method, path, headers=headers)
    assert response.headers.get("access-control-allow-origin") == (origin if allowed else None)
    if method == "OPTIONS":
        assert (response.status_code == 200) == allowed
        if allowed:
            assert "authorization" in response.headers["access-control-allow-headers"].lower()


@pytest.mark.parametrize("kwargs, error, message", [
    ({"token": ""}, ValueError, "token"),
    ({"token": "two words"}, ValueError, "token"),
    ({"token": "tökén"}, ValueError, "token"),
    ({"token": b"bytes"}, TypeError, "token"),
    ({"max_runs": 0}, ValueError, "max_runs"),
    ({"max_runs": True}, ValueError, "max_runs"),
    ({"max_runs": 2.5}, ValueError, "max_runs"),
    ({"cors_origins": ALLOWED}, TypeError, "cors_origins"),
])
def test_create_app_refuses_bad_settings(docs_tree, kwargs, error, message):
    with pytest.raises(error, match=message) as raised:
        create_app(str(docs_tree), **kwargs)
    if isinstance(kwargs.get("token"), str) and kwargs["token"]:
        assert kwargs["token"] not in str(raised.value)


@pytest.mark.parametrize("name", ["missing", "faq.md"])
def test_create_app_needs_a_docs_directory(docs_tree, name):
    with pytest.raises(RuntimeError):
        create_app(str(docs_tree / name))


def test_the_api_key_is_never_returned(docs_tree):
    """A failing endpoint's reasons are passed on, but never the key the server holds."""
    with ScriptedEndpoint([Reply(status=401, body=json.dumps({"error": {"message": "bad key"}}).encode())]) as endpoint, \
            TestClient(make_app(endpoint, docs_tree)) as client:
        response = client.post("/v1/answer", json={"question": "Where are notes kept?"})
    assert response.status_code == 502
    assert "401" in response.json()["error"]["message"]
    assert API_KEY not in response.text
    assert endpoint.headers[0]["Authorization"] == f"Bearer {API_KEY}"


class FakeClock:
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


@pytest.mark.parametrize("durations, retry_after", [
    ([], "1"),                 # before any run ended
    ([0.2, 0.3], "1"),         # never below a second
    ([2.2, 7.5, 3.0], "3"),    # the median, rounded up
    ([120.0, 90.0, 100.0], "60"),  # never above a minute
])
def test_retry_after_follows_the_recent_runs(monkeypatch, durations, retry_after):
    from zorv_docs.server import runs

    clock = FakeClock()
    monkeypatch.setattr(runs.time, "monotonic", clock)
    slots = runs.RunSlots(1)
    for seconds in durations:
        slot = slots.take()
        clock.now += seconds
        slots.give_back(slot)
        slots.give_back(slot)  # a second give-back counts for nothing
    slots.take()
    with pytest.raises(runs.ApiError) as refused:
        slots.take()
    assert refused.value.status == 429
    assert refused.value.headers == {"Retry-After": retry_after}


# The runs end after three waits: no longer wait than that. They never do: wait out the limit (1 s
# on the fake clock), then give up.
@pytest.mark.parametrize("runs_end_after_sleeps", [3, None])
def test_stopping_every_run_flags_each_and_waits_at_most_its_limit(monkeypatch, runs_end_after_sleeps):
    import anyio

    from zorv_docs.server import runs

    clock = FakeClock()
    monkeypatch.setattr(runs.time, "monotonic", clock)
    slots = runs.RunSlots(2)
    held = [slots.take(), slots.take()]
    slept = []

    async def sleep(seconds):
        slept.append(seconds)
        assert len(slept) <= 1000, "stop_all never stopped waiting"
        clock.now += seconds
        if len(slept) == runs_end_after_sleeps:
            for slot in held:
                slots.give_back(slot)

    monkeypatch.setattr(runs.anyio, "sleep", sleep)
    anyio.run(slots.stop_all, 1.0)
    assert all(slot.stop.is_set() for slot in held)
    if runs_end_after_sleeps:
        assert len(slept) == runs_end_after_sleeps
    else:
        assert 1.0 <= sum(slept) < 1.0 + slept[-1] + 1e-9
