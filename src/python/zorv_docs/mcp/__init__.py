"""An MCP server over one directory of documentation: the seven docs tools, each the run's own
tool confined to the docs root, and `docs_answer`, the whole question-answering run.

    zorv-docs-mcp --docs DIR                   # stdio, for a client that starts the server
    zorv-docs-mcp --docs DIR --http --port N   # Streamable HTTP at http://127.0.0.1:N/mcp

The MCP SDK is an optional dependency: `pip install 'zorv_docs[mcp]'`. `build_server` in
`zorv_docs.mcp.server` gives the server itself, for any transport of the SDK.
"""
