"""A search's matches as documents to read, the ones that fit the question best first.

A document is ranked by its path and the lines that matched (and, when an index line describes
it, that description) against the question's words: the search's own words are in every match,
so they cannot tell the documents apart; the question's can.
"""

from __future__ import annotations

import re

from .conversation import Step
from .ranking import rank

# An index line such as "- guides/sync.md: syncing devices; conflicts".
_INDEX_ENTRY = re.compile(r"^[-*\s]*`?([\w./\-]+\.\w+)`?\s*[:\-]\s+(.*)$")


def _matches(step: Step) -> list[dict]:
    matches = step.result.get("matches")
    return [m for m in matches if isinstance(m, dict) and isinstance(m.get("path"), str)] if isinstance(
        matches, list) else []


def found_documents(step: Step) -> dict[str, str]:
    """The documents a search found, each with the text it is ranked by, in the order found."""
    found: dict[str, str] = {}
    for match in _matches(step):
        snippet = str(match.get("snippet", ""))
        if match.get("is_index"):
            if entry := _INDEX_ENTRY.match(snippet.strip()):
                found[entry.group(1)] = found.get(entry.group(1), "") + " " + entry.group(2)
            continue
        found[match["path"]] = found.get(match["path"], "") + " " + snippet
    return found


def documents_to_read(step: Step, question: str, read: set[str], count: int) -> list[str]:
    """Up to COUNT documents the search found and no read showed yet, best for QUESTION first;
    those that hold none of the question's words follow in the order found."""
    found = {path: text for path, text in found_documents(step).items() if path not in read}
    paths = list(found)
    places = [re.sub(r"[/_.\-]", " ", path) for path in paths]
    ranked = [scored.item for scored in rank(paths, places, [found[p] for p in paths], question)]
    ordered = ranked + [path for path in paths if path not in ranked]
    return ordered[:count]
