"""The documents a run read, gathered from its tool calls as they are reported."""

from __future__ import annotations

import json
import threading
from collections.abc import Callable

# What a run calls with each of its events: the kind and its JSON payload.
EventSink = Callable[[str, str], None]

# The reading tools, and where each names the documents it reads.
READ_TOOLS = frozenset({"docs_read", "docs_read_range", "docs_read_many", "docs_read_range_many"})


def paths_read(arguments: object) -> list[str]:
    """The paths a read tool's arguments name: `path`, `paths`, or `ranges[].path`."""
    if not isinstance(arguments, dict):
        return []
    named = [arguments.get("path")] + list(arguments.get("paths") or [])
    named += [entry.get("path") for entry in arguments.get("ranges") or [] if isinstance(entry, dict)]
    return [path.removeprefix("./") for path in named if isinstance(path, str) and path]


class DocumentsRead:
    """An event sink that notes every document a read tool was called for, in order, then hands
    each event on to the sink it wraps."""

    def __init__(self, passed_on: EventSink | None = None):
        self.passed_on = passed_on
        self._paths: dict[str, None] = {}
        self._lock = threading.Lock()

    def __call__(self, kind: str, payload_json: str) -> None:
        if kind == "tool_call":
            payload = json.loads(payload_json)
            if payload.get("name") in READ_TOOLS:
                with self._lock:
                    self._paths.update(dict.fromkeys(paths_read(payload.get("arguments"))))
        if self.passed_on is not None:
            self.passed_on(kind, payload_json)

    @property
    def paths(self) -> list[str]:
        with self._lock:
            return list(self._paths)
