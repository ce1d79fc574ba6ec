# Grounded answers, with the documents that support them, from one directory of documentation.

from typing import TypedDict

# The twelve members of a result's metadata, in this order, whether or not a cap ended the run.
class Metadata(TypedDict):
    model: str
    endpoint: str
    elapsed_ms: int
    tokens_in: int
    tokens_out: int
    estimated_cost_micro_usd: int
    input_usd_per_m_tokens: float
    output_usd_per_m_tokens: float
    model_calls: int
    tool_calls: int
    read_documents: int
    read_indexes: int

class Answer(TypedDict):
    answer: str
    related_documents: list[str]
    metadata: Metadata

# Answers `question` from the documents under `docs_path` (or $ZORV_DOCS_PATH).
#
# Limits (timeouts, the caps on model calls and cost) come from the environment:
# ZORV_DOCS_CONNECT_TIMEOUT_S, ZORV_DOCS_STALL_TIMEOUT_S, ZORV_DOCS_MAX_MODEL_CALLS and
# ZORV_DOCS_MAX_COST_USD. A run that a cap ended still answers, and says so with a RuntimeWarning
# naming the cap and its setting (turn it into an error with the warnings module).
#
# Raises ValueError for an empty question or no directory, TypeError for arguments of the wrong
# type, and RuntimeError when the run fails (no API key, bad prices or limits, a missing
# directory, or no final answer from the model); its __cause__ chain holds the reasons.
def answer(
    question: str,
    docs_path: str | None = None,
    api_key: str | None = None,
    base_url: str | None = None,
    model: str | None = None,
    input_usd_per_m_tokens: float | None = None,
    output_usd_per_m_tokens: float | None = None,
) -> Answer: ...
