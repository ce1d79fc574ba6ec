"""Markdown rendered for the page: raw HTML never passed through, no inline style, and each block
marked with the source lines it came from."""

from __future__ import annotations

import re

import pytest
from starlette.testclient import TestClient

from scripted_endpoint import ScriptedEndpoint
from server_helpers import make_app


@pytest.fixture
def client(docs_tree):
    (docs_tree / "notes.txt").write_text("first <line>\nsecond & last\n")
    (docs_tree / "table.md").write_text("# Limits\n\n| name | max |\n|:--|--:|\n| notes | 10 |\n\n<script>x()</script>\n")
    with ScriptedEndpoint([]) as endpoint, TestClient(make_app(endpoint, docs_tree)) as client:
        yield client


@pytest.mark.parametrize("markdown, present, absent", [
    ("<script>alert(1)</script>", ["&lt;script&gt;alert(1)&lt;/script&gt;"], ["<script"]),
    ('<img src=x onerror="alert(1)">', ["&lt;img src=x onerror="], ["<img"]),
    ("[click](javascript:alert(1))", ["[click](javascript:alert(1))"], ["<a "]),
    ("[docs](https://docs.example.com)", ['<a href="https://docs.example.com">docs</a>'], []),
    ("```sh\nquill setup\n```", ['<pre><code data-line-start="1" data-line-end="3" class="language-sh">quill setup\n'],
     []),
    ("| a | b |\n|:-:|--:|\n| 1 | 2 |", ['<td class="align-center">1</td>', '<td class="align-right">2</td>'],
     ["style="]),
    ("- one\n- two", ['<li data-line-start="1" data-line-end="1">one</li>'], []),
])
def test_render_escapes_raw_html_and_keeps_markdown(client, markdown, present, absent):
    response = client.post("/v1/render", json={"markdown": markdown})
    assert response.status_code == 200
    html = response.json()["html"]
    for text in present:
        assert text in html
    for text in absent:
        assert text not in html


@pytest.mark.parametrize("body, message", [
    ({"markdown": 5}, '"markdown" must be a string'),
    ({"markdown": "x", "html": True}, "unknown member"),
    ([], "JSON object"),
])
def test_render_refuses_bad_bodies(client, body, message):
    response = client.post("/v1/render", json=body)
    assert response.status_code == 400
    assert message in response.json()["error"]["message"]


def test_a_markdown_document_as_html_marks_its_blocks_with_their_lines(client):
    response = client.get("/v1/docs/table.md?format=html")
    assert response.status_code == 200 and response.headers["content-type"].startswith("text/html")
    assert response.headers["content-security-policy"] == "default-src 'none'; sandbox"
    html = response.text
    assert '<h1 data-line-start="1" data-line-end="1">Limits</h1>' in html
    assert '<tr data-line-start="5" data-line-end="5">' in html
    assert "<script" not in html and "&lt;script&gt;x()&lt;/script&gt;" in html


def test_other_documents_as_html_are_their_escaped_lines(client):
    html = client.get("/v1/docs/notes.txt?format=html").text
    assert re.findall(r'<span data-line-start="(\d+)" data-line-end="\1">(.*?)\n</span>', html) == [
        ("1", "first &lt;line&gt;"), ("2", "second &amp; last")]


@pytest.mark.parametrize("path, status", [
    ("/v1/docs/notes.txt?format=pdf", 400),
    ("/v1/docs/missing.md?format=html", 404),
    ("/v1/docs/%2E%2E/secret.txt?format=html", 404),
    ("/v1/docs/table.md?format=text", 200),
])
def test_the_format_is_checked_and_the_path_confined_as_for_text(client, path, status):
    assert client.get(path).status_code == status
