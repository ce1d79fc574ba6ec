"""A document cut into passages: the units the small model is shown and the ranking scores.

A passage is a heading with the block under it, a paragraph (with the code block it introduces), a
definition-list term with its description (Markdown `term` / `: description`, AsciiDoc `term::`),
or one table row with the table's header row. Each passage knows its section heading, so a
paragraph deep in a section is still shown under the title that says what it is about.

Markdown and AsciiDoc are both read: `#` and `=` headings, underlined (setext) headings, fenced
(```/~~~) and delimited (----, ....) code blocks, whose lines never start a heading or a passage.
reStructuredText (`.rst`, Sphinx's `.rst.txt`) is read with its underlined headings, its directives
(".. class:: Name") as terms with their descriptions, and its literal blocks as code.
"""

from __future__ import annotations

import re
from dataclasses import dataclass

# A block longer than this is cut at its list items (or into pieces this long): a passage is shown
# whole, and a long one hides its fact as well as a whole document does.
MAX_PASSAGE_LINES = 12

_ATX_HEADING = re.compile(r"^(#{1,6}|={1,6})\s+(\S.*?)\s*[#=]*\s*$")
_UNDERLINE = re.compile(r"^(=+|-+|~+|\^+)\s*$")
_FENCE = re.compile(r"^\s*(```|~~~)")
_DELIMITED = re.compile(r"^(-{4,}|\.{4,}|\+{4,}|_{4,})\s*$")
_ASCIIDOC_TERM = re.compile(r"^\S.*?(::|;;)(\s+\S.*)?$")
_MARKDOWN_DEFINITION = re.compile(r"^:\s+\S")
_TABLE_ROW = re.compile(r"^\s*\|")
_TABLE_SEPARATOR = re.compile(r"^\s*\|?\s*:?-{2,}:?\s*(\|\s*:?-{2,}:?\s*)*\|?\s*$")
_ASCIIDOC_TABLE = re.compile(r"^\|={3,}\s*$")
_LIST_ITEM = re.compile(r"^\s*([-*+]|\d+[.)])\s+\S")


@dataclass(frozen=True)
class Passage:
    path: str
    first_line: int  # 1-based, inclusive
    last_line: int
    heading: str  # the title of the section the passage is in ("" before the first heading)
    text: str  # the passage's lines, as the document writes them
    kind: str  # "heading", "paragraph", "term", "row", "code" (a code block's lines alone)
    trail: str = ""  # the titles of the sections the heading's section is in, outermost first


# An underlined title's level, by its underline's character (Markdown uses the first two).
_UNDERLINE_LEVELS = {"=": 1, "-": 2, "~": 3, "^": 4}


def _heading(lines: list[str], index: int) -> tuple[int, str] | None:
    """The level and title when line `index` starts a heading (an underlined one spans two lines)."""
    line = lines[index]
    if match := _ATX_HEADING.match(line):
        return len(match.group(1)), match.group(2)
    if index + 1 < len(lines) and line.strip() and not line.startswith((" ", "\t", "|", "-", "*", "+", "[", ".")):
        underline = lines[index + 1].strip()
        if _UNDERLINE.match(underline) and len(underline) >= 3 and abs(len(underline) - len(line.strip())) <= 2:
            return _UNDERLINE_LEVELS[underline[0]], line.strip()
    return None


@dataclass
class _Block:
    first: int  # 0-based line indexes, inclusive
    last: int
    heading: str
    starts_section: bool = False
    trail: str = ""


def _blocks(lines: list[str]) -> list[_Block]:
    """Blank-line separated blocks, a heading starting a new one, code blocks never split."""
    blocks: list[_Block] = []
    heading = ""
    titles: dict[int, str] = {}  # the open sections' titles by level
    current: _Block | None = None
    fence: str | None = None
    trail = ""
    index = 0
    while index < len(lines):
        line = lines[index]
        if fence is not None:
            if line.strip().startswith(fence):
                fence = None
            current.last = index
            index += 1
            continue
        found = _heading(lines, index)
        if found is not None:
            level, heading = found
            titles = {above: title for above, title in titles.items() if above < level}
            trail = " > ".join(titles[above] for above in sorted(titles))
            titles[level] = heading
            span = 1 if _ATX_HEADING.match(line) else 2
            current = _Block(index, index + span - 1, heading, starts_section=True, trail=trail)
            blocks.append(current)
            index += span
            continue
        if not line.strip():
            # A heading stays open across the blank line below it: its first block joins it.
            if current is not None and not (current.starts_section and current.last == _heading_end(current, lines)):
                current = None
            index += 1
            continue
        opener = _FENCE.match(line) or _DELIMITED.match(line)
        if current is not None and current.starts_section and current.last == _heading_end(current, lines) and (
                opener or _TABLE_ROW.match(line) or _ASCIIDOC_TABLE.match(line) or _ASCIIDOC_TERM.match(line)):
            current = None  # a table, a term or code under a heading is a passage of its own
        if opener:
            fence = opener.group(1)[:3] if _FENCE.match(line) else line.strip()
        if current is None:
            current = _Block(index, index, heading, trail=trail)
            blocks.append(current)
        current.last = index
        index += 1
    return blocks


def _heading_end(block: _Block, lines: list[str]) -> int:
    return block.first if _ATX_HEADING.match(lines[block.first]) else block.first + 1


def _attach_code_blocks(blocks: list[_Block], lines: list[str]) -> list[_Block]:
    """A code block joins the paragraph just before it in its section: the paragraph says what the
    command is for, the block holds the command."""
    joined: list[_Block] = []
    for block in blocks:
        first = lines[block.first]
        is_code = bool(_FENCE.match(first) or _DELIMITED.match(first) or first.startswith(("    ", "\t")))
        previous = joined[-1] if joined else None
        if is_code and previous is not None and previous.heading == block.heading and not _is_table(lines, previous):
            previous.last = block.last
            continue
        joined.append(block)
    return joined


def _is_table(lines: list[str], block: _Block) -> bool:
    body = [line for line in lines[block.first:block.last + 1] if line.strip()]
    return bool(body) and (all(_TABLE_ROW.match(line) for line in body) or _ASCIIDOC_TABLE.match(body[0]) is not None)


def _table_passages(path: str, lines: list[str], block: _Block, kept: list[int]) -> list[Passage]:
    """One passage per row, each with the table's header row (a row alone does not say which
    column is the default); the lead-in lines before a table go with its header."""
    first = block.first
    if _ASCIIDOC_TABLE.match(lines[first]):
        first += 1
    rows = [i for i in range(first, block.last + 1) if _TABLE_ROW.match(lines[i]) and not _ASCIIDOC_TABLE.match(lines[i])]
    if not rows:
        return []
    header = rows[0]
    body = [i for i in rows[1:] if not _TABLE_SEPARATOR.match(lines[i])]
    if not body:
        return [Passage(path, kept[header] + 1, kept[header] + 1, block.heading, lines[header], "row", block.trail)]
    return [Passage(path, kept[row] + 1, kept[row] + 1, block.heading, lines[header] + "\n" + lines[row], "row",
                    block.trail) for row in body]


def _is_term_block(lines: list[str], block: _Block) -> bool:
    first = lines[block.first]
    if _ASCIIDOC_TERM.match(first) and not first.startswith(("http", "|")) and not _FENCE.match(first):
        return True
    return block.last > block.first and _MARKDOWN_DEFINITION.match(lines[block.first + 1]) is not None


# A heading whose own block holds at most this many lines of text (an API reference's type and
# default: "* {integer} **Default:** `8192`") keeps the paragraph after it, which says what it is.
SHORT_LEAD_LINES = 2


def _join_short_leads(blocks: list[_Block], lines: list[str]) -> list[_Block]:
    joined: list[_Block] = []
    for block in blocks:
        previous = joined[-1] if joined else None
        if (previous is not None and previous.starts_section and not block.starts_section
                and previous.heading == block.heading and not _is_table(lines, block)
                and not _is_term_block(lines, block) and 0 < _body_lines(previous, lines) <= SHORT_LEAD_LINES):
            previous.last = block.last
            continue
        joined.append(block)
    return joined


def _body_lines(block: _Block, lines: list[str]) -> int:
    return sum(1 for line in lines[_heading_end(block, lines) + 1:block.last + 1] if line.strip())


def _only_terms(lines: list[str], block: _Block) -> bool:
    """A term with no description under it ("'remove'::" and "'rm'::", then a blank line)."""
    return all(_ASCIIDOC_TERM.match(lines[index]) for index in range(block.first, block.last + 1))


def _join_term_descriptions(blocks: list[_Block], lines: list[str]) -> list[_Block]:
    """An indented block after a term (a second paragraph of its description) stays with it, and
    so does the paragraph after a term that has none of its own."""
    joined: list[_Block] = []
    for block in blocks:
        previous = joined[-1] if joined else None
        indented = lines[block.first].startswith((" ", "\t")) or lines[block.first].strip() == "+"
        follows = indented or (previous is not None and _only_terms(lines, previous) and not block.starts_section)
        if previous is not None and follows and _is_term_block(lines, previous) and previous.heading == block.heading:
            previous.last = block.last
            continue
        joined.append(block)
    return joined


def _pieces(block: _Block, lines: list[str]) -> list[tuple[int, int]]:
    """A long block cut at its list items (outside code), or into pieces of MAX_PASSAGE_LINES."""
    if block.last - block.first < MAX_PASSAGE_LINES:
        return [(block.first, block.last)]
    starts = [block.first]
    fence = False
    for index in range(block.first + 1, block.last + 1):
        if _FENCE.match(lines[index]) or _DELIMITED.match(lines[index]):
            fence = not fence
        elif not fence and (_LIST_ITEM.match(lines[index]) or _new_term(lines, index)):
            starts.append(index)
    pieces = []
    for position, start in enumerate(starts):
        end = starts[position + 1] - 1 if position + 1 < len(starts) else block.last
        while end - start >= MAX_PASSAGE_LINES:
            pieces.append((start, start + MAX_PASSAGE_LINES - 1))
            start += MAX_PASSAGE_LINES
        pieces.append((start, end))
    return pieces


def _new_term(lines: list[str], index: int) -> bool:
    """Whether line INDEX starts a term of its own: a term line right under another is another
    name of the same term ("-M[<n>]::" over "--find-renames[=<n>]::")."""
    return bool(_ASCIIDOC_TERM.match(lines[index])) and not _ASCIIDOC_TERM.match(lines[index - 1])


def _term_lines(block: _Block, lines: list[str]) -> str:
    """The term a description is under, with its other names."""
    last = block.first
    while last < block.last and _ASCIIDOC_TERM.match(lines[last + 1]):
        last += 1
    return "\n".join(lines[block.first:last + 1])


# What a term line names: "--amend::", "-d::", "'remove'::", "`--prune=<date>`::" name "--amend",
# "-d", "remove" and "--prune".
_TERM_NAME = re.compile(r"^[\s'`*_]*(-{0,2}[^\W_][\w.\-]*)")


def term_names(passage: Passage) -> list[str]:
    """The names a term passage is under (its term line and the other names above its
    description), as written; none for other passages."""
    if passage.kind != "term":
        return []
    found = []
    for line in passage.text.split("\n"):
        if not _ASCIIDOC_TERM.match(line):
            break
        if match := _TERM_NAME.match(line):
            found.append(match.group(1))
    return found


_RESTRUCTURED_TEXT = re.compile(r"\.rst(\.txt)?$|\.rest$", re.I)
_COMMENT = re.compile(r"<!--.*?-->", re.S)
# AsciiDoc's conditional lines ("ifdef::git-log[]", "endif::git-log[]") choose text when the page is
# built; they are not text, and they would lengthen a description past its cut into pieces.
_CONDITIONAL = re.compile(r"^(ifn?def|ifeval|endif)::[^\s\[]*\[[^\]]*\]\s*$")


def _without_comments(text: str) -> str:
    """HTML comments (a page's metadata: "<!-- YAML added: v8.0.0 -->") blanked, lines kept."""
    return _COMMENT.sub(lambda match: "\n" * match.group(0).count("\n"), text)


def _code_lines(lines: list[str]) -> list[bool]:
    """Whether each line is part of a code block, its delimiters included (a heading's underline
    is not one)."""
    inside: list[bool] = []
    fence: str | None = None
    for index, line in enumerate(lines):
        if fence is None and index > 0 and not _ATX_HEADING.match(lines[index - 1]) and _heading(lines, index - 1):
            inside.append(False)
            continue
        if fence is not None:
            inside.append(True)
            if line.strip().startswith(fence):
                fence = None
            continue
        opener = _FENCE.match(line) or _DELIMITED.match(line)
        if opener:
            fence = opener.group(1)[:3] if _FENCE.match(line) else line.strip()
        inside.append(bool(opener))
    return inside


# reStructuredText's literal blocks: the indented lines after a paragraph ending in "::", or under
# a code directive (".. code-block:: python", ".. testcode::", ".. doctest::").
_RST_CODE_DIRECTIVE = re.compile(r"^\s*\.\.\s+(code-block|code|sourcecode|testcode|testoutput|doctest|"
                                 r"productionlist)::")
_RST_DIRECTIVE = re.compile(r"^\s*\.\.\s+[\w:-]+::")


def _indent(line: str) -> int:
    return len(line) - len(line.lstrip())


def _literal_lines(lines: list[str]) -> list[bool]:
    """Whether each line of a reStructuredText document is part of a literal block (a code
    directive's own line included; a paragraph's "::" line is not, it says what the code is)."""
    inside = [False] * len(lines)
    opener: int | None = None  # the indentation of the line that opened the block
    for index, line in enumerate(lines):
        if opener is not None:
            if not line.strip() or _indent(line) > opener:
                inside[index] = True
                continue
            opener = None
        code_directive = _RST_CODE_DIRECTIVE.match(line)
        if code_directive or (line.rstrip().endswith("::") and not _RST_DIRECTIVE.match(line)):
            opener = _indent(line)
            inside[index] = bool(code_directive)
    return inside


def _kind(block: _Block, lines: list[str], code: list[bool], first: int, last: int) -> str:
    body = first
    if block.starts_section and first == block.first:
        body = _heading_end(block, lines) + 1
    if all(code[index] or not lines[index].strip() for index in range(body, last + 1)) and any(
            code[body:last + 1]):
        return "code"  # an example, under its heading or cut from a long one
    if block.starts_section:
        return "heading"
    return "term" if _is_term_block(lines, block) else "paragraph"


_MARKDOWN = re.compile(r"\.(md|markdown)$", re.I)


def _stray_delimiters(path: str, lines: list[str]) -> set[int]:
    """The lines that look like a delimited block's ("----", "....") but open or close none: in
    Markdown and reStructuredText a horizontal rule or a transition (a heading's underline is
    neither), and in AsciiDoc one that no identical line closes. Read as an opener, such a line
    made the rest of the document one code block."""
    candidates = [index for index, line in enumerate(lines) if _DELIMITED.match(line)]

    def underline(index: int) -> bool:
        return index > 0 and _heading(lines, index - 1) is not None

    if _MARKDOWN.search(path) or _RESTRUCTURED_TEXT.search(path):
        return {index for index in candidates if not underline(index)}
    stray: set[int] = set()
    while True:
        opened: int | None = None
        for index in candidates:
            if index in stray:
                continue
            if opened is None:
                if not underline(index):  # inside a block, the closing line is no underline
                    opened = index
            elif lines[index].strip() == lines[opened].strip():
                opened = None
        if opened is None:
            return stray
        stray.add(opened)


# reStructuredText's markup for the build, not the reader: index entries ("single: persistent_id
# (pickle protocol)" ranked as a passage about pickle's protocol), authors, test set-up, link
# targets ("`.. _pickle-protocols:`").
_RST_BUILD_ONLY = re.compile(r"^\.\.\s+(index|moduleauthor|sectionauthor|testsetup|testcleanup|currentmodule|"
                             r"highlight)::|^\.\.\s+_[^:]+:\s*$")


def _without_build_markup(lines: list[str]) -> list[str]:
    """LINES of a reStructuredText document with its build-only directives, and the indented lines
    under them, blanked."""
    kept = list(lines)
    index = 0
    while index < len(kept):
        if _RST_BUILD_ONLY.match(kept[index]):
            kept[index] = ""
            index += 1
            while index < len(kept) and (not kept[index].strip() or kept[index][:1].isspace()):
                kept[index] = ""
                index += 1
            continue
        index += 1
    return kept


def split_passages(path: str, text: str) -> list[Passage]:
    """The passages of one document, in document order."""
    restructured = _RESTRUCTURED_TEXT.search(path) is not None
    lines = _without_comments(text).split("\n")
    if restructured:
        lines = _without_build_markup(lines)
    # Conditional lines are left out; KEPT maps the remaining lines to the document's.
    kept = [index for index, line in enumerate(lines) if not _CONDITIONAL.match(line)]
    lines = [lines[index] for index in kept]
    # The document's shape is read with stray delimiters as the blank lines they act as; the
    # passages' text is the document's own.
    stray = _stray_delimiters(path, lines)
    shape = ["" if index in stray else line for index, line in enumerate(lines)]
    code = _code_lines(shape)
    if restructured:
        code = [fenced or literal for fenced, literal in zip(code, _literal_lines(shape))]
    blocks = _join_short_leads(_join_term_descriptions(_attach_code_blocks(_blocks(shape), shape), shape), shape)
    passages: list[Passage] = []
    for block in blocks:
        if _is_table(shape, block):
            passages.extend(_table_passages(path, lines, block, kept))
            continue
        term = _is_term_block(shape, block) and not block.starts_section
        for first, last in _pieces(block, shape):
            body = "\n".join(lines[first:last + 1]).rstrip()
            if body.strip():
                kind = _kind(block, shape, code, first, last)
                if term and first > block.first and not _ASCIIDOC_TERM.match(lines[first]):
                    # A piece of a long description keeps its term, as a table row keeps its header:
                    # "The default similarity index is 50%." says nothing without `--find-renames`.
                    body = _term_lines(block, shape) + "\n" + body
                passages.append(Passage(path, kept[first] + 1, kept[last] + 1, block.heading, body, kind, block.trail))
    return passages
