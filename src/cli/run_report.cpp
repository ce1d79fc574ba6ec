/*
 * Formats a finished run as text. answer_report stacks the answer, the list of sources, a one-line
 * run summary and the cap line; answer_json pretty-prints the answer's JSON form instead, and in
 * that mode main prints cap_line by itself on standard error.
 */
#include "cli/run_report.hpp"

#include <fmt/format.h>

#include "base/json.hpp"

namespace zorv::cli {

namespace {

std::string sources_section(const std::vector<std::string>& documents) {
  if (documents.empty()) return "Sources: none (the answer cites no document the agent read)\n";
  std::string text = "Sources:\n";
  for (const auto& path : documents) text += fmt::format("  - {}\n", path);
  return text;
}

// Singular only for exactly 1, so 0 gives "0 model calls".
std::string plural(std::size_t count, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", count, count == 1 ? one : many);
}

std::string run_summary(const docs::RunMetadata& meta) {
  return fmt::format("{} · {} · {} · {} in / {} out tokens · ${:.6f} · {:.1f}s · model {} at {}\n",
                     plural(meta.model_calls, "model call", "model calls"),
                     plural(meta.tool_calls, "tool call", "tool calls"),
                     plural(meta.read_documents, "document read", "documents read"), meta.tokens_in, meta.tokens_out,
                     static_cast<double>(meta.estimated_cost_micro_usd) / 1e6,
                     static_cast<double>(meta.elapsed_ms) / 1000.0, meta.model, meta.endpoint);
}

}  // namespace

std::string cap_line(const docs::RunMetadata& meta) {
  if (!meta.cap_reached) return "";
  // Any cap other than the cost cap is reported as the model-call cap.
  const bool cost = *meta.cap_reached == docs::kCapMaxCostUsd;
  return fmt::format("Stopped at the {} ({}): the last model call asked for the answer without tools.\n",
                     cost ? "cost cap" : "model-call cap",
                     cost ? "--max-cost-usd, ZORV_DOCS_MAX_COST_USD" : "--max-model-calls, ZORV_DOCS_MAX_MODEL_CALLS");
}

std::string answer_report(const docs::DocsAnswer& answer) {
  return fmt::format("\nAnswer:\n{}\n\n{}{}{}", answer.answer, sources_section(answer.related_documents),
                     run_summary(answer.metadata), cap_line(answer.metadata));
}

std::string answer_json(const docs::DocsAnswer& answer) { return pretty(docs::write_json(answer)) + "\n"; }

}  // namespace zorv::cli
