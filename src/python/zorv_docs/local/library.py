"""The documentation trees the aid serves, each with its index, and which one a run is reading.

The aid sees a run only through its tool calls, whose paths are relative to the run's root; it
tells the trees apart by the names a listing of that root shows. A run over a tree the aid has no
index for is read as before (searches, then the documents they found), and the aid says so once
per tree. An index is refreshed before a run when it was last refreshed a while ago, so edits to
a served tree show within a run or two. With an embedder, the passages' vectors can be filled in a
thread of their own while the tree is served: runs are ranked by words until every passage has one.
"""

from __future__ import annotations

import sys
import threading
import time
from typing import Callable

from .embedder import Embedder
from .tree_index import Embedding, Progress, Refreshed, TreeIndex

# An index is brought up to date before a run at most this often.
REFRESH_SECS = 30.0


def _say(text: str) -> None:
    print(f"zorv_docs.local: {text}", file=sys.stderr, flush=True)


class Library:
    def __init__(self, say: Callable[[str], None] = _say, embedder: Embedder | None = None):
        # Each served tree with the names directly under its root that hold a document.
        self._top_level: dict[TreeIndex, set[str]] = {}
        self._refreshed: dict[str, float] = {}
        self._unknown: set[frozenset[str]] = set()
        self._lock = threading.Lock()
        self._say = say
        self._embedder = embedder
        self._filling: dict[str, threading.Thread] = {}
        self._closing = threading.Event()
        self._progress: dict[str, Callable[[Embedding], None] | None] = {}

    def add(self, root: str, progress: Callable[[Progress | Embedding], None] | None = None,
            vectors_in_background: bool = False) -> Refreshed:
        """Serves the tree at ROOT: its index built, or brought up to date, with its passages' vectors
        when there is an embedder: before it returns, or (VECTORS_IN_BACKGROUND) after, while runs
        over the tree are ranked by words until every passage has one."""
        index = TreeIndex(root, embedder=self._embedder)
        refreshed = index.refresh(progress, warn=self._say, vectors=not vectors_in_background)
        with self._lock:
            for tree in [tree for tree in self._top_level if tree.root == index.root]:
                del self._top_level[tree]
            self._top_level[index] = index.top_level()
            self._refreshed[index.root] = time.monotonic()
            self._progress[index.root] = progress
        if vectors_in_background:
            self._fill_in_background(index)
        return refreshed

    def _fill_in_background(self, tree: TreeIndex) -> None:
        if tree.embedder is None:
            return
        with self._lock:
            running = self._filling.get(tree.root)
            if running is not None and running.is_alive():
                return
            thread = threading.Thread(target=self._fill, args=(tree,), name=f"vectors of {tree.root}", daemon=True)
            self._filling[tree.root] = thread
        thread.start()

    def _fill(self, tree: TreeIndex) -> None:
        try:
            embedded = tree.fill_vectors(self._progress.get(tree.root), stop=self._closing.is_set)
        except Exception as error:  # noqa: BLE001 - a thread's failure is said, and runs rank by words
            self._say(f"could not give the passages of {tree.root} vectors ({error}); its runs are ranked by words")
            return
        if self._closing.is_set():
            return
        if embedded:
            self._say(f"{embedded} passages of {tree.root} given a vector: its runs are ranked by meaning too")

    def close(self) -> None:
        """Stops the background fills after their batch in hand (what they committed is kept, and a
        later start goes on from there): a process must not exit while one is inside the model."""
        self._closing.set()
        self.wait_for_vectors()

    def wait_for_vectors(self) -> None:
        """Returns once no tree's vectors are being filled in the background."""
        with self._lock:
            threads = list(self._filling.values())
        for thread in threads:
            thread.join()

    def __bool__(self) -> bool:
        return bool(self._top_level)

    def tree_for(self, root_names: set[str]) -> TreeIndex | None:
        """The served tree a run's root listing ROOT_NAMES shows: the one whose top-level names
        (those that hold a document) are all listed, the most of them when several are; None, said
        once, when no tree fits or two fit equally. Refreshed first when that is due."""
        fitting = sorted(((len(names), tree) for tree, names in self._top_level.items() if names <= root_names),
                         key=lambda entry: -entry[0])
        if not fitting or (len(fitting) > 1 and fitting[0][0] == fitting[1][0]):
            key = frozenset(root_names)
            with self._lock:
                if key not in self._unknown:
                    self._unknown.add(key)
                    self._say("a run over a tree with no index (serve it with --docs DIR): "
                              "its documents are searched in each run")
            return None
        tree = fitting[0][1]
        self._refresh_if_due(tree)
        return tree

    def _refresh_if_due(self, tree: TreeIndex) -> None:
        with self._lock:
            due = time.monotonic() - self._refreshed.get(tree.root, 0.0) > REFRESH_SECS
            if due:
                self._refreshed[tree.root] = time.monotonic()
        if due:
            try:
                tree.refresh(warn=self._say, vectors=False)
                with self._lock:
                    self._top_level[tree] = tree.top_level()
            except (RuntimeError, OSError) as error:  # the run reads through its own tools anyway
                self._say(f"could not refresh the index of {tree.root}: {error}")
                return
            self._fill_in_background(tree)

