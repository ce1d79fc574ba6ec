"""Markdown as HTML for the page: the answer, and the documents it opens.

Raw HTML in the Markdown is never passed through: the renderer runs with HTML off, so a `<script>`
or an `onerror=` in a document or an answer comes out as text, and its link check drops
`javascript:` and the like. The output holds no inline style (the page's Content-Security-Policy
allows none): table alignment becomes a class.

Each block says which lines of the source it came from (`data-line-start`, `data-line-end`,
1-based, inclusive), so the page can highlight and scroll to the lines of a piece of evidence.
Documents that are not Markdown are shown as their lines, each marked the same way.
"""

from __future__ import annotations

import html

from markdown_it import MarkdownIt

MARKDOWN_SUFFIXES = (".md", ".markdown")

# The blocks that carry their source lines: the smallest ones a passage is made of.
LINE_MARKED = frozenset({"paragraph_open", "heading_open", "fence", "code_block", "tr_open", "list_item_open",
                         "blockquote_open", "hr"})
ALIGN_CLASSES = {"text-align:left": "align-left", "text-align:center": "align-center",
                 "text-align:right": "align-right"}

_markdown = MarkdownIt("commonmark", {"html": False}).enable("table")


def render_markdown(text: str) -> str:
    tokens = _markdown.parse(text)
    for token in tokens:
        if token.type in LINE_MARKED and token.map:
            token.attrSet("data-line-start", str(token.map[0] + 1))
            token.attrSet("data-line-end", str(max(token.map[0] + 1, token.map[1])))
        style = token.attrs.pop("style", None)
        if style in ALIGN_CLASSES:
            token.attrSet("class", ALIGN_CLASSES[style])
    return _markdown.renderer.render(tokens, _markdown.options, {})


def render_plain(text: str) -> str:
    lines = "".join(f'<span data-line-start="{number}" data-line-end="{number}">{html.escape(line)}\n</span>'
                    for number, line in enumerate(text.splitlines(), 1))
    return f'<pre class="plain">{lines}</pre>'


def render_document(path: str, text: str) -> str:
    return render_markdown(text) if path.lower().endswith(MARKDOWN_SUFFIXES) else render_plain(text)
