"""The interpreter lock is released for the whole run, and Ctrl-C aborts a run."""

import os
import signal
import threading
import time

import pytest

import zorv_docs
from scripted_endpoint import Reply, ScriptedEndpoint, text_reply


def test_two_threads_run_at_the_same_time(docs_tree):
    # Neither reply is sent before both requests have arrived: if one call held the interpreter
    # lock for its whole run, the other could not start and the barrier would break.
    both_asked = threading.Barrier(2, timeout=10)
    replies = [text_reply("first"), text_reply("second")]
    for reply in replies:
        reply.before = both_asked.wait
    results, errors = [], []

    def ask(endpoint):
        try:
            results.append(zorv_docs.answer("q?", str(docs_tree), api_key="k", base_url=endpoint.base_url))
        except Exception as error:  # reported below
            errors.append(error)

    with ScriptedEndpoint(replies) as endpoint:
        threads = [threading.Thread(target=ask, args=(endpoint,)) for _ in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=30)
    assert errors == []
    assert sorted(result["answer"] for result in results) == ["first", "second"]


def test_ctrl_c_interrupts_a_run_and_stops_its_call(docs_tree, python_sigint_handler):
    streaming = threading.Event()
    hanging = Reply(chunks=[{"choices": [{"index": 0, "delta": {"content": "thinking"}, "finish_reason": None}]}],
                    hang=True, before=streaming.set)

    def press_ctrl_c():
        streaming.wait(timeout=10)
        time.sleep(0.2)  # let the stream start flowing
        os.kill(os.getpid(), signal.SIGINT)

    with ScriptedEndpoint([hanging]) as endpoint:
        presser = threading.Thread(target=press_ctrl_c)
        presser.start()
        started = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            zorv_docs.answer("q?", str(docs_tree), api_key="k", base_url=endpoint.base_url)
        waited = time.monotonic() - started
        presser.join()
        # The aborted call hung up on the endpoint.
        assert endpoint.disconnected.wait(timeout=5)
    # A generous bound: the run notices the signal within a tenth of a second of its arrival.
    assert waited < 10


def test_ctrl_c_during_a_stall_is_immediate(docs_tree, python_sigint_handler, monkeypatch):
    # The endpoint says nothing at all, and the stall timeout is a minute away: only the interrupt
    # can end this run in time.
    monkeypatch.setenv("ZORV_DOCS_STALL_TIMEOUT_S", "60")
    asked = threading.Event()
    silent = Reply(silent=True, before=asked.set)

    def press_ctrl_c():
        asked.wait(timeout=10)
        time.sleep(0.2)
        os.kill(os.getpid(), signal.SIGINT)

    with ScriptedEndpoint([silent]) as endpoint:
        presser = threading.Thread(target=press_ctrl_c)
        presser.start()
        with pytest.raises(KeyboardInterrupt):
            zorv_docs.answer("q?", str(docs_tree), api_key="k", base_url=endpoint.base_url)
        interrupted = time.monotonic()
        presser.join()
        assert endpoint.disconnected.wait(timeout=5)
    assert len(endpoint.requests) == 1
    # Loose: far below the stall time, which is what would end the run otherwise.
    assert interrupted - endpoint.times[0] < 10
