"""Each check of the model's answer on its own, and how many documents an answer cites.

Every rejected answer below adds mostly words its passages hold, so the word-overlap check lets it
through and only the rule it names turns it into the not-found sentence; the same answer is given
once the passages hold the fact. The citation cases sit on the edges of the rule's limits: how many
documents are cited, how much a number weighs, and how much a second document must add."""

import pytest

from zorv_docs.local.answers import checked_answer, cited_documents, unsupported
from zorv_docs.local.passages import Passage
from zorv_docs.local.view import NOT_FOUND


def passage(path, text):
    return Passage(path, 1, 1, "", text, "paragraph")


CONFIG = passage("config.md", "Set `--port` in the config file; the default applies when the file sets none.")
PORT = passage("ports.md", "The default port is 8080.")
RETRIES = passage("retries.md", "Between retries the client logs each failure to file descriptor 3.")
RETRY_WAIT = passage("wait.md", "The client waits 3 seconds between retries.")
WEBHOOK = passage("notify.md", "Quill sends notes to a webhook URL set in the config file.")
SLACK = passage("slack.md", "Slack accepts Quill's notes through an incoming webhook.")
BACKUPS = passage("backup.md", "The `keep_backups` option in the config file sets how many backups Quill keeps.")
KEPT = passage("kept.md", "Quill keeps 7 backups by default.")
RESTORE = passage("restore.md", "The documentation describes the steps to follow to restore a backup.")

# rule, question, the answer, the passages shown
REJECTED = [
    pytest.param("invented number", "What port does the server listen on?",
                 "Set `--port` in the config file; the default is 8080.", [CONFIG], id="a number no passage holds"),
    pytest.param("duration", "How long does the client wait between retries?",
                 "The client waits 3 seconds between retries and logs each failure.", [RETRIES],
                 id="a duration whose number only a passage about something else holds"),
    pytest.param("unknown name", "Can Quill send notes to Slack?",
                 "Yes, Quill sends notes to Slack through a webhook set in the config file.", [WEBHOOK],
                 id="a name the question asks about that no passage holds"),
    pytest.param("see the docs", "How do I restore a backup?",
                 "Follow the steps described in the documentation.", [RESTORE],
                 id="an answer that sends the reader to the documentation"),
    pytest.param("missing amount", "How many backups does Quill keep?",
                 "Quill keeps the backups set by `keep_backups` in the config file.", [BACKUPS],
                 id="an amount asked for and none given"),
]


@pytest.mark.parametrize("rule, question, answer, shown", REJECTED)
def test_each_rule_alone_rejects_its_answer(rule, question, answer, shown):
    assert checked_answer(answer, shown, question) == NOT_FOUND


# An answer that only points at the documentation may rightly fail the overlap check as well; the
# answers that state a fact must pass it.
FACT_CASES = [case for case in REJECTED if case.values[0] != "see the docs"]


@pytest.mark.parametrize("rule, question, answer, shown", FACT_CASES)
def test_the_word_overlap_check_lets_each_rejected_answer_through(rule, question, answer, shown):
    # Were the overlap check to reject these too, deleting the named rule would go unnoticed.
    assert not unsupported(answer, shown, question)


@pytest.mark.parametrize("question, answer, shown", [
    pytest.param("What port does the server listen on?", "Set `--port` in the config file; the default is 8080.",
                 [CONFIG, PORT], id="the number a passage holds"),
    pytest.param("How long does the client wait between retries?",
                 "The client waits 3 seconds between retries and logs each failure.", [RETRIES, RETRY_WAIT],
                 id="the duration a passage about time holds"),
    pytest.param("Can Quill send notes to Slack?",
                 "Yes, Quill sends notes to Slack through a webhook set in the config file.", [WEBHOOK, SLACK],
                 id="the name a passage holds"),
    pytest.param("How many backups does Quill keep?",
                 "Quill keeps 7 backups by default, set by `keep_backups` in the config file.", [BACKUPS, KEPT],
                 id="the amount asked for, from a passage"),
])
def test_the_answer_is_given_when_the_passages_hold_the_fact(question, answer, shown):
    assert checked_answer(answer, shown, question) == answer


ALPHA = passage("alpha.md", "Compression uses zstd at level 19 for archives.")
BETA = passage("beta.md", "Encryption uses aes with keys rotated weekly.")
GAMMA = passage("gamma.md", "Uploads retry thrice over mirrors.")


@pytest.mark.parametrize("answer, shown, expected", [
    pytest.param("Archives use zstd compression at level 19; encryption uses aes keys rotated weekly; "
                 "uploads retry thrice over mirrors.", [ALPHA, BETA, GAMMA], ["alpha.md", "beta.md"],
                 id="three documents each adding a fact: two are cited"),
    pytest.param("Compression uses zstd at level 19 for archives; encryption uses aes.",
                 [ALPHA, passage("beta.md", "Encryption uses aes.")], ["alpha.md"],
                 id="a second document adding two words is not cited"),
    pytest.param("Compression uses zstd at level 19 for archives; encryption uses aes keys.",
                 [ALPHA, passage("beta.md", "Encryption uses aes keys.")], ["alpha.md", "beta.md"],
                 id="a second document adding three words is cited"),
    pytest.param("Archives use fast zstd compression in blocks of 4096.",
                 [passage("chunks.md", "Chunk size: 4096."), passage("zstd.md", "Archives use fast zstd compression.")],
                 ["zstd.md", "chunks.md"],
                 id="a number weighs three words: less than four words, enough to be cited second"),
])
def test_cited_documents_limits(answer, shown, expected):
    assert cited_documents(answer, shown) == expected


RESTORE_STEPS = passage("restore.md", "To restore a backup, stop the server, copy the backup file into the data "
                                      "directory and follow the steps of `quill restore`.")


@pytest.mark.parametrize("answer, points", [
    pytest.param("To restore a backup, follow the steps in the documentation.", True, id="steps in the documentation"),
    pytest.param("See the relevant section of the guide for more details.", True, id="a section of the guide"),
    pytest.param("The instructions are described in the reference pages.", True, id="instructions in the reference"),
    pytest.param("Stop the server, then copy the backup file into the data directory.", False, id="what to do"),
    pytest.param("Follow the steps of `quill restore`.", False, id="a command named is something said"),
])
def test_an_answer_is_judged_by_what_it_adds_to_the_question(answer, points):
    # Whatever its wording, an answer that adds only words about the docs themselves points at them.
    question = "How do I restore a backup?"
    assert (checked_answer(answer, [RESTORE_STEPS], question) == NOT_FOUND) == points
