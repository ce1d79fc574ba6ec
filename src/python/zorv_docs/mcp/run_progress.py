"""Progress steps of a run: one per model call and one per tool call, numbered from 1."""

from __future__ import annotations

import json

# A tool call's arguments are shown up to this many characters: enough for a path or a query,
# short enough for a client's status line.
ARGUMENTS_SHOWN = 120


def _shown_arguments(arguments: object) -> str:
    text = json.dumps(arguments, ensure_ascii=False, separators=(",", ":"))
    return text if len(text) <= ARGUMENTS_SHOWN else text[: ARGUMENTS_SHOWN - 1] + "…"


class RunSteps:
    """Turns the run's events into numbered progress steps. The end of a call and the model's
    streamed text are not steps of their own."""

    def __init__(self) -> None:
        self.count = 0

    def step(self, kind: str, payload_json: str) -> tuple[int, str] | None:
        """(step number, message) for an event that starts a step, else None."""
        if kind == "model_start":
            message = f"model call {json.loads(payload_json)['call']}"
        elif kind == "tool_call":
            payload = json.loads(payload_json)
            message = f"tool call {payload['name']} {_shown_arguments(payload.get('arguments', {}))}"
        else:
            return None
        self.count += 1
        return self.count, message
