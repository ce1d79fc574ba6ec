"""A first index build's progress on standard error: files and megabytes read, then passages given a
vector, with the time left."""

from __future__ import annotations

import sys
import time
from typing import TextIO

from .tree_index import Embedding, Progress, Refreshed

# A line at most this often; a build of a few files says only that it is done.
EVERY_SECS = 2.0


def progress_text(root: str, progress: Progress | Embedding) -> str:
    left = progress.seconds_left()
    if isinstance(progress, Embedding):
        done = f"{progress.done}/{progress.total} passages given a vector"
    else:
        done = (f"{progress.files_done}/{progress.files_total} files, "
                f"{progress.bytes_done / 1e6:.1f}/{progress.bytes_total / 1e6:.1f} MB")
    return f"indexing {root}: {done}" + (f", about {left:.0f} s left" if left is not None else "")


def done_text(root: str, refreshed: Refreshed) -> str:
    return (f"indexed {root}: {refreshed.files} documents ({refreshed.read} read, {refreshed.removed} removed), "
            f"{refreshed.passages} passages" + (f" ({refreshed.embedded} given a vector)" if refreshed.embedded else "")
            + f", in {refreshed.seconds:.1f} s")


class ProgressLine:
    def __init__(self, root: str, stream: TextIO = sys.stderr):
        self.root = root
        self.stream = stream
        self._last = time.monotonic()

    def __call__(self, progress: Progress | Embedding) -> None:
        if time.monotonic() - self._last >= EVERY_SECS:
            self._last = time.monotonic()
            print(f"zorv_docs.local: {progress_text(self.root, progress)}", file=self.stream, flush=True)

    def done(self, refreshed: Refreshed) -> None:
        print(f"zorv_docs.local: {done_text(self.root, refreshed)}", file=self.stream, flush=True)
