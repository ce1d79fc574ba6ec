#pragma once
// Reading a finished run's log into its result: the final answer, the documents that support it,
// and what the run cost.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "core/record.hpp"

namespace zorv::docs {

// How `RunMetadata::cap_reached` names the cap that stopped a run: after its setting.
inline constexpr std::string_view kCapMaxModelCalls = "max_model_calls";
inline constexpr std::string_view kCapMaxCostUsd = "max_cost_usd";

struct RunMetadata {
  std::string model;
  std::string endpoint;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t tokens_in = 0;
  std::uint64_t tokens_out = 0;
  std::uint64_t estimated_cost_micro_usd = 0;
  double input_usd_per_m_tokens = 0;
  double output_usd_per_m_tokens = 0;
  std::size_t model_calls = 0;
  std::size_t tool_calls = 0;
  std::size_t read_documents = 0;
  std::size_t read_indexes = 0;
  // The cap whose last call, made without tools, gave the answer; nothing for a run that ended
  // on its own. Not part of the result object: callers see it beside the result (the program's
  // report, a batch line's own member, a warning from the module).
  std::optional<std::string> cap_reached;
  bool operator==(const RunMetadata&) const = default;
};

struct DocsAnswer {
  std::string answer;
  std::vector<std::string> related_documents;  // sorted, unique, root-relative slash paths
  RunMetadata metadata;
  bool operator==(const DocsAnswer&) const = default;
};

// The result object, fields in declaration order: the answer, its documents and the twelve
// metadata members up to `read_indexes`, nothing more, whether a cap ended the run or not.
OrderedJson write_json(const DocsAnswer& answer);

// Fails only when the log holds no model output without tool calls.
Result<DocsAnswer> build_answer(std::span<const core::LogEntry> log, const DocsConfig& config,
                                std::chrono::nanoseconds elapsed);

// The steps of `build_answer`, for its tests and its fuzz target.
namespace detail {

// The JSON object the model was asked to end with, or its text as the answer when it is not one.
struct AnswerPayload {
  std::string answer;
  std::vector<std::string> related_documents;

  static AnswerPayload from_model_text(std::string_view text);
};

// The text inside a Markdown code fence (optionally labelled json or JSON); other text unchanged.
std::string_view strip_json_fence(std::string_view text);

// The documents and index documents a run read, as root-relative paths.
struct ReadSets {
  std::set<std::string> documents;
  std::set<std::string> indexes;
};

ReadSets read_document_sets(std::span<const core::LogEntry> log);

// The model's list narrowed to documents the run read (never index documents, never paths that
// climb or are absolute); every read document when nothing usable remains. Sorted.
std::vector<std::string> sanitize_related_documents(std::vector<std::string> model_related,
                                                    const std::set<std::string>& fallback_read_docs);

struct UsageTotals {
  std::uint64_t tokens_in = 0;
  std::uint64_t tokens_out = 0;
  std::size_t model_calls = 0;
  std::size_t tool_calls = 0;
  bool operator==(const UsageTotals&) const = default;
};

UsageTotals usage_totals(std::span<const core::LogEntry> log);

// Tokens times dollars per million tokens is micro-dollars: rounded half away from zero,
// saturating at 0 and at the largest u64.
std::uint64_t estimate_cost_micro_usd(std::uint64_t tokens_in, std::uint64_t tokens_out, double in_usd_per_m,
                                      double out_usd_per_m);

// Why a log has no final answer: its newest failure, or what it holds.
Error missing_final_answer_error(std::span<const core::LogEntry> log);

// The readable text of an error value: its "message", else its "error", else its JSON.
std::string value_message(const Json& value);

}  // namespace detail

}  // namespace zorv::docs
