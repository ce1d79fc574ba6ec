"""Tool calls in a small model's reply: bare JSON objects {"name": ..., "arguments": {...}}.

The model writes them unprompted, alone, inside prose or inside a code fence; no chat template
or server-side parser is needed to find them. A reply without a well-formed call is text.
"""

from __future__ import annotations

import json
from dataclasses import dataclass

_DECODER = json.JSONDecoder()


@dataclass(frozen=True)
class Call:
    name: str
    arguments: dict


def _as_call(value, known: frozenset[str] | None) -> Call | None:
    if not isinstance(value, dict) or not isinstance(value.get("name"), str):
        return None
    arguments = value.get("arguments", value.get("parameters", {}))
    if isinstance(arguments, str):  # some models write the arguments as a JSON string
        try:
            arguments = json.loads(arguments)
        except ValueError:
            return None
    if not isinstance(arguments, dict) or (known is not None and value["name"] not in known):
        return None
    return Call(value["name"], arguments)


def find_call(text: str, known: frozenset[str] | None = None) -> Call | None:
    """The first well-formed call in TEXT (to one of KNOWN, when given), or None."""
    start = text.find("{")
    while start != -1:
        try:
            value, _ = _DECODER.raw_decode(text, start)
        except ValueError:
            value = None
        if (call := _as_call(value, known)) is not None:
            return call
        start = text.find("{", start + 1)
    return None
