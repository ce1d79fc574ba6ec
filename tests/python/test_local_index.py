"""The reading aid's index of a whole tree: built through the run's confined tools, refreshed file by
file, shared by builders, and what a run over an indexed tree reads first."""

import json
import multiprocessing
import os
from pathlib import Path

import pytest

from zorv_docs import _core
from zorv_docs.local.adapter import Adapter
from zorv_docs.local.calls import Call
from zorv_docs.local.indexed_reading import ROOT_LISTING, windows
from zorv_docs.local.library import Library
from zorv_docs.local.passages import split_passages
from zorv_docs.local.tree_files import TEXT_EXTENSIONS, is_text_document
from zorv_docs.local.tree_index import DocumentHit, TreeIndex, path_words
from zorv_docs.local.upstream import Completion
from zorv_docs.local.view import NOT_FOUND


@pytest.fixture(autouse=True)
def own_cache(tmp_path, monkeypatch):
    monkeypatch.setenv("ZORV_DOCS_CACHE", str(tmp_path / "cache"))


def write_tree(root: Path, files: dict[str, str]) -> Path:
    for relative, text in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
    return root


TREE = {
    "guide/backup.md": "# Backups\n\nThe server keeps seven scheduled backups.\n",
    "guide/sync.md": "# Sync\n\nDevices sync every five minutes.\n",
    "reference/ports.md": "# Ports\n\nThe server listens on port 7420.\n",
}


def found(index: TreeIndex, query: str) -> list[str]:
    return [hit.path for hit in index.documents_for(query, 10)]


def test_a_refresh_reads_only_what_changed_and_drops_what_is_gone(tmp_path):
    root = write_tree(tmp_path / "docs", TREE)
    index = TreeIndex(str(root))
    first = index.refresh()
    assert (first.files, first.read, first.removed) == (3, 3, 0)
    assert index.refresh().read == 0, "an unchanged tree reads nothing"

    (root / "guide/sync.md").write_text("# Sync\n\nDevices synchronise hourly over websockets.\n")
    (root / "reference/ports.md").unlink()
    write_tree(root, {"guide/restore.md": "# Restore\n\nRun quill restore with the backup's name.\n"})
    again = index.refresh()
    assert (again.files, again.read, again.removed) == (3, 2, 1)
    assert found(index, "websockets") == ["guide/sync.md"]
    assert found(index, "minutes") == [], "the changed file's old passages are gone"
    assert found(index, "port 7420") == [], "the deleted file's passages are gone"
    assert found(index, "restore") == ["guide/restore.md"]
    assert index.paths() == {"guide/backup.md", "guide/sync.md", "guide/restore.md"}


def test_a_file_of_the_same_size_with_a_new_modification_time_is_read_again(tmp_path):
    root = write_tree(tmp_path / "docs", {"a.md": "# A\n\nalpha beta\n"})
    index = TreeIndex(str(root))
    index.refresh()
    (root / "a.md").write_text("# A\n\ngamma beta\n")  # same length
    os.utime(root / "a.md", ns=(1, 1))
    assert index.refresh().read == 1
    assert found(index, "gamma") == ["a.md"]


def test_the_index_reaches_nothing_the_tools_refuse(tmp_path):
    outside = write_tree(tmp_path / "outside", {"secret.md": "# Secret\n\nzebracorn password\n"})
    root = write_tree(tmp_path / "docs", {"inside.md": "# Inside\n\nordinary words\n"})
    (root / "linked.md").symlink_to(outside / "secret.md")
    (root / "linked-dir").symlink_to(outside, target_is_directory=True)
    (root / "loop").symlink_to(root, target_is_directory=True)  # a link to an ancestor
    os.mkfifo(root / "pipe.md")  # reading it would wait for a writer forever
    index = TreeIndex(str(root))
    refreshed = index.refresh()
    assert index.paths() == {"inside.md"}
    assert found(index, "zebracorn password") == []
    assert refreshed.files == 1


def test_a_document_longer_than_a_read_is_indexed_from_its_start_and_said_so(tmp_path):
    root = write_tree(tmp_path / "docs", {"huge.md": "# Huge\n\nfirstword here\n\n" + "filler line\n" * 100_000
                                          + "\nlastword here\n"})
    warnings: list[str] = []
    index = TreeIndex(str(root))
    refreshed = index.refresh(warn=warnings.append)
    assert refreshed.cut == ["huge.md"] and any("huge.md" in warning for warning in warnings)
    assert found(index, "firstword") == ["huge.md"] and found(index, "lastword") == []


def test_the_index_holds_the_documents_the_tools_search(tmp_path):
    names = [f"doc.{extension}" for extension in sorted(TEXT_EXTENSIONS)] + ["doc.html", "doc.py", "README"]
    root = write_tree(tmp_path / "docs", {name: "# Heading\n\ntext\n" for name in names})
    outline = json.loads(_core._DocsTools(str(root)).call("docs_outline", "{}")[0])
    searched = {document["path"] for document in outline["documents"]}
    assert {name for name in names if is_text_document(name)} == searched
    index = TreeIndex(str(root))
    index.refresh()
    assert index.paths() == searched


def _build(root: str, cache: str, results) -> None:
    os.environ["ZORV_DOCS_CACHE"] = cache
    results.put(TreeIndex(root).refresh().passages)


def test_two_builders_at_once_leave_one_whole_index(tmp_path):
    root = write_tree(tmp_path / "docs", {f"part{n}/page{m}.md": f"# Page {n} {m}\n\nword{n}x{m} text\n"
                                          for n in range(10) for m in range(30)})
    context = multiprocessing.get_context("spawn")
    results = context.Queue()
    builders = [context.Process(target=_build, args=(str(root), os.environ["ZORV_DOCS_CACHE"], results))
                for _ in range(2)]
    for builder in builders:
        builder.start()
    for builder in builders:
        builder.join(120)
        assert builder.exitcode == 0
    counts = [results.get(timeout=5), results.get(timeout=5)]
    index = TreeIndex(str(root))
    assert counts[0] == counts[1] and len(index.paths()) == 300
    assert found(index, "word7x13") == ["part7/page13.md"]
    assert index.refresh().read == 0


def test_an_index_of_another_format_or_a_damaged_file_is_built_again(tmp_path):
    root = write_tree(tmp_path / "docs", TREE)
    index = TreeIndex(str(root))
    index.file.parent.mkdir(parents=True)
    index.file.write_bytes(b"not a database at all" * 100)
    assert not index.exists()
    assert index.refresh().read == 3
    assert found(index, "7420") == ["reference/ports.md"]


@pytest.mark.parametrize("path, words", [
    ("library/http.server.rst.txt", "library http server"),
    ("how-to/tmp_path.rst", "how to tmp path"),
    ("git-daemon.txt", "git daemon"),
])
def test_a_path_s_words_leave_out_its_extensions(path, words):
    assert path_words(path) == words


def test_a_page_named_after_the_subject_outranks_one_that_mentions_it(tmp_path):
    root = write_tree(tmp_path / "docs", {
        "aaa-overview.md": "# Overview\n\nBackups, sync and retention are covered on their own pages.\n",
        "retention.md": "# Settings\n\nOld files are deleted after the period you set.\n",
    })
    index = TreeIndex(str(root))
    index.refresh()
    assert found(index, "How does retention work?")[0] == "retention.md"


@pytest.mark.parametrize("passages, expected", [
    pytest.param([(100, 104)], [(90, 110)], id="a passage with the ones around it"),
    pytest.param([(100, 104), (108, 112), (3, 4)], [(1, 10), (90, 118)], id="windows that meet are merged"),
    pytest.param([(50, 900)], [(40, 239)], id="a window is cut to a read's lines"),
])
def test_a_long_document_is_read_in_windows_around_its_best_passages(passages, expected):
    def around(path, first, last):  # passages of ten lines around each
        return max(1, first - 10), last + 6
    assert windows(DocumentHit("long.txt", 500_000, 1.0, passages), around) == expected


def test_a_window_starts_and_ends_where_passages_do(tmp_path):
    text = "# Title\n\nLead-in sentence.\n\n```\ncode line\n\nmore code\n```\n\nThe answer is here.\n\nAfter it.\n"
    root = write_tree(tmp_path / "docs", {"page.md": text})
    index = TreeIndex(str(root))
    index.refresh()
    answer_line = text.split("\n").index("The answer is here.") + 1
    first, last = index.around("page.md", answer_line, answer_line)
    lines = text.split("\n")
    fence = [number for number, line in enumerate(lines, 1) if line == "```"]
    assert not fence[0] < first <= fence[1], "the window never starts inside the code block"
    assert first < fence[0], "it starts with the passage before, which leads into the code"
    assert text.split("\n")[last - 1] == "After it."


def test_a_window_never_starts_inside_a_long_example(tmp_path):
    # A long code block is cut into several passages; a window that started at the last of them
    # would read its closing fence as an opening one, and the section after it as code.
    text = ("# API\n\n```js\n" + "".join(f"console.log({n});\n" for n in range(40)) + "```\n\n"
            "## Class property: `Slab.maxBytes`\n\n* {integer} **Default:** `512`\n\nThe size of the pool.\n")
    root = write_tree(tmp_path / "docs", {"api.md": text})
    index = TreeIndex(str(root))
    index.refresh()
    lines = text.split("\n")
    heading = lines.index("## Class property: `Slab.maxBytes`") + 1
    first, last = index.around("api.md", heading, heading + 2)
    cut = split_passages("api.md", "\n".join(lines[first - 1:last]))
    assert [(p.kind, p.text.split("\n")[0]) for p in cut if "maxBytes" in p.text] == [
        ("heading", "## Class property: `Slab.maxBytes`")]


class NoModel:
    model = "m"

    def complete(self, messages, max_tokens=256):
        raise AssertionError("the aid asked the model before reading")


def request(question: str, steps: list[tuple[str, dict, dict]]) -> dict:
    """A run's request after STEPS (tool, arguments, result)."""
    messages = [{"role": "system", "content": "s"}, {"role": "user", "content": f"Question: {question}"}]
    for number, (name, arguments, result) in enumerate(steps):
        messages.append({"role": "assistant", "tool_calls": [
            {"id": f"c{number}", "type": "function", "function": {"name": name, "arguments": json.dumps(arguments)}}]})
        messages.append({"role": "tool", "tool_call_id": f"c{number}", "content": json.dumps(result)})
    return {"model": "m", "messages": messages, "tools": [{"type": "function"}]}


def root_listing(root: Path) -> dict:
    return json.loads(_core._DocsTools(str(root)).call("docs_list", json.dumps(ROOT_LISTING.arguments))[0])


def test_a_run_over_an_indexed_tree_lists_its_root_then_reads_what_the_index_ranks_best(tmp_path):
    root = write_tree(tmp_path / "docs", TREE)
    said: list[str] = []
    library = Library(said.append)
    library.add(str(root))
    adapter = Adapter(NoModel(), library)
    question = "Which port does the server listen on?"
    first = adapter.respond(request(question, []))
    assert first.call == ROOT_LISTING
    second = adapter.respond(request(question, [("docs_list", ROOT_LISTING.arguments, root_listing(root))]))
    assert second.call.name == "docs_read_range_many"
    assert second.call.arguments["ranges"][0] == {"path": "reference/ports.md", "start_line": 1, "max_lines": 5000}
    assert said == []


def test_a_run_over_a_tree_with_no_index_is_searched_and_said_once(tmp_path):
    served = write_tree(tmp_path / "served", TREE)
    other = write_tree(tmp_path / "other", {"notes/a.md": "# A\n\nalpha\n"})
    said: list[str] = []
    library = Library(said.append)
    library.add(str(served))

    class SearchWords(NoModel):
        def complete(self, messages, max_tokens=256):
            return Completion("alpha", 10, 1)

    adapter = Adapter(SearchWords(), library)
    for _ in range(2):
        reply = adapter.respond(request("What is alpha?", [("docs_list", ROOT_LISTING.arguments, root_listing(other))]))
        assert reply.call.name == "docs_search"
    assert len(said) == 1 and "no index" in said[0]


def test_of_two_served_trees_the_run_s_own_is_read(tmp_path):
    quill = write_tree(tmp_path / "quill", TREE)
    other = write_tree(tmp_path / "other", {"ports/list.md": "# Ports\n\nThe server listens on port 9999.\n"})
    library = Library(lambda _: None)
    library.add(str(quill))
    library.add(str(other))
    for root, expected in ((quill, "reference/ports.md"), (other, "ports/list.md")):
        reply = Adapter(NoModel(), library).respond(
            request("Which port?", [("docs_list", ROOT_LISTING.arguments, root_listing(root))]))
        assert reply.call.arguments["ranges"][0]["path"] == expected


class ShownRecorder:
    """Stands in for the model: keeps the passages the aid first shows for the answer (it may ask
    again with fewer), answers "not found"."""
    model = "m"

    def __init__(self):
        self.shown = ""

    def complete(self, messages, max_tokens=256):
        self.shown = self.shown or messages[-1]["content"]
        return Completion(NOT_FOUND, 10, 1)


def run_aid(root: Path, question: str, embedder=None) -> tuple[str, list[Call]]:
    """A run of the aid over ROOT, indexed, the run's tools doing the reads it asks for: the passages
    it showed the model for the answer, and the calls it made."""
    library = Library(lambda _: None, embedder=embedder)
    library.add(str(root))
    recorder = ShownRecorder()
    adapter, tools, steps = Adapter(recorder, library), _core._DocsTools(str(root)), []
    for _ in range(8):
        reply = adapter.respond(request(question, steps))
        if reply.call is None:
            return recorder.shown, [Call(name, arguments) for name, arguments, _ in steps]
        result = json.loads(tools.call(reply.call.name, json.dumps(reply.call.arguments))[0])
        steps.append((reply.call.name, reply.call.arguments, result))
    raise AssertionError("the run did not end")


def paths_read(calls: list[Call]) -> list[str]:
    return [entry["path"] for call in calls if call.name == "docs_read_range_many" for entry in call.arguments["ranges"]]


# Long API pages (read in windows) whose passage that fits the question names an option described
# far below it: in an options list beside another API's option of the same name, or as a property
# under a heading of its own.
FILLER = "".join(f"## Widget {n}\n\nA widget of kind {n} has a colour and a shape.\n\n" for n in range(2500))
OPTION_LIST = {
    "api/flow.md": "# Flow\n\n## Buffering\n\nA readable stream stops reading from its source once its buffer "
                   "holds `queueLimit` bytes.\n\n" + FILLER
                   + "## Constructor\n\n* `options` {Object}\n  * `queueLimit` {number} **Default:** `4096`.\n",
    "api/web.md": "# Web\n\n## Queues\n\nA web readable stream buffers its chunks in a queue.\n\n"
                  "* `queueLimit` {number} The largest queue before backpressure.\n",
}
PROPERTY = {
    "api/memory.md": "# Memory\n\n## Allocation\n\nSmall allocations are taken from a shared pool of "
                     "[`Slab.maxBytes`][] bytes.\n\n" + FILLER
                     + "## Class property: `Slab.maxBytes`\n\n* {integer} **Default:** `512`\n\n"
                       "This value may be modified.\n",
}


@pytest.mark.parametrize("tree, question, page, value", [
    pytest.param(OPTION_LIST, "How much data does a readable stream buffer before it stops reading from its source?",
                 "api/flow.md", "**Default:** `4096`", id="an option in the page's list, not another API's"),
    pytest.param(PROPERTY, "How big is the shared pool for small allocations?", "api/memory.md",
                 "**Default:** `512`", id="a property under its own heading"),
])
def test_an_option_a_long_page_names_is_read_where_that_page_describes_it(tmp_path, tree, question, page, value):
    root = write_tree(tmp_path / "docs", tree)
    assert len((root / page).read_text()) > 100_000, "the page is read in windows"
    shown, calls = run_aid(root, question)
    assert paths_read(calls)[-1] == page, "the option's description is read where the page names it"
    assert value in shown


NOTES = "# Changes\n\nThe frobnicator cache now keeps its entries longer; frobnicator cache entries are smaller.\n"


@pytest.mark.parametrize("others, named_is_read", [
    pytest.param(3, True, id="among the index's first ten: read though three pages rank above it"),
    pytest.param(12, False, id="ranked beyond the first ten: a plain word names no subject"),
])
def test_the_page_a_question_names_is_read_when_the_index_ranks_it_among_its_first(tmp_path, others, named_is_read):
    tree = {f"changes/{n}.md": NOTES * 3 for n in range(others)}
    tree["library/frobnicator.md"] = "# The module\n\nIt remembers 128 results unless told otherwise.\n"
    root = write_tree(tmp_path / "docs", tree)
    shown, calls = run_aid(root, "How many entries does the frobnicator cache keep?")
    assert ("library/frobnicator.md" in paths_read(calls)) == named_is_read


def test_in_a_nested_tree_the_passages_of_the_page_a_question_names_come_first(tmp_path):
    # A run over an indexed tree lists only its root; the page named after the module is known
    # from the index, so its passage outranks a general page's that shares more of the words.
    root = write_tree(tmp_path / "docs", {
        "library/money.md": "# money\n\nIts context's precision defaults to 28 places.\n",
        "library/stdtypes.md": "# Types\n\n## Formatting\n\nThe precision is the number of significant digits "
                               "and defaults to 6.\n",
        "index.md": "# Contents\n\nThe library.\n",
    })
    shown, _ = run_aid(root, "How many significant digits does the money module compute with by default?")
    assert shown.split("[1] ", 1)[1].startswith("library/money.md")
