"""The Host and Origin checks, against a real server on 127.0.0.1: a page of another site that
reaches the server through a name of its own (DNS rebinding), or calls it from a reader's browser,
is refused before anything is read or any run starts."""

from __future__ import annotations

import httpx2 as httpx
import pytest

from scripted_endpoint import ScriptedEndpoint, text_reply
from server_helpers import fenced, make_app, serve
from zorv_docs.server import create_app
from zorv_docs.server.host_guard import host_name

CORS_ORIGIN = "https://docs.example.com"
OWN = "{own}"  # replaced by the server's own host:port


def answer_reply():
    return text_reply(fenced({"answer": "Quill stores notes as plain text.", "related_documents": []}))


# allowed_hosts, Host header, Origin header, status
CASES = [
    ([], OWN, None, 200),
    ([], "localhost:{port}", None, 200),
    ([], "LOCALHOST", None, 200),
    ([], "[::1]:{port}", None, 200),
    ([], "attacker.example", None, 403),                   # a rebound name
    ([], "attacker.example:{port}", None, 403),
    ([], "127.0.0.1.attacker.example", None, 403),
    ([], "", None, 403),                                   # no name at all
    (["docs.internal"], "docs.internal:{port}", None, 200),
    (["docs.internal"], "other.internal", None, 403),
    (["*"], "anything.example", None, 200),
    ([], OWN, "http://{own}", 200),                        # the page this server served
    ([], OWN, "http://attacker.example", 403),
    ([], OWN, "null", 403),                                # a sandboxed frame or a file
    ([], OWN, "http://localhost:{port}", 403),             # another origin, though a loopback name
    ([], OWN, CORS_ORIGIN, 200),                           # listed with cors_origins
    (["*"], "anything.example", "http://attacker.example", 403),
]


@pytest.mark.parametrize("allowed_hosts, host, origin, status", CASES)
@pytest.mark.parametrize("method, path", [("GET", "/v1/docs/faq.md"), ("POST", "/v1/answer")])
def test_only_the_servers_own_hosts_and_origins_are_answered(docs_tree, allowed_hosts, host, origin, status,
                                                             method, path):
    with ScriptedEndpoint([answer_reply()]) as endpoint, \
            serve(make_app(endpoint, docs_tree, allowed_hosts=allowed_hosts, cors_origins=[CORS_ORIGIN])) as url, \
            httpx.Client(base_url=url, timeout=60) as client:
        own = url.removeprefix("http://")
        port = own.rpartition(":")[2]
        headers = {"Host": host.replace(OWN, own).replace("{port}", port)}
        if origin is not None:
            headers["Origin"] = origin.replace("{own}", own).replace("{port}", port)
        response = client.request(method, path, headers=headers,
                                  json={"question": "Where are notes kept?"} if method == "POST" else None)
    assert response.status_code == status, response.text
    if status == 403:
        assert "host" in response.json()["error"]["message"] or "origin" in response.json()["error"]["message"]
        assert endpoint.requests == []  # no run was started
        assert "plain text" not in response.text  # nothing of the document either


@pytest.mark.parametrize("value, name", [
    ("LocalHost:8000", "localhost"),
    ("[::1]:8000", "::1"),
    ("[::1]", "::1"),
    ("::1", "::1"),
    ("docs.example.com", "docs.example.com"),
])
def test_host_names_without_ports(value, name):
    assert host_name(value) == name


@pytest.mark.parametrize("hosts, error", [("docs.example.com", TypeError), ([""], ValueError), ([b"x"], TypeError)])
def test_create_app_refuses_bad_host_names(docs_tree, hosts, error):
    with pytest.raises(error, match="allowed_hosts"):
        create_app(str(docs_tree), allowed_hosts=hosts)


@pytest.mark.parametrize("options, host, status", [
    ([], "docs.internal", 403),
    (["--allow-host", "docs.internal"], "docs.internal:8000", 200),
    (["--host", "127.0.0.2"], "127.0.0.2", 200),  # the address it listens on
])
def test_the_program_answers_the_hosts_it_was_started_for(docs_tree, options, host, status):
    from test_server_cli import API_KEY as KEY, start, served_url, stop

    process = start("script", "--docs", str(docs_tree), "--port", "0", *options, env={"ZORV_DOCS_API_KEY": KEY})
    try:
        url = served_url(process)
        with httpx.Client(base_url=url, timeout=30) as client:
            response = client.get("/v1/docs/faq.md", headers={"Host": host})
    finally:
        stop(process)
    assert response.status_code == status
