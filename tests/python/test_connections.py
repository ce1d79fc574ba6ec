"""Runs in one process share their connections to the endpoint."""

import threading

import zorv_docs
from scripted_endpoint import ScriptedEndpoint, text_reply, tool_reply


def reads_then_answers(request):
    if any(message.get("role") == "tool" for message in request["messages"]):
        return text_reply('{"answer": "Run quill setup.", "related_documents": ["guide/install.md"]}')
    return tool_reply([("docs_read", {"path": "guide/install.md"})])


def ask(endpoint, docs_tree):
    result = zorv_docs.answer("How do I install Quill?", str(docs_tree), api_key="k", base_url=endpoint.base_url)
    assert result["answer"] == "Run quill setup."


def test_many_runs_one_after_another_use_one_connection(docs_tree):
    with ScriptedEndpoint([], respond=reads_then_answers) as endpoint:
        for _ in range(20):
            ask(endpoint, docs_tree)
        assert len(endpoint.requests) == 40
        assert endpoint.connections == 1


def test_runs_on_several_threads_use_a_connection_per_thread_at_most(docs_tree):
    threads, runs_each = 4, 5
    errors = []

    def runs(endpoint):
        try:
            for _ in range(runs_each):
                ask(endpoint, docs_tree)
        except Exception as error:  # reported below
            errors.append(error)

    with ScriptedEndpoint([], respond=reads_then_answers) as endpoint:
        for _ in range(2):  # the second round finds the first round's connections open
            workers = [threading.Thread(target=runs, args=(endpoint,)) for _ in range(threads)]
            for worker in workers:
                worker.start()
            for worker in workers:
                worker.join(timeout=60)
        assert errors == []
        assert len(endpoint.requests) == 2 * threads * runs_each * 2
        assert 1 <= endpoint.connections <= threads


def test_a_forked_child_makes_connections_of_its_own(docs_tree):
    # Both processes writing to one socket would mix their requests: the child must leave the
    # parent's connection alone, and the parent must still have it afterwards.
    import os

    with ScriptedEndpoint([], respond=reads_then_answers) as endpoint:
        ask(endpoint, docs_tree)
        assert endpoint.connections == 1
        child = os.fork()
        if child == 0:  # the child: one run, then out without running the parent's clean-up
            try:
                ask(endpoint, docs_tree)
                code = 0
            except BaseException:
                code = 1
            os._exit(code)
        _, status = os.waitpid(child, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        assert endpoint.connections == 2
        ask(endpoint, docs_tree)
        assert endpoint.connections == 2  # the parent's connection is still its own, and still open
        assert len(endpoint.requests) == 6
