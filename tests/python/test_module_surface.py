"""The module's surface: one function, its signature, the result's exact keys, the warning a cap
gives, and the errors of bad input."""

import inspect
import subprocess
import sys
import types
import json
import warnings
from pathlib import Path

import pytest

import zorv_docs
from result_shape import COST_CAP_WARNING, METADATA_KEYS, MODEL_CALL_CAP_WARNING, RESULT_KEYS
from scripted_endpoint import ScriptedEndpoint, calls_tools_while_offered, text_reply, tool_reply

SIGNATURE = ("(question, docs_path=None, api_key=None, base_url=None, model=None, "
             "input_usd_per_m_tokens=None, output_usd_per_m_tokens=None)")


def _is_submodule(name: str) -> bool:
    value = getattr(zorv_docs, name)
    # The private extension module is never one: it must not reappear on the package.
    return isinstance(value, types.ModuleType) and value.__name__ == f"zorv_docs.{name}" and not name.startswith("_")


def test_module_holds_only_answer():
    # A submodule of the package (zorv_docs.mcp, zorv_docs.ray_batch) is an attribute once any
    # test in this process has imported it; nothing else may be.
    assert [name for name in dir(zorv_docs) if not name.startswith("__") and not _is_submodule(name)] == ["answer"]


def test_the_package_imports_without_the_front_ends_dependencies():
    # A plain install has none of the extras' libraries: importing the package must not need them.
    without_extras = ("import sys; sys.modules.update(dict.fromkeys(['anyio', 'starlette', 'mcp', 'ray'])); "
                      "import zorv_docs; print(zorv_docs.answer.__name__)")
    done = subprocess.run([sys.executable, "-c", without_extras], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "answer\n"), done.stderr


def test_signature_is_the_documented_one():
    assert str(inspect.signature(zorv_docs.answer)) == SIGNATURE


def test_the_package_has_no_documentation_text_of_its_own():
    # The function's text is its signature line alone: nothing follows it.
    assert zorv_docs.__doc__ is None
    assert zorv_docs.answer.__doc__ in (None, "")
    assert zorv_docs.answer.__text_signature__ is not None


FINAL = json.dumps({"answer": "Run quill setup once.", "related_documents": ["guide/install.md"]})

# A model that reads a document whenever it is offered tools: only a cap ends its run. Each of its
# calls costs 1000 x $1/M + 10 x $1.5/M, so a cost cap of $0.002 stops it after two.
reads_until_stopped = calls_tools_while_offered(
    tool_reply([("docs_read", {"path": "guide/install.md"})], prompt_tokens=1000, completion_tokens=10),
    text_reply(FINAL, prompt_tokens=1000, completion_tokens=30))


def reads_once_then_answers(request):
    """A model that reads a document, then answers from it."""
    if any(message["role"] == "tool" for message in request["messages"]):
        return text_reply(FINAL)
    return tool_reply([("docs_read", {"path": "guide/install.md"})])


# How a run ended, its environment, its model, and the one warning it gives (None: no warning).
RUN_ENDINGS = [
    pytest.param({}, reads_once_then_answers, None, id="on-its-own"),
    pytest.param({"ZORV_DOCS_MAX_MODEL_CALLS": "5"}, reads_once_then_answers, None,
                 id="on-its-own-under-a-cap"),
    pytest.param({"ZORV_DOCS_MAX_MODEL_CALLS": "3"}, reads_until_stopped, MODEL_CALL_CAP_WARNING,
                 id="model-call-cap"),
    pytest.param({"ZORV_DOCS_MAX_MODEL_CALLS": "1"}, reads_until_stopped, MODEL_CALL_CAP_WARNING,
                 id="model-call-cap-of-one"),
    pytest.param({"ZORV_DOCS_MAX_COST_USD": "0.002"}, reads_until_stopped, COST_CAP_WARNING, id="cost-cap"),
]


@pytest.mark.parametrize("env, respond, expected_warning", RUN_ENDINGS)
def test_however_the_run_ended_the_result_has_the_documented_keys_and_a_cap_one_warning(
        docs_tree, monkeypatch, env, respond, expected_warning):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    with ScriptedEndpoint([], respond=respond) as endpoint:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = zorv_docs.answer("How do I install Quill?", str(docs_tree), api_key="test-key",
                                      base_url=endpoint.base_url, model="test/model")

    assert list(result) == RESULT_KEYS
    assert list(result["metadata"]) == METADATA_KEYS
    assert result["answer"] == "Run quill setup once."
    if expected_warning is None:
        assert [str(w.message) for w in caught] == []
        return
    assert [(w.category, str(w.message)) for w in caught] == [(RuntimeWarning, expected_warning)]
    # Issued as warnings.warn does from the caller's line, so filters by module and the default
    # "once per location" apply to the caller's code.
    assert caught[0].filename == __file__


@pytest.mark.parametrize("env, expected_warning", [
    pytest.param({"ZORV_DOCS_MAX_MODEL_CALLS": "2"}, MODEL_CALL_CAP_WARNING, id="model-call-cap"),
    pytest.param({"ZORV_DOCS_MAX_COST_USD": "0.002"}, COST_CAP_WARNING, id="cost-cap"),
])
def test_a_caller_can_make_the_cap_warning_an_error(docs_tree, monkeypatch, env, expected_warning):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    with ScriptedEndpoint([], respond=reads_until_stopped) as endpoint:
        with warnings.catch_warnings():
            warnings.simplefilter("error", RuntimeWarning)
            with pytest.raises(RuntimeWarning) as raised:
                zorv_docs.answer("How do I install Quill?", str(docs_tree), api_key="test-key",
                                 base_url=endpoint.base_url, model="test/model")
    assert str(raised.value) == expected_warning


@pytest.mark.parametrize(
    "call, exception, message",
    [
        (lambda d: zorv_docs.answer(), TypeError, None),
        (lambda d: zorv_docs.answer(b"question", str(d)), TypeError, "question"),
        (lambda d: zorv_docs.answer("q?", Path(d)), TypeError, "docs_path"),
        (lambda d: zorv_docs.answer("q?", str(d), api_key=b"k"), TypeError, "api_key"),
        (lambda d: zorv_docs.answer("q?", str(d), api_key="k", input_usd_per_m_tokens="1"), TypeError, None),
        (lambda d: zorv_docs.answer("   ", str(d)), ValueError, "question cannot be empty"),
        (lambda d: zorv_docs.answer("q?"), ValueError, "pass docs_path or set ZORV_DOCS_PATH"),
        (lambda d: zorv_docs.answer("q?", str(d)), RuntimeError, "pass api_key or set ZORV_DOCS_API_KEY"),
        (lambda d: zorv_docs.answer("q?", str(d), api_key="k", input_usd_per_m_tokens=-0.5), RuntimeError,
         "token price must be a finite non-negative number"),
        (lambda d: zorv_docs.answer("q?", str(d), api_key="k", output_usd_per_m_tokens=float("nan")), RuntimeError,
         "token price must be a finite non-negative number"),
        (lambda d: zorv_docs.answer("q?", "", api_key="k"), RuntimeError, "canonicalizing docs root "),
        (lambda d: zorv_docs.answer("q?", str(d / "nowhere"), api_key="k"), RuntimeError,
         f"canonicalizing docs root {{}}"),
        (lambda d: zorv_docs.answer("q?", str(d / "faq.md"), api_key="k"), RuntimeError,
         "docs root is not a directory: {}"),
    ],
)
def test_exception_table(docs_tree, call, exception, message):
    with pytest.raises(exception) as raised:
        call(docs_tree)
    if message is None:
        return
    expected = message.replace("{}", str(docs_tree / ("nowhere" if "canonicalizing" in message else "faq.md")))
    if exception is TypeError:
        assert message in str(raised.value)
    else:
        assert str(raised.value) == expected


@pytest.mark.parametrize("value", ["abc", "", "-1", "inf", "nan"])
def test_bad_price_variable_names_the_variable(docs_tree, monkeypatch, value):
    monkeypatch.setenv("ZORV_DOCS_INPUT_USD_PER_M_TOKENS", value)
    with pytest.raises(RuntimeError) as raised:
        zorv_docs.answer("q?", str(docs_tree), api_key="k")
    assert str(raised.value) == f'parsing ZORV_DOCS_INPUT_USD_PER_M_TOKENS="{value}"'


def test_blank_question_is_refused_before_the_environment_is_read(monkeypatch):
    monkeypatch.setenv("ZORV_DOCS_INPUT_USD_PER_M_TOKENS", "abc")
    with pytest.raises(ValueError, match="question cannot be empty"):
        zorv_docs.answer("  \t ")
