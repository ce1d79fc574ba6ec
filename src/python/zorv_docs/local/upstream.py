"""The chat server the small model runs in, reached through its ordinary /v1/chat/completions.

Plain messages in, the reply's text and token counts out: no tools and no template of ours, so the
model's own chat template serves on any OpenAI-compatible server.
"""

from __future__ import annotations

import json
import urllib.error
import urllib.parse
import urllib.request
from dataclasses import dataclass

from .._bridge import repr_without_secrets

# A reply is a call or a sentence or two; this ends one that runs away.
MAX_REPLY_TOKENS = 256
TIMEOUT_SECS = 600.0


class UpstreamError(RuntimeError):
    """The chat server failed or answered with something that is not a chat completion."""


@dataclass(frozen=True)
class Completion:
    text: str
    prompt_tokens: int
    completion_tokens: int


@dataclass(frozen=True)
class Upstream:
    base_url: str  # ".../v1"
    model: str
    api_key: str | None = None
    timeout: float = TIMEOUT_SECS

    __repr__ = repr_without_secrets

    def complete(self, messages: list[dict], max_tokens: int = MAX_REPLY_TOKENS) -> Completion:
        body = json.dumps({"model": self.model, "messages": messages, "stream": False, "temperature": 0,
                           "max_tokens": max_tokens}).encode()
        headers = {"Content-Type": "application/json"}
        if self.api_key:
            headers["Authorization"] = f"Bearer {self.api_key}"
        request = urllib.request.Request(self.base_url.rstrip("/") + "/chat/completions", data=body, headers=headers)
        try:
            with _opener(self.base_url).open(request, timeout=self.timeout) as response:
                reply = json.load(response)
        except urllib.error.HTTPError as error:
            detail = error.read(300).decode("utf-8", "replace")
            if self.api_key and self.api_key in detail:  # a server that echoes the request's headers
                detail = "(its body repeats the key sent to it, so it is not shown)"
            raise UpstreamError(f"the chat server answered HTTP {error.code}: {detail}") from None
        except (urllib.error.URLError, OSError) as error:
            reason = getattr(error, "reason", error)
            raise UpstreamError(f"cannot reach the chat server at {self.base_url}: {reason}") from None
        except ValueError:
            raise UpstreamError("the chat server's reply is not JSON") from None
        return _completion(reply)


def _opener(url: str) -> urllib.request.OpenerDirector:
    """A server on this machine is reached directly, whatever proxy the environment names."""
    host = urllib.parse.urlsplit(url).hostname or ""
    if host in ("127.0.0.1", "localhost", "::1"):
        return urllib.request.build_opener(urllib.request.ProxyHandler({}))
    return urllib.request.build_opener()


def _completion(reply) -> Completion:
    try:
        message = reply["choices"][0]["message"]
        text = message.get("content") or ""
    except (KeyError, IndexError, TypeError, AttributeError):
        raise UpstreamError("the chat server's reply holds no choices[0].message") from None
    usage = reply.get("usage") if isinstance(reply.get("usage"), dict) else {}
    return Completion(str(text), int(usage.get("prompt_tokens") or 0), int(usage.get("completion_tokens") or 0))
