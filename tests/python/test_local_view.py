"""Recorded requests in, the small model's view (or the aid's own call) out.

The requests are what a real run sends (zorv_docs.answer against a scripted endpoint making the
listed calls on a real docs tree); the adapter answers them with an in-process stand-in for the
model that records what it is shown.
"""

import json
from pathlib import Path

import pytest

import zorv_docs
from scripted_endpoint import ScriptedEndpoint, text_reply, tool_reply
from zorv_docs.local.adapter import Adapter
from zorv_docs.local.calls import Call
from zorv_docs.local.conversation import RequestError, read_conversation
from zorv_docs.local.next_step import LISTED_FILES, RESULTS_BUDGET_BYTES, SEARCH_MATCHES
from zorv_docs.local.upstream import Completion
from zorv_docs.local.view import NOT_FOUND

REPO = Path(__file__).resolve().parents[2]
QUILL = REPO / "examples" / "docs"


class RecordingModel:
    """Stands in for the upstream server: replies with REPLY and keeps what it was shown."""

    def __init__(self, reply: str = "An answer."):
        self.reply = reply
        self.shown: list[list[dict]] = []
        self.model = "m"

    def complete(self, messages, max_tokens=256):
        self.shown.append(messages)
        return Completion(self.reply, 100, 10)


def recorded_requests(docs: Path, question: str, calls: list[tuple[str, dict]]) -> list[dict]:
    """What a run over DOCS sends for QUESTION when the model makes CALLS one by one, then answers."""
    replies = [tool_reply([call]) for call in calls] + [text_reply("An answer.")]
    with ScriptedEndpoint(replies) as endpoint:
        zorv_docs.answer(question, str(docs), api_key="key", base_url=endpoint.base_url, model="m")
    return endpoint.requests


def reply_to(request: dict, model_reply: str = "An answer."):
    model = RecordingModel(model_reply)
    return Adapter(model).respond(request), model.shown


def write_tree(root: Path, files: dict[str, str]) -> Path:
    for relative, text in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
    return root


def same_call(made: Call | None, expected: Call) -> bool:
    """The same tool and what it names (documents read whole are read with the tool's largest cut)."""
    if made is None or made.name != expected.name:
        return False
    if made.name == "docs_read_many":
        return (made.arguments["paths"] == expected.arguments["paths"]
                and 0 < made.arguments["max_bytes_per_document"] <= RESULTS_BUDGET_BYTES)
    if made.name == "docs_list":
        return made.arguments == expected.arguments
    return made.arguments == {**expected.arguments, "max_matches": SEARCH_MATCHES}


def final(reply) -> dict:
    assert reply.call is None
    return json.loads(reply.text)


def test_the_first_request_asks_the_model_for_words_to_search_and_shows_nothing_of_the_run():
    question = "What port does the Quill server listen on by default?"
    first = recorded_requests(QUILL, question, [])[0]
    reply, shown = reply_to(first, '{"name": "docs_search", "arguments": {"query": "port"}}')
    assert same_call(reply.call, Call("docs_search", {"query": "port"}))
    assert (reply.prompt_tokens, reply.completion_tokens) == (100, 10)
    messages = shown[0]
    assert messages[-1] == {"role": "user", "content": f"Question: {question}"}
    seen = json.dumps(messages)
    assert "retrieval agent" not in seen and "Before answering" not in seen and "parameters" not in seen


@pytest.mark.parametrize("model_reply, expected_query", [
    pytest.param("data directory", "data directory", id="the words alone"),
    pytest.param('Search: "QUILL_DATA_DIR"\nIt holds the path.', "QUILL_DATA_DIR", id="a label and quotes"),
    pytest.param('{"name": "docs_search", "arguments": {"query": "data dir"}}', "data dir", id="a search call"),
    pytest.param("", "Quill", id="nothing: the question's longest word"),
    pytest.param("I would look in the configuration reference for where the data lives.", "Quill",
                 id="prose, not words to search"),
    pytest.param('{"name": "docs_read", "arguments": {"path": "x.md"}}', "Quill", id="a call to another tool"),
    pytest.param('{"name": "docs_search", "arguments": {"query": "  "}}', "Quill", id="an empty query"),
])
def test_the_first_reply_gives_the_words_searched(model_reply, expected_query):
    first = recorded_requests(QUILL, "Where does Quill keep its data?", [])[0]
    reply, _ = reply_to(first, model_reply)
    assert same_call(reply.call, Call("docs_search", {"query": expected_query}))


LISTING = ("docs_list", {"recursive": True, "max_entries": LISTED_FILES})

# Each case: question, calls the run made, and the call the aid makes next itself (no model).
NEXT_CALL_CASES = [
    pytest.param("What port does the Quill server listen on by default?", [("docs_search", {"query": "port"})],
                 Call("docs_list", {"recursive": True, "max_entries": LISTED_FILES}),
                 id="after the model's search, the tree is listed (documents named after the question's words)"),
    pytest.param("What port does the Quill server listen on by default?", [("docs_search", {"query": "port"}), LISTING],
                 Call("docs_search", {"query": "default"}),
                 id="then the question's own words are searched, the longer first"),
    pytest.param("What port does the Quill server listen on by default?",
                 [("docs_search", {"query": "port"}), LISTING, ("docs_search", {"query": "server"}),
                  ("docs_search", {"query": "listen"}), ("docs_search", {"query": "Quill"})],
                 Call("docs_read_many", {"paths": ["configuration/config-file.md"]}),
                 id="then the documents found that fit the question best, three read together"),
    pytest.param("How long can a Quill user name be?",
                 [("docs_search", {"query": "maximum user name length"}), LISTING, ("docs_search", {"query": "Quill"}),
                  ("docs_search", {"query": "user"}), ("docs_search", {"query": "name"})],
                 Call("docs_read_many", {"paths": ["reference/cli.md"]}),
                 id="a search that found nothing adds no document; the others' documents are read"),
    pytest.param("Is the zyxxy flag documented?",
                 [("docs_search", {"query": "zyxxy flag"}), LISTING, ("docs_search", {"query": "documented"}),
                  ("docs_search", {"query": "zyxxy"})],
                 Call("docs_search", {"query": "flag"}),
                 id="while nothing is found, the question's words go on being searched"),
]


@pytest.mark.parametrize("question, calls, expected", NEXT_CALL_CASES)
def test_the_aid_makes_the_calls_its_rules_decide(question, calls, expected):
    last = recorded_requests(QUILL, question, calls)[-1]
    reply, shown = reply_to(last)
    assert shown == [], "no model call"
    assert reply.call is not None and reply.call.name == expected.name
    if expected.name == "docs_read_many":
        assert expected.arguments["paths"][0] in reply.call.arguments["paths"], reply.call
        assert len(reply.call.arguments["paths"]) <= 3
        assert 0 < reply.call.arguments["max_bytes_per_document"] * len(reply.call.arguments["paths"]) <= RESULTS_BUDGET_BYTES
    else:
        assert same_call(reply.call, expected), reply.call


def test_a_question_whose_words_are_found_nowhere_is_not_found_after_the_searches():
    question = "Zyxxy qwvvq?"
    calls = [("docs_search", {"query": "zyxxy qwvvq"}), LISTING,
             *[("docs_search", {"query": q}) for q in ["zyxxy", "qwvvq"]]]
    reply, shown = reply_to(recorded_requests(QUILL, question, calls)[-1])
    assert shown == [] and final(reply) == {"answer": NOT_FOUND, "related_documents": []}


@pytest.mark.parametrize("question, searched", [
    pytest.param("How do I post every note to my Slack channel?", ["channel", "Slack", "post", "note"],
                 id="a name the docs never mention"),
    pytest.param("How do I turn on email notifications for shared notes?",
                 ["notifications", "email", "shared", "turn"], id="two words the docs never mention"),
])
def test_a_question_in_words_the_docs_never_use_is_still_read_and_put_to_the_model(question, searched):
    # A user's words are often not the docs' words: the documents found are read and the model is
    # asked; an answer the passages do not hold becomes the not-found sentence.
    calls = [("docs_search", {"query": searched[0]}), LISTING, *[("docs_search", {"query": q}) for q in searched[1:]]]
    reply, shown = reply_to(recorded_requests(QUILL, question, calls)[-1])
    while reply.call is not None:  # the read, and a link or an option followed
        assert shown == [] and len(calls) < 10, calls
        calls.append((reply.call.name, reply.call.arguments))
        reply, shown = reply_to(recorded_requests(QUILL, question, calls)[-1])
    assert any(name == "docs_read_many" for name, _ in calls)
    assert shown, "the model is asked"
    assert final(reply) == {"answer": NOT_FOUND, "related_documents": []}


def test_reads_share_a_budget_so_the_run_never_compacts_away_the_documents(tmp_path):
    big = "# Big\n\n" + "\n\n".join(f"Paragraph {n} about the widget limit." for n in range(12000))
    docs = write_tree(tmp_path / "docs", {"big.md": big, "small.md": "# Small\n\nSee [big](big.md).\n"})
    question = "What is the widget limit?"
    calls = [("docs_read_many", {"paths": ["big.md"], "max_bytes_per_document": RESULTS_BUDGET_BYTES - 5000}),
             ("docs_read_many", {"paths": ["small.md"]})]
    reply, shown = reply_to(recorded_requests(docs, question, calls)[-1])
    assert reply.call is None and shown, "no budget left for a further read: the model answers"


def answer_view(shown) -> str:
    """The last user message the model was shown (the question and its passages)."""
    return shown[-1][-1]["content"]


def test_after_reading_the_model_is_shown_the_answering_passage_not_the_documents():
    question = "What port does the Quill server listen on by default?"
    requests = recorded_requests(QUILL, question, [
        ("docs_search", {"query": "port"}),
        ("docs_read_many", {"paths": ["configuration/config-file.md"]})])
    reply, shown = reply_to(requests[-1], "The server listens on port 7420 by default.")
    view = answer_view(shown)
    assert view.startswith("[1] ") and view.endswith(f"\n\nQuestion: {question}"), "the question last"
    assert "The Quill server listens on port **7420**" in view
    assert len(view) < 0.3 * len((QUILL / "configuration/config-file.md").read_text())
    assert final(reply) == {"answer": "The server listens on port 7420 by default.",
                            "related_documents": ["configuration/config-file.md"]}


def test_a_text_read_twice_or_repeated_under_another_heading_is_shown_once(tmp_path):
    sentence = "The precision sets how many digits are shown and defaults to 6."
    docs = write_tree(tmp_path / "docs", {"format.md": f"# Formatting\n\n## Strings\n\n{sentence}\n\n"
                                                      f"## Bytes\n\n{sentence}\n\n## Floats\n\nA float shows "
                                                      "its digits after the decimal point.\n"})
    question = "How many digits does the precision show by default?"
    calls = [("docs_read", {"path": "format.md"}), ("docs_read_range", {"path": "format.md", "start_line": 3})]
    reply, shown = reply_to(recorded_requests(docs, question, calls)[-1], "6 digits.")
    view = answer_view(shown)
    assert view.count(sentence) == 1
    assert "A float shows its digits" in view, "the place of the repeats goes to another passage"


LINKING_TREE = {
    "guides/storage.md": "# Storage\n\nWhen the disk is nearly full the server stops writing notes; the threshold "
                         "is set in [the limits](../reference/limits.md#disk).\n\nOther storage words.\n",
    "reference/limits.md": "# Limits\n\n## Disk\n\nThe server turns read-only below 256 MiB of free disk.\n",
    "guides/sync.md": "# Sync\n\nThe server forgets deleted notes after `sync.tombstone_ttl` has passed.\n",
    "reference/options.md": "# Options\n\n| Option | Default | Meaning |\n|---|---|---|\n"
                            "| `sync.tombstone_ttl` | `90d` | How long deleted notes are remembered. |\n",
}


@pytest.mark.parametrize("question, first_read, expected, then_read, then_shows", [
    pytest.param("When does the server stop writing because the disk is full?", ["guides/storage.md"],
                 Call("docs_read_many", {"paths": ["reference/limits.md"]}), ["reference/limits.md"], "256 MiB",
                 id="the best passage links to a page not read: read it, then its passage is shown"),
    pytest.param("How long does the server remember deleted notes?", ["guides/sync.md"],
                 Call("docs_search", {"query": "sync.tombstone_ttl"}), None, None,
                 id="the best passage names an option no passage read describes: search it"),
])
def test_links_and_options_are_followed_once(tmp_path, question, first_read, expected, then_read, then_shows):
    docs = write_tree(tmp_path / "docs", LINKING_TREE)
    calls = [("docs_search", {"query": "server"}), ("docs_read_many", {"paths": first_read})]
    reply, shown = reply_to(recorded_requests(docs, question, calls)[-1])
    assert shown == [] and same_call(reply.call, expected)
    if then_read:
        reply, shown = reply_to(recorded_requests(docs, question, calls + [("docs_read_many", {"paths": then_read})])[-1],
                                "Below 256 MiB.")
        assert then_shows in answer_view(shown)
        assert final(reply)["related_documents"] == then_read


def test_an_option_described_in_a_document_read_is_not_searched_and_a_second_read_follows_nothing(tmp_path):
    docs = write_tree(tmp_path / "docs", LINKING_TREE)
    question = "How long does the server remember deleted notes?"
    calls = [("docs_read_many", {"paths": ["guides/sync.md", "reference/options.md"]})]
    reply, shown = reply_to(recorded_requests(docs, question, calls)[-1], "For 90 days.")
    assert shown and "| `sync.tombstone_ttl` | `90d`" in answer_view(shown)
    calls = [("docs_read_many", {"paths": ["reference/options.md"]}), ("docs_read_many", {"paths": ["guides/sync.md"]})]
    reply, shown = reply_to(recorded_requests(docs, question, calls)[-1], "For 90 days.")
    assert shown, "the second read is answered, not followed"


def test_escaped_quotes_and_non_ascii_in_documents_reach_the_model_intact(tmp_path):
    tricky = ('# Größe\n\nA note\'s title may hold "quotes" and the text ","is_index":true}, or \\"escaped\\" ones.\n\n'
              "Die maximale Größe einer Notiz beträgt 4 MiB.\n")
    docs = write_tree(tmp_path / "docs", {"notes.md": tricky, "other.md": "# Other\n\nNothing here.\n"})
    question = "Wie groß darf eine Notiz sein (maximale Größe)?"
    requests = recorded_requests(docs, question, [("docs_read_many", {"paths": ["notes.md", "other.md"]})])
    reply, shown = reply_to(requests[-1], "Die maximale Größe beträgt 4 MiB.")
    view = answer_view(shown)
    assert "Die maximale Größe einer Notiz beträgt 4 MiB." in view
    assert 'the text ","is_index":true}, or \\"escaped\\" ones.' in view
    assert final(reply) == {"answer": "Die maximale Größe beträgt 4 MiB.", "related_documents": ["notes.md"]}


def test_a_malformed_tool_result_is_an_error_step_and_the_run_goes_on():
    requests = recorded_requests(QUILL, "What port does the Quill server listen on by default?",
                                 [("docs_search", {"query": "port"}), LISTING, ("docs_search", {"query": "default"})])
    request = json.loads(json.dumps(requests[-1]))
    last_result = [m for m in request["messages"] if m["role"] == "tool"][-1]
    last_result["content"] = '{"matches": [{"path": "cut short'
    conversation = read_conversation(request)
    assert conversation.steps[-1].name == "docs_search"
    assert "error" in conversation.steps[-1].result
    reply, shown = reply_to(request)
    assert shown == [] and reply.call.name == "docs_search" and reply.call.arguments["query"] not in ("port", "default")


@pytest.mark.parametrize("request_body", [
    pytest.param({"messages": []}, id="no messages"),
    pytest.param({"messages": "hi"}, id="messages not a list"),
    pytest.param({"messages": [{"role": "system", "content": "x"}]}, id="no user question"),
    pytest.param({"messages": ["text"]}, id="a message that is not an object"),
])
def test_requests_without_a_conversation_are_refused(request_body):
    with pytest.raises(RequestError):
        read_conversation(request_body)


def test_nothing_read_holds_the_question_words_the_run_is_told_not_found_without_a_model_call(tmp_path):
    docs = write_tree(tmp_path / "docs", {"a.md": "# Alpha\n\nAlpha text.\n"})
    requests = recorded_requests(docs, "How do I turn on email notifications?", [("docs_read", {"path": "a.md"})])
    reply, shown = reply_to(requests[-1])
    assert shown == []
    assert final(reply) == {"answer": NOT_FOUND, "related_documents": []}


def test_the_run_s_last_call_is_answered_from_what_was_read(monkeypatch):
    # The run's cap on model calls makes its last request one that offers no tool.
    monkeypatch.setenv("ZORV_DOCS_MAX_MODEL_CALLS", "2")
    replies = [tool_reply([("docs_read", {"path": "configuration/config-file.md"})]), text_reply("x")]
    with ScriptedEndpoint(replies) as endpoint, pytest.warns(RuntimeWarning, match="model-call cap"):
        zorv_docs.answer("What port does the Quill server listen on by default?", str(QUILL), api_key="k",
                         base_url=endpoint.base_url, model="m")
    last = endpoint.requests[-1]
    assert not last.get("tools")
    assert read_conversation(last).last_call
    reply, shown = reply_to(last, "Port 7420.")
    assert final(reply)["answer"] == "Port 7420."


# The demo tree's cases, as a run meets them: question, the calls made, the aid's next call (None:
# the model is asked to answer) and what the answer view then shows and does not show.
QUILL_CASES = [
    pytest.param("Below how much free disk space does the server switch to read-only mode?",
                 [("docs_read_many", {"paths": ["operations/troubleshooting.md"]})],
                 Call("docs_read_many", {"paths": ["configuration/storage.md"]}), None, None,
                 id="the best passage links to a page not read: read it"),
    pytest.param("Below how much free disk space does the server switch to read-only mode?",
                 [("docs_read_many", {"paths": ["operations/troubleshooting.md"]}),
                  ("docs_read_many", {"paths": ["configuration/storage.md"]})],
                 None, "When free space in the data directory drops below **256 MiB**", None,
                 id="then the linked page's passage is shown, and nothing more is followed"),
    pytest.param("How many scheduled backups does the server keep by default?",
                 [("docs_read_many", {"paths": ["configuration/config-file.md"]})],
                 None, "| Option | Type | Default | Meaning |\n| `backup.keep` | integer | `7` |",
                 "| `sync.history_depth`",
                 id="a table row with its own table's header row, not the other tables' rows"),
    pytest.param("How long does the server remember deleted notes?",
                 [("docs_read_many", {"paths": ["guides/sync.md"]})],
                 Call("docs_search", {"query": "sync.tombstone_ttl"}), None, None,
                 id="the best passage names an option whose row no document read shows: search it"),
    pytest.param("How long does the server remember deleted notes?",
                 [("docs_read_many", {"paths": ["guides/sync.md"]}), ("docs_search", {"query": "sync.tombstone_ttl"})],
                 Call("docs_read_many", {"paths": ["configuration/config-file.md"]}), None, None,
                 id="the search for the option reads the document holding its row"),
    pytest.param("How long does the server remember deleted notes?",
                 [("docs_read_many", {"paths": ["guides/sync.md"]}), ("docs_search", {"query": "sync.tombstone_ttl"}),
                  ("docs_read_many", {"paths": ["configuration/config-file.md"]})],
                 None, '| `sync.tombstone_ttl` | duration | `"30d"` |', None,
                 id="then the option's row is shown"),
]


@pytest.mark.parametrize("question, calls, next_call, shows, hides", QUILL_CASES)
def test_the_demo_tree_read_as_the_aid_shows_it(question, calls, next_call, shows, hides):
    reply, shown = reply_to(recorded_requests(QUILL, question, calls)[-1], "An answer.")
    if next_call is not None:
        assert shown == [] and reply.call is not None
        assert reply.call.name == next_call.name
        assert reply.call.arguments.get("query") == next_call.arguments.get("query")
        if "paths" in next_call.arguments:
            assert reply.call.arguments["paths"][0] == next_call.arguments["paths"][0]
        return
    view = answer_view(shown)
    assert shows in view, view
    assert hides is None or hides not in view
