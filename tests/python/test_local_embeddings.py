"""The index's ranking by meaning: the two rankings fused, the passages' vectors kept in step with the
tree, an interrupted fill taken up again, and the pinned embedding model found, checked and run."""

import json
import shutil
from pathlib import Path

import numpy
import pytest

from zorv_docs.local import embedder, pinned, tree_index
from zorv_docs.local import library as library_module
from zorv_docs.local.library import Library
from zorv_docs.local.rank_fusion import fuse
from zorv_docs.local.tree_index import TreeIndex
from test_local_index import request, run_aid

# Where `make test` installs the pinned model (the test command's model step), read before any
# test points the cache elsewhere.
INSTALLED_EMBEDDER = pinned.embedder_dir()


@pytest.fixture(autouse=True)
def own_cache(tmp_path, monkeypatch):
    monkeypatch.setenv("ZORV_DOCS_CACHE", str(tmp_path / "cache"))


@pytest.mark.parametrize("rankings, expected", [
    # Agreement, even third in both, beats the top of one ranking alone.
    ([["a", "b", "c"], ["d", "e", "c"]], ["c", "a", "d", "b", "e"]),
    # The second of both outranks the first of one alone.
    ([["a", "x"], ["b", "x"]], ["x", "a", "b"]),
    ([["a", "b", "x"], ["x", "c"]], ["x", "a", "b", "c"]),
    # One ranking: its own order.
    ([["c", "a", "b"]], ["c", "a", "b"]),
    # An empty ranking changes nothing; equal scores keep the order first met.
    ([["a", "b"], []], ["a", "b"]),
    ([["a"], ["b"]], ["a", "b"]),
    ([], []),
])
def test_two_rankings_fuse_by_rank(rankings, expected):
    assert [item for item, _ in fuse(rankings)] == expected


def test_a_fused_score_is_the_sum_of_reciprocal_ranks():
    assert dict(fuse([["a", "b"], ["b"]], k=10)) == pytest.approx({"a": 1 / 10, "b": 1 / 11 + 1 / 10})


# Words that mean the same thing share a dimension: a stand-in for a model that knows "backup" and
# "snapshot" are near, which BM25 cannot know.
CONCEPTS = {"backup": 0, "snapshot": 0, "copies": 0, "port": 1, "listen": 1, "socket": 1, "undo": 2, "revert": 2}


class ConceptEmbedder:
    name = "concepts"

    def __init__(self, fail_after_calls: int | None = None):
        self.embedded: list[str] = []
        self._calls_left = fail_after_calls

    def embed(self, texts):
        if self._calls_left is not None:
            if self._calls_left == 0:
                raise RuntimeError("embedding stopped")
            self._calls_left -= 1
        self.embedded.extend(texts)
        vectors = numpy.full((len(texts), 8), 0.01, dtype=numpy.float32)
        for row, text in enumerate(texts):
            for word in text.lower().replace(".", " ").split():
                if word in CONCEPTS:
                    vectors[row, CONCEPTS[word]] += 1
        return vectors / numpy.linalg.norm(vectors, axis=1, keepdims=True)


TREE = {
    "guide/snapshots.md": "# Snapshots\n\nTake a snapshot before every upgrade.\n",
    "reference/network.md": "# Network\n\nThe daemon will listen on a socket.\n",
    "guide/history.md": "# History\n\nRevert a change with the history panel.\n",
}


def write_tree(root: Path, files: dict[str, str]) -> Path:
    for relative, text in files.items():
        (root / relative).parent.mkdir(parents=True, exist_ok=True)
        (root / relative).write_text(text, encoding="utf-8")
    return root


def found(index: TreeIndex, query: str) -> list[str]:
    return [hit.path for hit in index.documents_for(query, 3)]


def stored_vectors(index: TreeIndex) -> tuple[int, int]:
    import sqlite3
    with sqlite3.connect(index.file) as db:
        return (db.execute("SELECT count(*) FROM vectors").fetchone()[0],
                db.execute("SELECT count(*) FROM passages").fetchone()[0])


@pytest.mark.parametrize("with_embedder, expected", [(True, ["guide/snapshots.md"]), (False, [])])
def test_a_page_in_other_words_is_found_only_by_meaning(tmp_path, with_embedder, expected):
    root = write_tree(tmp_path / "docs", TREE)
    index = TreeIndex(str(root), embedder=ConceptEmbedder() if with_embedder else None)
    index.refresh()
    # No word of the question is in the tree: BM25 alone finds nothing.
    assert found(index, "keeping backup copies")[:1] == expected


def test_vectors_follow_the_tree_passage_by_passage(tmp_path):
    root = write_tree(tmp_path / "docs", TREE)
    model = ConceptEmbedder()
    index = TreeIndex(str(root), embedder=model)
    first = index.refresh()
    assert first.embedded == first.passages == len(model.embedded) > 0
    assert index.refresh().embedded == 0, "an unchanged tree embeds nothing"

    model.embedded.clear()
    (root / "guide/history.md").write_text("# History\n\nUndo a change from the history panel.\n")
    (root / "reference/network.md").unlink()
    again = index.refresh()
    assert again.embedded == len(model.embedded) and all("Undo" in text or "History" in text for text in model.embedded)
    assert stored_vectors(index) == (again.passages, again.passages), "the deleted page's vectors are gone"
    assert found(index, "how to undo")[0] == "guide/history.md"
    assert "reference/network.md" not in found(index, "listen socket port")


def test_an_interrupted_fill_ranks_by_words_until_it_is_taken_up_again(tmp_path, monkeypatch):
    monkeypatch.setattr(tree_index, "EMBEDDED_TOGETHER", 1)
    root = write_tree(tmp_path / "docs", TREE)
    with pytest.raises(RuntimeError, match="embedding stopped"):
        TreeIndex(str(root), embedder=ConceptEmbedder(fail_after_calls=2)).refresh()
    stored, passages = stored_vectors(TreeIndex(str(root)))
    assert stored == 2 < passages, "what was embedded before the failure is kept"

    model = ConceptEmbedder()
    index = TreeIndex(str(root), embedder=model)
    assert found(index, "keeping backup copies") == [], "incomplete vectors are not used"
    assert index.refresh().embedded == passages - 2 == len(model.embedded)
    assert found(index, "keeping backup copies")[:1] == ["guide/snapshots.md"]


def test_a_reader_drops_the_vectors_it_holds_when_the_tree_changes(tmp_path):
    root = write_tree(tmp_path / "docs", TREE)
    reader = TreeIndex(str(root), embedder=ConceptEmbedder())
    reader.refresh()
    assert found(reader, "keeping backup copies")[:1] == ["guide/snapshots.md"]  # vectors now in memory

    # Another process without the model refreshes the index after an edit: its new passages have no
    # vector, and the reader's in-memory ones name passages that are gone.
    (root / "guide/snapshots.md").write_text("# Snapshots\n\nSnapshots are taken nightly.\n")
    assert TreeIndex(str(root)).refresh().read == 1
    assert found(reader, "snapshots") == ["guide/snapshots.md"]
    assert found(reader, "keeping backup copies") == [], "by words alone until every passage has a vector"
    reader.refresh()
    assert found(reader, "keeping backup copies")[:1] == ["guide/snapshots.md"]


def test_a_model_of_another_name_has_its_vectors_made_again(tmp_path):
    root = write_tree(tmp_path / "docs", TREE)
    TreeIndex(str(root), embedder=ConceptEmbedder()).refresh()
    other = ConceptEmbedder()
    other.name = "another model"
    refreshed = TreeIndex(str(root), embedder=other).refresh()
    assert refreshed.embedded == refreshed.passages


def copy_installed(folder: Path) -> Path:
    folder.mkdir()
    for item in pinned.EMBEDDING_FILES:
        shutil.copy(INSTALLED_EMBEDDER / item.file, folder / item.file)
    return folder


@pytest.mark.parametrize("damage, reason", [
    ("remove tokenizer.json", "tokenizer.json is missing"),
    ("remove model.onnx", "model.onnx is missing"),
    ("change model.onnx", "model.onnx is not the pinned file"),
])
def test_a_missing_or_changed_model_file_is_not_used_and_said_why(tmp_path, damage, reason):
    folder = copy_installed(tmp_path / "embedder")
    action, name = damage.split()
    if action == "remove":
        (folder / name).unlink()
    else:
        with (folder / name).open("r+b") as stream:
            stream.seek(1000)
            stream.write(b"\0\1\2\3")
    loaded, why_not = embedder.load(folder)
    assert loaded is None and reason in why_not


def test_the_pinned_model_places_a_paraphrase_nearer_than_another_subject():
    model, why_not = embedder.load(INSTALLED_EMBEDDER)
    assert model is not None, why_not
    question, paraphrase, other = model.embed([
        "How can I make the program tell me more about what it is doing while it runs?",
        "Pass the verbose flag to increase the amount of output shown during execution.",
        "The server listens on port 7420 unless the configuration file says otherwise.",
    ])
    assert question.shape == (embedder.DIMENSIONS,)
    assert numpy.linalg.norm(question) == pytest.approx(1.0, abs=1e-5)
    assert question @ paraphrase > question @ other + 0.1


def shown_for(root: Path, question: str, model) -> str:
    return run_aid(root, question, model)[0]


@pytest.mark.parametrize("with_embedder, snapshot_shown", [(True, True), (False, False)])
def test_a_passage_read_that_says_it_in_other_words_is_shown_by_meaning(tmp_path, with_embedder, snapshot_shown):
    root = write_tree(tmp_path / "docs", {
        "guide/safety.md": "# Safety\n\n## Upgrading\n\nStop every client before upgrading the daemon.\n\n"
                           "## Copies\n\nTake a snapshot first.\n",
        "guide/other.md": "# Other\n\nUnrelated text about themes.\n",
    })
    shown = shown_for(root, "Should I make a backup before upgrading?", ConceptEmbedder() if with_embedder else None)
    assert "Stop every client" in shown
    assert ("Take a snapshot first" in shown) == snapshot_shown


def test_closest_gives_the_positions_of_passages_with_a_vector_best_first(tmp_path):
    root = write_tree(tmp_path / "docs", TREE)
    index = TreeIndex(str(root), embedder=ConceptEmbedder())
    index.refresh()
    places = [("guide/history.md", 1), ("nowhere.md", 1), ("guide/snapshots.md", 1), ("reference/network.md", 1)]
    assert index.closest("backup copies", places)[0] == 2
    assert index.closest("undo", places)[0] == 0
    assert 1 not in index.closest("undo", places), "a place the index has no passage at has no rank"
    assert TreeIndex(str(root)).closest("undo", places) == [], "no embedder: no ranking by meaning"


def test_vectors_filled_in_the_background_follow_the_tree_s_edits(tmp_path, monkeypatch):
    monkeypatch.setattr(library_module, "REFRESH_SECS", 0.0)
    root = write_tree(tmp_path / "docs", TREE)
    said: list[str] = []
    library = Library(said.append, embedder=ConceptEmbedder())
    assert library.add(str(root), vectors_in_background=True).embedded == 0
    library.wait_for_vectors()
    tree = library.tree_for({"guide", "reference"})
    library.wait_for_vectors()
    assert found(tree, "keeping backup copies")[:1] == ["guide/snapshots.md"]

    write_tree(root, {"guide/rollback.md": "# Rollback\n\nRevert to the previous release.\n"})
    tree = library.tree_for({"guide", "reference"})  # due: refreshed, and the new page's vectors filled
    library.wait_for_vectors()
    assert set(found(tree, "undo")[:2]) == {"guide/history.md", "guide/rollback.md"}
    assert any("given a vector" in line for line in said)


def test_a_background_fill_that_fails_is_said_and_runs_are_ranked_by_words(tmp_path):
    root = write_tree(tmp_path / "docs", TREE)
    said: list[str] = []
    library = Library(said.append, embedder=ConceptEmbedder(fail_after_calls=0))
    library.add(str(root), vectors_in_background=True)
    library.wait_for_vectors()
    assert any("could not give the passages" in line and "embedding stopped" in line for line in said)
    tree = library.tree_for({"guide", "reference"})
    assert found(tree, "revert") == ["guide/history.md"]
    assert found(tree, "keeping backup copies") == []
