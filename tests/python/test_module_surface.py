"""The module's surface: one function, its signature, and the errors of bad input."""

import inspect
import types
from pathlib import Path

import pytest

import zorv_docs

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


def test_signature_is_the_documented_one():
    assert str(inspect.signature(zorv_docs.answer)) == SIGNATURE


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
