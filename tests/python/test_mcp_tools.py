"""The seven docs tools through the MCP server, with the SDK's in-process client: the tool table,
the results next to the run's own tool calls, confinement to the docs root, and bad calls."""

import json
import os

import pytest
from mcp.shared.exceptions import MCPError

from mcp_support import CLIENT_MODES, mcp_client, only_text
from zorv_docs import _core

pytestmark = pytest.mark.anyio

SECRET = "TOP SECRET outside the docs root"


@pytest.fixture
def anyio_backend():
    return "asyncio"


@pytest.fixture
def escape_tree(docs_tree):
    """The docs tree with a secret beside it, and links inside it that lead to the secret."""
    outside = docs_tree.parent / "outside"
    outside.mkdir()
    (outside / "secret.md").write_text(f"# {SECRET}\n\n{SECRET}\n")
    (docs_tree / "secret-link.md").symlink_to(outside / "secret.md")
    (docs_tree / "outside-link").symlink_to(outside, target_is_directory=True)
    return docs_tree


@pytest.mark.parametrize("mode", CLIENT_MODES)
async def test_tool_table_is_the_runs_table_with_docs_answer_last(docs_tree, mode):
    definitions = json.loads(_core._tool_definitions())
    async with mcp_client(docs_tree, mode) as client:
        tools = (await client.list_tools()).tools

    assert [tool.name for tool in tools] == [d["name"] for d in definitions] + ["docs_answer"]
    assert {tool.name for tool in tools[:-1]} == {
        "docs_list", "docs_search", "docs_read", "docs_read_range", "docs_read_many", "docs_read_range_many",
        "docs_outline",
    }
    for tool, definition in zip(tools, definitions):
        assert tool.description == definition["description"]
        assert tool.input_schema == definition["parameters"]
        annotations = tool.annotations
        assert (annotations.read_only_hint, annotations.destructive_hint, annotations.open_world_hint) == (
            True, False, False), tool.name
    answer = tools[-1]
    assert answer.input_schema["required"] == ["question"]
    assert answer.annotations.read_only_hint is True
    # It talks to a model endpoint: not a closed world; asked again, it asks the model again, which
    # may answer otherwise: not idempotent.
    assert answer.annotations.open_world_hint is True
    assert (answer.annotations.destructive_hint, answer.annotations.idempotent_hint) == (False, False)


# Each call's MCP result against the same call made in-process on the run's tool body.
SAME_AS_THE_RUN = [
    ("docs_list", {"recursive": True}),
    ("docs_search", {"query": "quill"}),
    ("docs_read", {"path": "guide/install.md"}),
    ("docs_read_range", {"path": "guide/config.md", "start_line": 3, "end_line": 3}),
    ("docs_read_many", {"paths": ["faq.md", "guide/install.md", "missing.md"]}),
    ("docs_read_range_many", {"ranges": [{"path": "faq.md", "start_line": 1, "end_line": 1}]}),
    ("docs_outline", {}),
    ("docs_read", {"path": "missing.md"}),
    ("docs_read_range", {"path": "faq.md", "start_line": 0}),
    ("docs_search", {"query": ""}),
]


@pytest.mark.parametrize(("name", "arguments"), SAME_AS_THE_RUN)
async def test_result_is_the_runs_result_text(docs_tree, name, arguments):
    expected_text, expected_error = _core._DocsTools(str(docs_tree)).call(name, json.dumps(arguments))
    async with mcp_client(docs_tree) as client:
        result = await client.call_tool(name, arguments)

    assert result.is_error is expected_error
    if expected_error:
        # The text of an error is the tool's own message, the one a run's model reads.
        assert only_text(result) == json.loads(expected_text)["error"]
    else:
        assert only_text(result) == expected_text


def _escapes(root):
    """(how it escapes, path) for a file and for a directory outside the root."""
    outside = root.parent / "outside"
    return {
        "file": [("dot-dot", "../outside/secret.md"), ("absolute", str(outside / "secret.md")),
                 ("symlink", "secret-link.md"), ("through a linked directory", "outside-link/secret.md")],
        "directory": [("dot-dot", ".."), ("absolute", str(outside)), ("symlink", "outside-link")],
    }


# (tool, what its path names, the arguments for a path). The tools that take many paths report a
# refused one in their result's "errors" and read the others; the rest fail as a whole.
ESCAPING_CALLS = [
    ("docs_read", "file", lambda path: {"path": path}),
    ("docs_read_range", "file", lambda path: {"path": path, "start_line": 1}),
    ("docs_read_many", "file", lambda path: {"paths": [path, "faq.md"]}),
    ("docs_read_range_many", "file", lambda path: {"ranges": [{"path": path, "start_line": 1}]}),
    ("docs_search", "file", lambda path: {"query": "secret", "path": path}),
    ("docs_search", "directory", lambda path: {"query": "secret", "path": path}),
    ("docs_list", "directory", lambda path: {"path": path, "recursive": True}),
    ("docs_outline", "file", lambda path: {"path": path}),
    ("docs_outline", "directory", lambda path: {"path": path}),
]


@pytest.mark.parametrize(("name", "kind", "arguments"), ESCAPING_CALLS,
                         ids=[f"{name}-{kind}" for name, kind, _ in ESCAPING_CALLS])
async def test_no_tool_reads_outside_the_docs_root(escape_tree, name, kind, arguments):
    async with mcp_client(escape_tree) as client:
        for how, path in _escapes(escape_tree)[kind]:
            result = await client.call_tool(name, arguments(path))
            text = only_text(result)
            assert SECRET not in text, (how, path)
            if name.endswith("_many"):
                assert result.is_error is False
                body = json.loads(text)
                assert [error["path"] for error in body["errors"]] == [path], how
                assert all(doc["path"] == "faq.md" for doc in body["documents"]), how
            else:
                assert result.is_error is True, (how, path, text)


async def test_walks_of_the_root_leave_out_links_that_lead_out(escape_tree):
    async with mcp_client(escape_tree) as client:
        found = [only_text(await client.call_tool("docs_search", {"query": "top secret"})),
                 only_text(await client.call_tool("docs_outline", {})),
                 only_text(await client.call_tool("docs_list", {"recursive": True}))]
    for text in found:
        assert SECRET not in text


# Calls the run's tools refuse, each with the tool's own message; the server answers the next call.
# (A bad optional argument is not among them: the run's tools take it as absent.)
BAD_CALLS = [
    ("docs_read", {}, "docs_read requires string `path`"),
    ("docs_read", {"path": 7}, "docs_read requires string `path`"),
    ("docs_read_range", {"path": "faq.md"}, "docs_read_range requires integer `start_line`"),
    ("docs_read_range", {"path": "faq.md", "start_line": "one"}, "docs_read_range requires integer `start_line`"),
    ("docs_search", {"query": 5}, "docs_search requires string `query`"),
    ("docs_read_many", {"paths": []}, "docs_read_many paths cannot be empty"),
    ("docs_read_range_many", {"ranges": "faq.md"}, "docs_read_range_many requires array `ranges`"),
]


@pytest.mark.parametrize(("name", "arguments", "message"), BAD_CALLS)
async def test_bad_arguments_are_a_tool_error_and_the_server_goes_on(docs_tree, name, arguments, message):
    async with mcp_client(docs_tree) as client:
        result = await client.call_tool(name, arguments)
        assert result.is_error is True
        assert only_text(result) == message
        follow_up = await client.call_tool("docs_read", {"path": "faq.md"})
    assert json.loads(only_text(follow_up))["path"] == "faq.md"


async def test_an_unknown_tool_is_a_protocol_error_and_the_server_goes_on(docs_tree):
    async with mcp_client(docs_tree) as client:
        with pytest.raises(MCPError, match="unknown tool: docs_write"):
            await client.call_tool("docs_write", {"path": "x"})
        follow_up = await client.call_tool("docs_list", {})
    assert follow_up.is_error is False


def test_a_missing_docs_root_is_the_runs_error(tmp_path):
    from zorv_docs.mcp.server import build_server
    from zorv_docs._bridge import RunSettings

    with pytest.raises(RuntimeError, match="docs root"):
        build_server(RunSettings(docs_path=str(tmp_path / "missing")))
    (tmp_path / "file.md").write_text("x")
    with pytest.raises(RuntimeError, match="not a directory"):
        build_server(RunSettings(docs_path=os.fspath(tmp_path / "file.md")))
