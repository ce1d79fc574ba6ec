"""The include graph of src/: files that include each other, and folders that point up.

    python3 scripts/include_graph.py [SRC_DIR]

A header and its source count as one file (`core/event.hpp` and `core/event.cpp` are `core/event`).
Printed: each pair of files that include each other, each longer cycle of files, each pair of
folders that include each other, and each include from a library into one it must not reach
(the layers below, lowest first; a library may include itself and any library of a lower layer).
The exit status is 1 when any of those exists.
"""

from __future__ import annotations

import re
import sys
from collections import defaultdict
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
# What each library may include besides itself.
MAY_INCLUDE = {
    "base": set(),
    "core": {"base"},
    "replay": {"base", "core"},
    "host": {"base", "core", "replay"},
    "providers": {"base", "core", "replay", "host"},
    "tools": {"base", "core", "replay", "host"},
    "app": {"base", "core", "replay", "host", "providers", "tools"},
    "python": {"base", "core", "replay", "host", "providers", "tools", "app"},
    "cli": {"base", "app"},
}


def unit(path: str) -> str:
    return re.sub(r"\.(hpp|cpp|h)$", "", path)


def graph(src: Path) -> dict[str, set[str]]:
    edges: dict[str, set[str]] = defaultdict(set)
    files = {p.relative_to(src).as_posix() for p in src.rglob("*") if p.suffix in (".hpp", ".cpp", ".h")}
    for name in sorted(files):
        edges.setdefault(unit(name), set())
        for target in INCLUDE.findall((src / name).read_text(encoding="utf-8")):
            if target in files and unit(target) != unit(name):
                edges[unit(name)].add(unit(target))
    return edges


def cycles(edges: dict[str, set[str]]) -> list[list[str]]:
    """Strongly connected components of more than one node (Tarjan), each sorted."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    found: list[list[str]] = []

    def visit(node: str) -> None:
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for target in sorted(edges.get(node, ())):
            if target not in index:
                visit(target)
                low[node] = min(low[node], low[target])
            elif target in on_stack:
                low[node] = min(low[node], index[target])
        if low[node] == index[node]:
            component = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                component.append(top)
                if top == node:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    sys.setrecursionlimit(10000)
    for node in sorted(edges):
        if node not in index:
            visit(node)
    return sorted(found)


def folder(node: str) -> str:
    return node.rsplit("/", 1)[0] if "/" in node else "."


def main() -> int:
    src = Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    edges = graph(src)
    pairs = sorted({tuple(sorted((a, b))) for a, targets in edges.items() for b in targets if a in edges.get(b, ())})
    print(f"files (header and source as one): {len(edges)}")
    print(f"pairs of files that include each other: {len(pairs)}")
    for a, b in pairs:
        print(f"  {a} <-> {b}")
    longer = [c for c in cycles(edges) if len(c) > 2]
    print(f"longer cycles of files: {len(longer)}")
    for component in longer:
        print("  " + ", ".join(component))

    folder_edges: dict[str, set[str]] = defaultdict(set)
    for a, targets in edges.items():
        for b in targets:
            if folder(a) != folder(b):
                folder_edges[folder(a)].add(folder(b))
    folder_pairs = sorted({tuple(sorted((a, b))) for a, ts in folder_edges.items() for b in ts
                           if a in folder_edges.get(b, ())})
    print(f"pairs of folders that include each other: {len(folder_pairs)}")
    for a, b in folder_pairs:
        print(f"  {a} <-> {b}")

    upward = sorted({(folder(a), folder(b)) for a, ts in edges.items() for b in ts
                     if b.split("/")[0] != a.split("/")[0]
                     and b.split("/")[0] not in MAY_INCLUDE.get(a.split("/")[0], set())})
    print(f"folders that include a library they must not reach: {len(upward)}")
    for a, b in upward:
        print(f"  {a} -> {b}")
    return 1 if pairs or longer or folder_pairs or upward else 0


if __name__ == "__main__":
    sys.exit(main())
