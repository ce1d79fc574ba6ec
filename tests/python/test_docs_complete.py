"""The documents stay true to the programs: every command-line option is written in its guide,
every ZORV_DOCS_* variable the code reads is in docs/configuration.md (and every one written there
is still read somewhere), and every relative link in the README and the guides resolves, anchors
included.

The options come from the installed programs' own --help, so a new option fails this test until
its guide names it."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
BIN = Path(sys.executable).parent
CONFIGURATION = REPO / "docs" / "configuration.md"
LINKED_DOCUMENTS = sorted([REPO / "README.md", REPO / "CHANGELOG.md", REPO / "bench" / "RESULTS.md",
                           REPO / "bench" / "questions" / "README.md", *(REPO / "docs").rglob("*.md")])

# Each program, the command that prints its help, its guide, and options its help must show (so
# that a help text the pattern below cannot read fails rather than passing with nothing checked).
PROGRAMS = [
    pytest.param([os.environ.get("ZORV_DOCS_CLI") or str(BIN / "zorv-docs"), "--help"], "docs/cli.md",
                 {"--docs", "--batch", "--resume", "--max-cost-usd"}, id="zorv-docs"),
    pytest.param([str(BIN / "zorv-docs-server"), "--help"], "docs/server.md",
                 {"--docs", "--token", "--cors-origin"}, id="zorv-docs-server"),
    pytest.param([str(BIN / "zorv-docs-mcp"), "--help"], "docs/mcp.md",
                 {"--docs", "--http", "--allow-host"}, id="zorv-docs-mcp"),
    pytest.param([sys.executable, "-m", "zorv_docs.local", "serve", "--help"], "docs/local-model.md",
                 {"--upstream", "--upstream-model", "--port"}, id="zorv_docs.local serve"),
    pytest.param([sys.executable, "-m", "zorv_docs.ray_batch", "--help"], "docs/batch.md",
                 {"--address", "--ship-docs", "--jobs-per-worker"}, id="zorv_docs.ray_batch"),
]

# A long option, not part of a longer word or option (`--out` is not `--out-file`).
LONG_OPTION = re.compile(r"(?<![\w-])--[a-z][a-z0-9]*(?:-[a-z0-9]+)*(?![\w-])")
VARIABLE = re.compile(r"\bZORV_DOCS_[A-Z0-9]+(?:_[A-Z0-9]+)*\b")
MACRO_DEFINITION = re.compile(r"^\s*#\s*define\s+(ZORV_DOCS_\w+)", re.MULTILINE)
FENCED_BLOCK = re.compile(r"^```.*?^```[^\n]*$", re.MULTILINE | re.DOTALL)
INLINE_CODE = re.compile(r"`[^`\n]*`")
LINK = re.compile(r"\[[^\]\n]*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#{1,6}\s+(.+?)\s*#*\s*$", re.MULTILINE)


def help_options(command: list[str]) -> set[str]:
    # Wide enough that no help line is wrapped inside an option's name.
    done = subprocess.run(command, capture_output=True, text=True, timeout=60, env={**os.environ, "COLUMNS": "200"})
    assert done.returncode == 0, f"{' '.join(command)} exited with {done.returncode}: {done.stderr}"
    return set(LONG_OPTION.findall(done.stdout))


@pytest.mark.parametrize("command, guide, expected", PROGRAMS)
def test_every_option_is_in_its_guide(command, guide, expected):
    options = help_options(command)
    assert expected <= options, f"--help no longer shows {sorted(expected - options)}; is it read right?"
    written = set(LONG_OPTION.findall((REPO / guide).read_text()))
    assert sorted(options - written) == [], f"options of {command[0]} missing from {guide}"


def source_texts(*folders: str):
    for folder in folders:
        for path in sorted((REPO / folder).rglob("*")):
            # This file names variables only to check them.
            if path.suffix in {".cpp", ".hpp", ".py", ".sh"} and path.is_file() and path != Path(__file__).resolve():
                yield path.read_text(errors="replace")


def variables_read_by(*folders: str) -> set[str]:
    """The ZORV_DOCS_* names the code of these folders uses, less preprocessor macros."""
    texts = list(source_texts(*folders))
    names = {name for text in texts for name in VARIABLE.findall(text)}
    macros = {name for text in texts for name in MACRO_DEFINITION.findall(text)}
    return names - macros


def test_every_variable_the_code_reads_is_in_the_configuration_guide():
    read = variables_read_by("src")
    assert {"ZORV_DOCS_PATH", "ZORV_DOCS_API_KEY", "ZORV_DOCS_SERVER_TOKEN"} <= read
    written = set(VARIABLE.findall(CONFIGURATION.read_text()))
    assert sorted(read - written) == [], "variables missing from docs/configuration.md"


def test_every_variable_in_the_configuration_guide_is_still_read():
    written = set(VARIABLE.findall(CONFIGURATION.read_text()))
    read = variables_read_by("src", "scripts", "tests")
    assert sorted(written - read) == [], "docs/configuration.md names variables nothing reads"


def prose(markdown: str) -> str:
    """The text outside code blocks and code spans, where links and headings are."""
    return INLINE_CODE.sub("", FENCED_BLOCK.sub("", markdown))


def anchors(markdown: str) -> set[str]:
    """The anchors a Markdown renderer gives the headings: lower case, punctuation but `-` and `_`
    dropped, spaces as `-`, and `-1`, `-2` ... after a repeated one."""
    seen: dict[str, int] = {}
    for heading in HEADING.findall(FENCED_BLOCK.sub("", markdown)):
        slug = re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        if count:
            seen[f"{slug}-{count}"] = 1
    return set(seen)


def relative_links(document: Path):
    for target in LINK.findall(prose(document.read_text())):
        if not re.match(r"^[a-z][a-z0-9+.-]*:", target):  # http:, https:, mailto: are not checked
            yield target


@pytest.mark.parametrize("document", LINKED_DOCUMENTS, ids=lambda path: str(path.relative_to(REPO)))
def test_every_relative_link_resolves(document):
    assert document.is_file(), f"{document.relative_to(REPO)} is missing"
    broken = []
    for target in relative_links(document):
        path_part, _, anchor = target.partition("#")
        linked = (document.parent / path_part).resolve() if path_part else document
        if not linked.exists():
            broken.append(f"{target}: no such file")
        elif anchor and linked.suffix == ".md" and anchor not in anchors(linked.read_text()):
            broken.append(f"{target}: no heading with that anchor")
    assert broken == [], f"broken links in {document.relative_to(REPO)}"
