"""The reading aid for small local models: an OpenAI-compatible adapter between a run and a chat
server.

A run's requests come in as they would go to any endpoint. The adapter reads the conversation
(the question, the calls made and their JSON results), decides the next step by the aid's rules
(next_step), shows the small model only what it needs (view: passages, not whole documents),
sends it plain chat messages through the server's ordinary /v1/chat/completions (upstream),
reads its bare-JSON calls (calls) and streams back standard `tool_calls` deltas or the final
answer (events, front). `python -m zorv_docs.local serve` runs it (serve).
"""

from .adapter import Adapter, Reply
from .front import AdapterServer
from .upstream import Upstream, UpstreamError

__all__ = ["Adapter", "AdapterServer", "Reply", "Upstream", "UpstreamError"]
