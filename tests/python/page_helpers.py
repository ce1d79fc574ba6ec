"""What the page tests share: the system's chromium driven by Playwright, a page that records script
errors and refused content, and screenshots kept as test artifacts."""

from __future__ import annotations

import shutil
from pathlib import Path

import pytest

# The test command installs it: without it the page tests fail, never skip.
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")

# Screenshots the page tests take, kept after the run for a person to look at.
ARTIFACTS = Path(__file__).resolve().parents[2] / "build" / "test-artifacts" / "page"


@pytest.fixture(scope="module")
def browser():
    from playwright.sync_api import sync_playwright

    assert CHROMIUM is not None, "no chromium browser on this machine (scripts/install-deps.sh installs Debian's)"
    with sync_playwright() as playwright:
        browser = playwright.chromium.launch(executable_path=CHROMIUM, headless=True)
        yield browser
        browser.close()


def watched(page):
    page.problems = []  # script errors and refused content (a Content-Security-Policy violation)
    page.on("pageerror", lambda error: page.problems.append(str(error)))
    page.on("console", lambda message: page.problems.append(message.text) if message.type == "error" else None)
    return page


@pytest.fixture
def page(browser):
    context = browser.new_context()
    yield watched(context.new_page())
    context.close()


def screenshot(page, name: str) -> Path:
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    path = ARTIFACTS / f"{name}.png"
    page.screenshot(path=str(path), full_page=True)
    print(f"screenshot: {path}")
    return path
