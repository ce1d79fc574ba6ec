"""The page at / in a real browser: the system's chromium, headless, driven by Playwright."""

from __future__ import annotations

import threading

import pytest
from playwright.sync_api import expect
from starlette.applications import Starlette
from starlette.routing import Mount

from page_helpers import browser, page  # noqa: F401 - fixtures
from scripted_endpoint import Reply, ScriptedEndpoint, error_reply, text_reply, tool_reply
from server_helpers import fenced, held, make_app, serve

TOKEN = "page-token-7"
QUESTION = "How do I install Quill?"
INSTALL_TEXT = "Run `quill setup` once to install Quill."


def mounted(app, prefix: str):
    """The app as it is served: on its own, or mounted under `prefix` in another application."""
    return app if not prefix else Starlette(routes=[Mount(prefix, app=app)])


def ask(page, question: str) -> None:
    page.fill("#question", question)
    page.press("#question", "Enter")


@pytest.mark.parametrize("token, prefix", [(None, ""), (TOKEN, "/ask")])
def test_a_question_shows_its_run_live_then_the_answer_and_its_documents(docs_tree, page, token, prefix):
    release = threading.Event()
    final = text_reply(fenced({"answer": "Run `quill setup` once.", "related_documents": ["guide/install.md"]}),
                       prompt_tokens=1200, completion_tokens=40)
    replies = [tool_reply([("docs_read", {"path": "guide/install.md"})], prompt_tokens=1000), held(final, release)]
    with ScriptedEndpoint(replies) as endpoint, \
            serve(mounted(make_app(endpoint, docs_tree, token=token), prefix)) as url:
        page.goto(f"{url}{prefix}/")
        if token:
            page.click("#token-settings summary")
            page.fill("#token", token)
        ask(page, QUESTION)

        # The tool call shows, with its arguments, while the run is still waiting for the model.
        transcript = page.locator("#transcript")
        expect(transcript).to_contain_text('docs_read {"path":"guide/install.md"}')
        expect(transcript).to_contain_text("✓ docs_read")
        expect(page.locator("#status")).to_contain_text("Working")
        assert page.locator("#result").is_hidden()
        release.set()

        expect(page.locator("#answer code")).to_have_text("quill setup")  # the answer's Markdown, rendered
        expect(page.locator("#answer")).to_have_text("Run quill setup once.")
        meta = page.locator("#meta")
        expect(meta).to_contain_text("test/model")
        expect(meta).to_contain_text("2200 in / 50 out tokens")
        expect(meta).to_contain_text("$0.002275")
        expect(meta).to_contain_text(" s")
        link = page.get_by_role("link", name="guide/install.md")
        assert link.get_attribute("href").endswith(f"{prefix}/v1/docs/guide/install.md")
        link.click()
        expect(page.locator("#document-path")).to_contain_text("guide/install.md")
        expect(page.locator("#document-text h1")).to_have_text("Installing Quill")
        expect(page.locator("#document-text p")).to_have_text(INSTALL_TEXT.replace("`", ""))

        if token:
            # Kept for the tab: a reload keeps it.
            page.reload()
            expect(page.locator("#token")).to_have_value(token)
    assert page.problems == []


@pytest.mark.parametrize("token_typed, replies, question, shown", [
    (None, [], QUESTION, "HTTP 401"),                                     # the server needs a token
    ("wrong", [], QUESTION, "HTTP 401"),
    (TOKEN, [error_reply(400, "no such model")], QUESTION, "no such model"),  # the run fails
    (TOKEN, [], "   ", "Type a question first."),
])
def test_errors_are_shown(docs_tree, page, token_typed, replies, question, shown):
    with ScriptedEndpoint(replies) as endpoint, serve(make_app(endpoint, docs_tree, token=TOKEN)) as url:
        page.goto(f"{url}/")
        if token_typed:
            page.click("#token-settings summary")
            page.fill("#token", token_typed)
        ask(page, question)
        expect(page.locator("#error")).to_be_visible()
        expect(page.locator("#error")).to_contain_text(shown)
        expect(page.locator("#ask-button")).to_be_enabled()
    # A refused request is the browser's own console error; nothing else is.
    assert [problem for problem in page.problems if "401" not in problem and "Failed to load" not in problem] == []


def test_stop_ends_the_run_on_the_server(docs_tree, page):
    hanging = Reply(hang=True, hang_limit=30.0,
                    chunks=[{"choices": [{"index": 0, "delta": {"content": "Looking"}, "finish_reason": None}]}])
    with ScriptedEndpoint([hanging]) as endpoint, serve(make_app(endpoint, docs_tree)) as url:
        page.goto(f"{url}/")
        ask(page, QUESTION)
        expect(page.locator("#transcript")).to_contain_text("model call 1")
        page.click("#stop-button")
        expect(page.locator("#status")).to_have_text("Stopped.")
        expect(page.locator("#ask-button")).to_be_enabled()
        # The browser dropped the request; the server closed the model connection.
        assert endpoint.disconnected.wait(30)
    assert page.problems == []
