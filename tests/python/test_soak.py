"""Many runs in one process hold no memory or descriptors per run."""

import zorv_docs
from process_stats import open_descriptors, resident_bytes
from scripted_endpoint import ScriptedEndpoint, text_reply, tool_reply


def searches_then_answers(request):
    if any(message.get("role") == "tool" for message in request["messages"]):
        return text_reply('{"answer": "Run quill setup.", "related_documents": ["guide/install.md"]}')
    return tool_reply([("docs_search", {"query": "install"}), ("docs_read", {"path": "guide/install.md"})])


def test_runs_in_one_process_do_not_accumulate_memory_or_descriptors(docs_tree):
    # A leak of tens of kilobytes a run grows the resident set by megabytes over these runs; what
    # the allocator keeps after the warm-up stays well under the bound.
    warmup, runs, bound = 30, 300, 3 << 20
    with ScriptedEndpoint([], respond=searches_then_answers, keep_requests=False) as endpoint:
        def one_run():
            result = zorv_docs.answer("How do I install Quill?", str(docs_tree), api_key="k",
                                      base_url=endpoint.base_url, model="m")
            assert result["related_documents"] == ["guide/install.md"]

        for _ in range(warmup):
            one_run()
        rss, fds = resident_bytes(), open_descriptors()
        for _ in range(runs):
            one_run()
        growth = resident_bytes() - rss
        assert growth < bound, f"resident set grew {growth} bytes over {runs} runs"
        # A connection may be open at either count (both ends live in this process).
        assert open_descriptors() <= fds + 2, "descriptors grew"
