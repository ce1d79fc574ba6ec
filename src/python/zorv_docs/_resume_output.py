"""`--resume` for the Ray batch: the output file of an earlier run of the same batch, checked, rid
of a line cut off by a crash, and opened again to append the lines of the questions it lacks.

The rules (which output line belongs to which input line, what counts as cut off) are the
module's own, the ones `zorv-docs --batch --resume` follows.
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import IO, Sequence

from . import _core


class ResumeError(Exception):
    """The output file is not one this batch can be resumed from; the message says why."""


@dataclass
class Resumed:
    out: IO[str]  # open for appending after the kept lines
    lines: list[str] = field(default_factory=list)  # the complete lines already there, in file order
    answered: set[int] = field(default_factory=set)  # the input line numbers they belong to
    notices: list[str] = field(default_factory=list)


def reopen_to_resume(path: str, lines: Sequence[tuple[int, str]]) -> Resumed:
    """`lines` are the usable input lines, (number, text) each. Nothing in the file is changed
    unless it is an output of them."""
    try:
        with open(path, "rb") as file:
            data = file.read()
        existed = True
    except FileNotFoundError:
        data, existed = b"", False
    except OSError as error:
        raise ResumeError(f"cannot read {path}: {error.strerror}") from error
    try:
        point = _core._batch_resume(data, list(lines))
    except ValueError as error:
        raise ResumeError(f"cannot resume {path}: {error}") from error
    notices = []
    if point["keep_bytes"] < len(data):
        os.truncate(path, point["keep_bytes"])
        notices.append(f"{path}:{point['cut_off_line']}: a line cut off by an earlier run, removed; "
                       "its question is asked again")
    out = open(path, "a", encoding="utf-8")
    if point["needs_line_feed"]:
        out.write("\n")
    answered = set(point["answered"])
    if existed:
        notices.append(f"resuming {path}: {len(answered)} of {len(lines)} questions already have their line; "
                       f"asking the other {len(lines) - len(answered)}")
    else:
        notices.append(f"resuming: {path} does not exist yet; asking all {len(lines)} questions")
    return Resumed(out, point["lines"], answered, notices)
