"""What every answer looks like, wherever it is read (the function, the program's --json, a batch
line, the servers): its keys in their order, and the warning a run gives when a cap ended it."""

RESULT_KEYS = ["answer", "related_documents", "metadata"]
METADATA_KEYS = ["model", "endpoint", "elapsed_ms", "tokens_in", "tokens_out", "estimated_cost_micro_usd",
                 "input_usd_per_m_tokens", "output_usd_per_m_tokens", "model_calls", "tool_calls", "read_documents",
                 "read_indexes"]


def cap_warning(cap: str, variable: str) -> str:
    return f"the run stopped at its {cap} ({variable}); its last model call asked for the answer without tools"


MODEL_CALL_CAP_WARNING = cap_warning("model-call cap", "ZORV_DOCS_MAX_MODEL_CALLS")
COST_CAP_WARNING = cap_warning("cost cap", "ZORV_DOCS_MAX_COST_USD")
