"""The text/event-stream wire form."""

from __future__ import annotations

SSE_HEADERS = [
    (b"content-type", b"text/event-stream; charset=utf-8"),
    (b"cache-control", b"no-cache"),
    # Proxies that buffer responses (nginx by default) would hold the events back.
    (b"x-accel-buffering", b"no"),
]

# Seconds without an event after which a comment line is sent.
KEEPALIVE_SECONDS = 15.0


def sse_event(name: str, data: str) -> bytes:
    """One event; data that spans lines becomes one `data:` line each, which a client joins back
    with newlines."""
    lines = data.replace("\r\n", "\n").replace("\r", "\n").split("\n")
    return (f"event: {name}\n" + "".join(f"data: {line}\n" for line in lines) + "\n").encode()


def sse_comment(text: str) -> bytes:
    return f": {text}\n\n".encode()
