import os
import signal
from pathlib import Path

import pytest

ENV_VARS = [
    "ZORV_DOCS_PATH",
    "ZORV_DOCS_API_KEY",
    "ZORV_DOCS_BASE_URL",
    "ZORV_DOCS_MODEL",
    "ZORV_DOCS_INPUT_USD_PER_M_TOKENS",
    "ZORV_DOCS_OUTPUT_USD_PER_M_TOKENS",
    "ZORV_DOCS_CONNECT_TIMEOUT_S",
    "ZORV_DOCS_STALL_TIMEOUT_S",
    "ZORV_DOCS_MAX_MODEL_CALLS",
    "ZORV_DOCS_MAX_COST_USD",
]


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    """Every test starts without the module's environment variables."""
    for name in ENV_VARS:
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def python_sigint_handler():
    """Python's own Ctrl-C handler, whatever the test process inherited: a process started in the
    background of a shell without job control ignores SIGINT, and Python then installs no handler."""
    inherited = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, inherited)


@pytest.fixture
def docs_tree(tmp_path) -> Path:
    """A small documentation tree about a made-up tool, with an index document."""
    root = tmp_path / "docs"
    files = {
        "AI_INDEX.md": "# Index\n\n- guide/install.md: installing Quill\n- guide/config.md: configuring Quill\n",
        "guide/install.md": "# Installing Quill\n\nRun `quill setup` once to install Quill.\n",
        "guide/config.md": "# Configuring Quill\n\nSet QUILL_HOME to move the data directory.\n",
        "faq.md": "# FAQ\n\nQuill stores notes as plain text.\n",
    }
    for relative, text in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return root


# Skips the suite expects, each with its reason: {test id or test file: reason}. Any other skip
# fails the run, named with its reason: a dependency the test command installs (Ray, Chromium, the
# local model) that went missing must fail the run, not leave it green with fewer tests.
EXPECTED_SKIPS: dict[str, str] = {}

_unexpected_skips: list[tuple[str, str]] = []


def _skip_reason(report) -> str:
    longrepr = report.longrepr
    if isinstance(longrepr, tuple) and len(longrepr) == 3:
        return str(longrepr[2]).removeprefix("Skipped: ")
    return str(longrepr)


def _note_skip(report) -> None:
    if not report.skipped or hasattr(report, "wasxfail"):
        return
    reason = _skip_reason(report)
    expected = EXPECTED_SKIPS.get(report.nodeid, EXPECTED_SKIPS.get(report.nodeid.split("::", 1)[0]))
    if expected != reason:
        _unexpected_skips.append((report.nodeid, reason))


def pytest_collectreport(report):
    _note_skip(report)


def pytest_runtest_logreport(report):
    _note_skip(report)


def pytest_sessionfinish(session, exitstatus):
    if _unexpected_skips and exitstatus == pytest.ExitCode.OK:
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


def pytest_terminal_summary(terminalreporter):
    if _unexpected_skips:
        terminalreporter.section("skips not listed as expected (tests/python/conftest.py EXPECTED_SKIPS)", red=True)
        for nodeid, reason in _unexpected_skips:
            terminalreporter.line(f"{nodeid}: {reason}")
