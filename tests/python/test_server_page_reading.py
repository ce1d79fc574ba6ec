"""The page as a reader uses it, in the system's chromium: a conversation of several turns, a
document opened at its highlighted evidence, rendered Markdown that runs no HTML, feedback, the
keyboard, dark mode and a phone's width. Each test keeps a screenshot (build/test-artifacts/page)."""

from __future__ import annotations

import contextlib
import sqlite3

import pytest
from playwright.sync_api import expect

from page_helpers import browser, page, screenshot, watched  # noqa: F401 - fixtures
from scripted_endpoint import Reply, ScriptedEndpoint, text_reply, tool_reply
from server_helpers import fenced, make_app, serve

NOT_FOUND = "It is not possible to find an answer in the docs."
# A long document whose evidence is far below its top, so that opening it must scroll.
FILLER = "".join(f"## Topic {n}\n\nQuill keeps topic {n} in its notebook.\n\n" for n in range(1, 40))
NETWORK = "# Networking\n\n" + FILLER + "## Port\n\nQuill listens on port 7070 by default.\n\n" + FILLER
PORT_LINE = NETWORK.splitlines().index("Quill listens on port 7070 by default.") + 1


@pytest.fixture
def reading_docs(docs_tree):
    (docs_tree / "guide" / "network.md").write_text(NETWORK)
    (docs_tree / "unsafe.md").write_text('# Unsafe\n\n<script>document.title = "ran"</script>\n\n'
                                         '<img src="x" onerror="document.title = \'ran\'">\n')
    return docs_tree


def reads_then_answers(answer: str, path: str = "guide/network.md", cited: list[str] | None = None) -> list[Reply]:
    return [tool_reply([("docs_read", {"path": path})]),
            text_reply(fenced({"answer": answer, "related_documents": [path] if cited is None else cited}))]


def ask(page, question: str) -> None:
    page.fill("#question", question)
    page.press("#question", "Enter")


def user_prompt(request: dict) -> str:
    return next(message["content"] for message in request["messages"] if message["role"] == "user")


def test_a_conversation_of_two_turns_then_a_new_one(reading_docs, page):
    replies = (reads_then_answers("Quill listens on port **7070**.") + reads_then_answers("Set `QUILL_PORT`.")
               + reads_then_answers("Quill listens on port 7070."))
    with ScriptedEndpoint(replies) as endpoint, serve(make_app(endpoint, reading_docs)) as url:
        page.goto(f"{url}/")
        ask(page, "What port does Quill use?")
        expect(page.locator("#answer strong")).to_have_text("7070")
        ask(page, "How do I change it?")
        expect(page.locator("#answer code")).to_have_text("QUILL_PORT")

        earlier = page.locator("#thread .turn")
        expect(earlier).to_have_count(1)
        expect(earlier.locator(".asked")).to_have_text("What port does Quill use?")
        expect(earlier.locator(".answer")).to_have_text("Quill listens on port 7070.")
        expect(page.locator("#asked")).to_have_text("How do I change it?")
        assert "What port does Quill use?" in user_prompt(endpoint.requests[2])  # the follow-up's run
        screenshot(page, "conversation-two-turns")

        page.click("#new-conversation")
        expect(page.locator("#thread .turn")).to_have_count(0)
        expect(page.locator("#question")).to_be_focused()
        ask(page, "What port does Quill use?")
        expect(page.locator("#answer")).to_have_text("Quill listens on port 7070.")
        assert "Follow-up" not in user_prompt(endpoint.requests[4])
    assert page.problems == []


def test_a_document_opens_scrolled_to_its_highlighted_evidence(reading_docs, page):
    replies = reads_then_answers("Quill listens on port 7070 by default.")
    with ScriptedEndpoint(replies) as endpoint, serve(make_app(endpoint, reading_docs)) as url:
        page.goto(f"{url}/")
        ask(page, "What port does Quill use?")
        expect(page.locator("#documents")).to_contain_text("line")
        page.get_by_role("link", name="guide/network.md").click()
        # The passage (its heading and its sentence) is marked, and nothing that only names Quill.
        marked = page.locator("#document-text .evidence")
        expect(marked).to_have_count(2)
        expect(marked.nth(0)).to_have_text("Port")
        expect(marked.nth(1)).to_have_text("Quill listens on port 7070 by default.")
        expect(marked.nth(1)).to_be_in_viewport()
        expect(page.locator("#document-path")).to_contain_text(str(PORT_LINE))
        # Far from the top: the view scrolled to it.
        assert page.locator("#document-text").evaluate("element => element.scrollTop") > 200
        screenshot(page, "document-at-evidence")
    assert page.problems == []


INJECTED = ("Run this:\n\n```sh\nquill setup --force\n```\n\n"
            "<img src=x onerror=\"document.title='ran'\"> <script>document.title='ran'</script> "
            "[a link](javascript:document.title='ran') **done**")


def test_markdown_is_rendered_and_html_in_it_never_runs(reading_docs, browser):
    context = browser.new_context(permissions=["clipboard-read", "clipboard-write"])
    page = watched(context.new_page())
    dialogs = []
    page.on("dialog", lambda dialog: (dialogs.append(dialog.message), dialog.dismiss()))
    replies = reads_then_answers(INJECTED, path="unsafe.md")
    with ScriptedEndpoint(replies) as endpoint, serve(make_app(endpoint, reading_docs)) as url:
        page.goto(f"{url}/")
        ask(page, "How do I set Quill up?")
        expect(page.locator("#answer pre code")).to_have_text("quill setup --force\n")
        expect(page.locator("#answer strong")).to_have_text("done")
        expect(page.locator("#answer")).to_contain_text("<img src=x onerror=")  # shown as text
        assert page.locator("#answer img, #answer script").count() == 0
        assert page.locator("#answer a").count() == 0  # a javascript: link is not made a link

        page.click(".copy-answer")
        expect(page.locator("#result .feedback-status")).to_have_text("Answer copied.")
        assert page.evaluate("navigator.clipboard.readText()") == INJECTED

        page.get_by_role("link", name="unsafe.md").click()  # a document with HTML in it
        expect(page.locator("#document-text h1")).to_have_text("Unsafe")
        expect(page.locator("#document-text")).to_contain_text("<script>")
        assert page.locator("#document-text img, #document-text script").count() == 0
        screenshot(page, "markdown-and-injection")
        assert page.title() == "Ask the docs" and dialogs == []
    assert page.problems == []
    context.close()


def test_feedback_from_the_page_reaches_the_log(reading_docs, page, tmp_path):
    log = tmp_path / "log.sqlite"
    with ScriptedEndpoint(reads_then_answers("Quill listens on port 7070.")) as endpoint, \
            serve(make_app(endpoint, reading_docs, log_db=str(log))) as url:
        page.goto(f"{url}/")
        ask(page, "What port does Quill use?")
        expect(page.locator("#answer")).to_have_text("Quill listens on port 7070.")
        page.get_by_role("button", name="Not helpful").click()
        page.get_by_label("What was wrong or missing (optional)").fill("Which protocol?")
        page.keyboard.press("Enter")
        expect(page.locator("#result .feedback-status")).to_have_text("Thank you.")
        expect(page.get_by_role("button", name="Not helpful")).to_have_attribute("aria-pressed", "true")
    with contextlib.closing(sqlite3.connect(log)) as db:
        assert db.execute("SELECT helpful, comment FROM feedback").fetchall() == [(0, "Which protocol?")]
    assert page.problems == []


def test_a_not_found_answer_shows_what_was_read_as_read(reading_docs, page):
    with ScriptedEndpoint(reads_then_answers(NOT_FOUND, path="faq.md", cited=[])) as endpoint, \
            serve(make_app(endpoint, reading_docs)) as url:
        page.goto(f"{url}/")
        ask(page, "Is there a GUI?")
        expect(page.locator("#documents-heading")).to_have_text("Read (none of them answered the question)")
        expect(page.locator("#documents")).to_have_text("faq.md")
    assert page.problems == []


def test_escape_stops_the_run(reading_docs, page):
    hanging = Reply(hang=True, hang_limit=30.0,
                    chunks=[{"choices": [{"index": 0, "delta": {"content": "Looking"}, "finish_reason": None}]}])
    with ScriptedEndpoint([hanging]) as endpoint, serve(make_app(endpoint, reading_docs)) as url:
        page.goto(f"{url}/")
        ask(page, "What port does Quill use?")
        expect(page.locator("#transcript")).to_contain_text("model call 1")
        page.keyboard.press("Escape")
        expect(page.locator("#status")).to_have_text("Stopped.")
        assert endpoint.disconnected.wait(30)
    assert page.problems == []


@pytest.mark.parametrize("scheme, background", [("light", "rgb(255, 255, 255)"), ("dark", "rgb(17, 24, 39)")])
def test_the_page_follows_the_systems_colour_scheme_and_fits_a_phone(reading_docs, browser, scheme, background):
    context = browser.new_context(color_scheme=scheme, viewport={"width": 390, "height": 844})
    page = watched(context.new_page())
    answer = "Run:\n\n```sh\n" + "quill setup --with-a-very-long-option-name " * 4 + "\n```\n\nQuill listens on port 7070."
    with ScriptedEndpoint(reads_then_answers(answer)) as endpoint, serve(make_app(endpoint, reading_docs)) as url:
        page.goto(f"{url}/")
        ask(page, "What port does Quill use?")
        expect(page.locator("#answer pre")).to_be_visible()
        page.get_by_role("link", name="guide/network.md").click()
        expect(page.locator("#document-text .evidence").first).to_be_in_viewport()
        assert page.evaluate("getComputedStyle(document.documentElement).backgroundColor") == background
        # Nothing is wider than the screen: long code scrolls inside its block.
        assert page.evaluate("document.documentElement.scrollWidth") <= 390
        for control in ("#question", "#ask-button", "#new-conversation"):
            box = page.locator(control).bounding_box()
            assert box["x"] >= 0 and box["x"] + box["width"] <= 390
        screenshot(page, f"phone-{scheme}")
    assert page.problems == []
    context.close()
