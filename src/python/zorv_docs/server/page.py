"""GET /: the page, one self-contained HTML file of the package.

Its script and style are inline, so the Content-Security-Policy names them by hash: nothing but
them runs, and the page talks only to this server.
"""

from __future__ import annotations

import base64
import hashlib
import re
from importlib import resources

from starlette.requests import Request
from starlette.responses import HTMLResponse


def inline_hashes(html: str, tag: str) -> list[str]:
    blocks = re.findall(rf"<{tag}>(.*?)</{tag}>", html, flags=re.DOTALL)
    return [f"'sha256-{base64.b64encode(hashlib.sha256(block.encode()).digest()).decode()}'" for block in blocks]


def content_security_policy(html: str) -> str:
    return "; ".join([
        "default-src 'none'",
        "script-src " + " ".join(inline_hashes(html, "script")),
        "style-src " + " ".join(inline_hashes(html, "style")),
        "connect-src 'self'",
        "img-src 'self' data:",
        "base-uri 'none'",
        "form-action 'none'",
        "frame-ancestors 'self'",
    ])


class Page:
    def __init__(self) -> None:
        self.html = resources.files(__package__).joinpath("page.html").read_text(encoding="utf-8")
        self.headers = {
            "Content-Security-Policy": content_security_policy(self.html),
            "X-Content-Type-Options": "nosniff",
            "Referrer-Policy": "no-referrer",
            "Cache-Control": "no-cache",
        }

    async def respond(self, request: Request) -> HTMLResponse:
        return HTMLResponse(self.html, headers=self.headers)
