"""The model's replies: bare-JSON calls found in them, and answers checked against the passages
shown before they go back to the run."""

import pytest

from zorv_docs.local.answers import checked_answer, cited_documents, states_asked_default
from zorv_docs.local.calls import Call, find_call
from zorv_docs.local.passages import Passage
from zorv_docs.local.view import NOT_FOUND

SEARCH = frozenset({"docs_search"})


@pytest.mark.parametrize("reply, known, expected", [
    pytest.param('{"name": "docs_search", "arguments": {"query": "port"}}', SEARCH,
                 Call("docs_search", {"query": "port"}), id="a bare call"),
    pytest.param('I will search.\n```json\n{"name": "docs_search", "arguments": {"query": "max \\"conn\\""}}\n```',
                 SEARCH, Call("docs_search", {"query": 'max "conn"'}), id="text with a call in a fence, escaped quotes"),
    pytest.param('{"name": "docs_search", "arguments": "{\\"query\\": \\"größe\\"}"}', SEARCH,
                 Call("docs_search", {"query": "größe"}), id="arguments written as a JSON string, non-ASCII"),
    pytest.param('Use {braces} first, then {"name": "docs_search", "arguments": {"query": "x"}}', SEARCH,
                 Call("docs_search", {"query": "x"}), id="a brace that opens no call is skipped"),
    pytest.param('{"name": "docs_search", "arguments": {"query": "port"}', SEARCH, None, id="invalid JSON: cut short"),
    pytest.param("{'name': 'docs_search', 'arguments': {'query': 'port'}}", SEARCH, None, id="invalid JSON: single quotes"),
    pytest.param('{"name": "rm_rf", "arguments": {}}', SEARCH, None, id="a tool the step does not offer"),
    pytest.param('{"name": "docs_search", "arguments": ["port"]}', None, None, id="arguments not an object"),
    pytest.param("The server listens on port 7420.", None, None, id="plain text"),
])
def test_find_call(reply, known, expected):
    assert find_call(reply, known) == expected


def passage(path, text):
    return Passage(path, 1, 1, "", text, "paragraph")


SHOWN = [passage("config.md", "| `server.port` | `7420` | Port the server listens on. |"),
         passage("faq.md", "Change the port with `server.port` in the config file."),
         passage("sync.md", "A device that has not synced for 30 days needs `quill sync --full`.")]


@pytest.mark.parametrize("reply, expected", [
    pytest.param("The server listens on port 7420 by default.", "The server listens on port 7420 by default.",
                 id="a number the passages state"),
    pytest.param("The server listens on port 8080 by default.", NOT_FOUND, id="a number from nowhere"),
    pytest.param("It listens on 7,420.", "It listens on 7,420.", id="a number written with a thousands separator"),
    pytest.param("I could not find an answer: it is not possible to find an answer in the docs.", NOT_FOUND,
                 id="not found in other words becomes the exact sentence"),
    pytest.param('{"name": "docs_search", "arguments": {"query": "port"}}', NOT_FOUND, id="a call instead of an answer"),
    pytest.param('{"answer": "Port 7420.", "related_documents": ["config.md"]}', "Port 7420.",
                 id="the answer of a JSON object"),
    pytest.param("", NOT_FOUND, id="nothing"),
    pytest.param("The server listens on port 7420 [1] (see passage 3).", "The server listens on port 7420.",
                 id="the view's passage numbers are no stated numbers"),
])
def test_checked_answer(reply, expected):
    assert checked_answer(reply, SHOWN, "What port does the server listen on?") == expected


@pytest.mark.parametrize("question, reply, expected", [
    pytest.param("How do I connect Quill to my Slack workspace?", "Connect Quill to Slack with a hook.", NOT_FOUND,
                 id="a name the question asks after that no passage mentions"),
    pytest.param("How do I change the port of the Quill server?", "Set `server.port` in the Quill config file.",
                 "Set `server.port` in the Quill config file.", id="a name a passage mentions (any case)"),
    pytest.param("Can Quill run on Windows?", "It is a server; see the config file.", "It is a server; see the config file.",
                 id="a name the answer does not repeat"),
    pytest.param("Which variable passes options to the server?", "`SERVER_OPTIONS` passes them.",
                 "`SERVER_OPTIONS` passes them.", id="a name made of the question's words is something new"),
    pytest.param("Which variable passes options to the server?", "`SERVER_FLAGS` passes them.", NOT_FOUND,
                 id="a name no passage holds"),
])
def test_answers_about_names_no_passage_mentions(question, reply, expected):
    shown = SHOWN + [passage("about.md", "quill is a note server."),
                     passage("env.md", "`SERVER_OPTIONS` is read when the server starts.")]
    assert checked_answer(reply, shown, question) == expected


@pytest.mark.parametrize("question, reply, expected", [
    pytest.param("Can I upgrade from Quill 1.9 straight to 2.4.1?", "Yes, you can upgrade from Quill 1.9 straight to 2.4.1.",
                 NOT_FOUND, id="an answer that only repeats the question"),
    pytest.param("How do I restore a backup?", "To restore a backup, follow the steps outlined in the documentation.",
                 NOT_FOUND, id="an answer that sends the reader to the docs"),
    pytest.param("How do I restore a backup?", "Restore it with the wizard in the admin console, then reboot twice.",
                 NOT_FOUND, id="an answer whose words the passages do not hold"),
    pytest.param("What port does the server listen on?", "The server listens on its usual port.", NOT_FOUND,
                 id="a question asking for an amount answered without one"),
    pytest.param("How long can a device go without syncing?",
                 "30 days; then run `quill sync --full`, and the port stays `server.port`.",
                 "30 days; then run `quill sync --full`, and the port stays `server.port`.",
                 id="an answer joining several passages"),
])
def test_answers_the_passages_do_not_support(question, reply, expected):
    assert checked_answer(reply, SHOWN, question) == expected


DURATIONS_SHOWN = [passage("fast-import.txt", "Prints the line to its standard output (file descriptor 1)."),
                   passage("credential-cache.txt", "--timeout <seconds>::\n\tNumber of seconds to cache credentials "
                                                   "(default: 900)."),
                   passage("http.md", "Timeout in milliseconds. **Default:** `5000` (5 seconds)."),
                   passage("config.md", "| `share.max_ttl` | `90d` | Longest lifetime of a share link. |"),
                   passage("stream.md", "* `highWaterMark` {number} **Default:** `16384` (16 KiB)")]


@pytest.mark.parametrize("reply, expected", [
    pytest.param("Git waits 1 second before showing progress.", NOT_FOUND,
                 id="a number held only by a passage that says nothing of time"),
    pytest.param("It remembers the password for 900 seconds.", "It remembers the password for 900 seconds.",
                 id="a passage about seconds"),
    pytest.param("The timeout is 5000 ms (5 s).", "The timeout is 5000 ms (5 s).", id="units written short"),
    pytest.param("A share link lives 90 days at most.", "A share link lives 90 days at most.",
                 id="a unit letter after the passage's number"),
    pytest.param("The highWaterMark default is 16384 bytes.", "The highWaterMark default is 16384 bytes.",
                 id="sizes are not checked: their unit goes without saying"),
])
def test_a_duration_comes_from_a_passage_about_time(reply, expected):
    assert checked_answer(reply, DURATIONS_SHOWN, "How long does it wait?") == expected


def test_a_number_of_the_question_may_be_repeated():
    assert checked_answer("No: upgrade to 2.0.3 first.", [passage("up.md", "Upgrade to 2.0.3 first.")],
                          "Can I upgrade from 1.9 to 2.4.1?") == "No: upgrade to 2.0.3 first."


@pytest.mark.parametrize("answer, expected", [
    pytest.param("The server listens on port 7420.", ["config.md"], id="the document holding the value"),
    pytest.param("The server listens on port 7420 (`server.port`).", ["config.md"],
                 id="a second document adding only words already held is not cited"),
    pytest.param("Port 7420; after 30 days run quill sync --full.", ["config.md", "sync.md"],
                 id="a second document adding a fact is cited, at most two"),
    pytest.param("Yes.", ["config.md"], id="no evidence: the best passage's document"),
    pytest.param(NOT_FOUND, [], id="not found cites nothing"),
])
def test_cited_documents(answer, expected):
    assert sorted(cited_documents(answer, SHOWN)) == expected


def test_the_page_of_a_command_the_answer_names_is_cited_first():
    shown = [passage("git-push.txt", "-d::\n--delete::\n\tAll listed refs are deleted from the remote repository."),
             passage("git-branch.txt", "Delete a branch. The remote branch of a remote repository stays."),
             passage("sync.md", "Sync a branch with the remote repository.")]
    answer = "Remove a branch from the remote repository with the `git push` command and `-d`."
    assert cited_documents(answer, shown)[0] == "git-push.txt"


@pytest.mark.parametrize("question, text, expected", [
    ("How old must loose objects be?", "Prune loose objects older than date (default is 2 weeks ago).", True),
    ("How many clients at once?", "Maximum number of concurrent clients, defaults to 32.", True),
    ("How long are entries kept?", "Entries older than 90 days are pruned by default.", True),
    ("How long are entries kept?", "Entries are pruned by default; see gc.reflogExpire.", False),
    ("How do I prune entries?", "Entries older than 90 days are pruned by default.", False),
    ("How many times does it retry?", ".. function:: connect(host, retries=3, wait=None)\n\n   Connects.", True),
    ("How many times does it retry?", "## `connect(host, retries=3)`\n\nConnects.", True),
    ("How many times does it retry?", "Example::\n\n    >>> connect('db', retries=2)", False),
    ("How many times does it retry?", "    @retrying(times=2)\n    def fetch(): ...", False),
])
def test_a_default_the_best_passage_states_for_an_amount(question, text, expected):
    assert states_asked_default(question, passage("page.txt", text)) is expected


PRETTY_PRINTING = passage("json.rst.txt", "Pretty printing::\n\n    >>> print(json.dumps({'4': 5}, sort_keys=True, indent=4))")


@pytest.mark.parametrize("reply, expected", [
    pytest.param("Use the `indent` parameter with a value of 4.", "Use the `indent` parameter with a value of 4.",
                 id="a code name the answer writes is new, though the question uses its word in prose"),
    pytest.param("Use the `pretty_indent` parameter with a value of 4.", NOT_FOUND,
                 id="a code name no passage holds"),
    pytest.param("Yes, `json.dumps` prints nested objects.", NOT_FOUND,
                 id="a name of the question quoted as code is nothing new"),
])
def test_code_names_in_an_answer(reply, expected):
    question = "How do I make json.dumps print nested objects on indented lines?"
    assert checked_answer(reply, [PRETTY_PRINTING], question) == expected
