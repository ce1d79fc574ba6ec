/*
 * Turns the log of a finished run into a DocsAnswer, or into an error when the run has no answer.
 * build_answer takes the newest model output that calls no tool and parses its text as the JSON
 * payload, falling back to plain text. It then collects the paths that tool results report as read
 * and totals token usage and call counts from ended operations. The model's related documents are
 * narrowed to the read ones. When no such output exists, missing_final_answer_error explains why,
 * using the newest failed or cancelled operation or counts of what the log holds.
 */
#include "app/answer.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include "base/text.hpp"
#include "tools/confinement/doc_files.hpp"
#include "tools/table/definitions.hpp"

namespace zorv::docs {

namespace {

// The Markdown fence that strip_json_fence removes from the start and, if present, from the end.
constexpr std::string_view kFence = "```";

// The newest model output that calls no tool: the answer. Later outputs that call tools never are.
const core::ModelOutput* final_output(std::span<const core::LogEntry> log) {
  // Walking newest first and returning at the first match means an earlier tool-free output is
  // ignored when a later one exists; nullptr means every output called tools, or there were none.
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    const auto* output = std::get_if<core::record::ModelOutput>(&it->record);
    if (output != nullptr && output->output.tool_calls.empty()) return &output->output;
  }
  return nullptr;
}

// Keeps only the string elements and silently drops the rest, so ["a", 3, "b"] gives {"a", "b"}; a
// value that is not an array gives an empty list.
std::vector<std::string> string_elements(const Json& value) {
  std::vector<std::string> strings;
  if (!value.is_array()) return strings;
  for (const Json& element : value) {
    if (element.is_string()) strings.push_back(element.get<std::string>());
  }
  return strings;
}

// Loops so that every leading "./" goes, e.g. "././a.md" becomes "a.md"; only that exact
// two-character prefix is removed.
std::string strip_leading_dot_slashes(std::string_view path) {
  while (path.starts_with("./")) path.remove_prefix(2);
  return std::string(path);
}

// True for a path with any root part, such as "/a", and for any ".." component anywhere in the
// path, such as "a/../b".
bool climbs_or_is_rooted(const std::string& path) {
  const std::filesystem::path fs_path(path);
  if (fs_path.is_absolute() || fs_path.has_root_path()) return true;
  return std::ranges::any_of(fs_path, [](const std::filesystem::path& part) { return part == ".."; });
}

}  // namespace

OrderedJson write_json(const DocsAnswer& answer) {
  const RunMetadata& m = answer.metadata;
  OrderedJson metadata = {
      {"model", m.model},
      {"endpoint", m.endpoint},
      {"elapsed_ms", m.elapsed_ms},
      {"tokens_in", m.tokens_in},
      {"tokens_out", m.tokens_out},
      {"estimated_cost_micro_usd", m.estimated_cost_micro_usd},
      {"input_usd_per_m_tokens", m.input_usd_per_m_tokens},
      {"output_usd_per_m_tokens", m.output_usd_per_m_tokens},
      {"model_calls", m.model_calls},
      {"tool_calls", m.tool_calls},
      {"read_documents", m.read_documents},
      {"read_indexes", m.read_indexes},
  };
  // The answer and related_documents come before metadata; OrderedJson keeps keys in insertion
  // order, so the output follows this layout.
  return OrderedJson{
      {"answer", answer.answer}, {"related_documents", answer.related_documents}, {"metadata", std::move(metadata)}};
}

namespace detail {

// Stripping starts only when the text begins with a fence. The closing fence is removed only when
// it ends the text exactly, so words after it leave it in place and the later parse fails.
// Example: "```json\n{\"answer\":\"x\"}\n```" becomes "{\"answer\":\"x\"}".
std::string_view strip_json_fence(std::string_view text) {
  if (!text.starts_with(kFence)) return text;
  text.remove_prefix(kFence.size());
  if (text.starts_with("json")) {
    text.remove_prefix(4);
  } else if (text.starts_with("JSON")) {
    text.remove_prefix(4);
  }
  while (!text.empty() && (text.front() == '\r' || text.front() == '\n')) text.remove_prefix(1);
  if (text.ends_with(kFence)) text.remove_suffix(kFence.size());
  return trim_space(text);
}

// Parsing does not throw. When the parse fails, the whole trimmed text, fence included, becomes
// the answer. Valid JSON without a string "answer", e.g. {"answer": 5}, also keeps the raw trimmed
// text as the answer, but related_documents are still read from it when present.
AnswerPayload AnswerPayload::from_model_text(std::string_view text) {
  const std::string_view trimmed = trim_space(text);
  const Json parsed = Json::parse(strip_json_fence(trimmed), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return AnswerPayload{std::string(trimmed), {}};
  AnswerPayload payload;
  const auto answer = parsed.is_object() ? parsed.find("answer") : parsed.end();
  if (parsed.is_object() && answer != parsed.end() && answer->is_string()) {
    payload.answer = std::string(trim_space(answer->get_ref<const std::string&>()));
  } else {
    payload.answer = std::string(trimmed);
  }
  if (parsed.is_object() && parsed.contains("related_documents")) {
    payload.related_documents = string_elements(parsed["related_documents"]);
  }
  return payload;
}

namespace {

// Adds the "path" of one read result to the documents or the indexes.
void collect_read_path(ReadSets& read, const Json& value) {
  if (!value.is_object()) return;
  const auto path = value.find("path");
  if (path == value.end() || !path->is_string()) return;
  const std::string& text = path->get_ref<const std::string&>();
  const auto flag = value.find("is_index");
  // An explicit boolean "is_index" wins; without one, is_ai_index decides from the path itself.
  const bool is_index = (flag != value.end() && flag->is_boolean()) ? flag->get<bool>() : is_ai_index(text);
  (is_index ? read.indexes : read.documents).insert(text);
}

}  // namespace

// Only results of tools that have a definition count. The definition's documents mode says whether
// the result is one document, an object listing them under "documents", or neither. The sets drop
// duplicates, so a path read twice counts once.
ReadSets read_document_sets(std::span<const core::LogEntry> log) {
  ReadSets read;
  for (const auto& entry : log) {
    const auto* result = std::get_if<core::record::ToolResult>(&entry.record);
    if (result == nullptr) continue;
    const ToolDefinition* tool = find_tool_definition(result->name);
    if (tool == nullptr) continue;
    switch (tool->documents) {
      case ResultDocuments::None: break;
      case ResultDocuments::Itself: collect_read_path(read, result->result); break;
      case ResultDocuments::Listed: {
        if (!result->result.is_object()) break;
        const auto documents = result->result.find("documents");
        if (documents == result->result.end() || !documents->is_array()) break;
        for (const Json& document : *documents) collect_read_path(read, document);
        break;
      }
    }
  }
  return read;
}

// Each entry is trimmed and loses any leading "./" before the checks, so " ./a.md " matches a read
// "a.md". Example: with read {"a.md", "b.md"}, the list {"a.md", "../b.md", "c.md"} gives
// {"a.md"}, and a list with nothing usable gives {"a.md", "b.md"}. Building the result from a
// std::set makes it sorted and unique.
std::vector<std::string> sanitize_related_documents(std::vector<std::string> model_related,
                                                    const std::set<std::string>& fallback_read_docs) {
  std::set<std::string> kept;
  for (const std::string& listed : model_related) {
    const std::string path = strip_leading_dot_slashes(trim_space(listed));
    if (path.empty() || is_ai_index(path) || !fallback_read_docs.contains(path) || climbs_or_is_rooted(path)) continue;
    kept.insert(path);
  }
  // When nothing is kept and nothing was read, the result is empty.
  const std::set<std::string>& chosen = kept.empty() ? fallback_read_docs : kept;
  return std::vector<std::string>(chosen.begin(), chosen.end());
}

// Each ended operation with usage counts as a model call and adds its tokens. One without usage
// and without a model selector counts as a tool call. A model operation that ended without usage
// counts as neither.
UsageTotals usage_totals(std::span<const core::LogEntry> log) {
  UsageTotals totals;
  for (const auto& entry : log) {
    const auto* ended = std::get_if<core::record::OpEnded>(&entry.record);
    if (ended == nullptr) continue;
    if (ended->meta.usage) {
      totals.tokens_in += ended->meta.usage->input_tokens;
      totals.tokens_out += ended->meta.usage->output_tokens;
      ++totals.model_calls;
    } else if (!ended->meta.model) {
      ++totals.tool_calls;
    }
  }
  return totals;
}

// Example: 1,000 tokens in at 3.0 and 500 out at 15.0 give 3,000 + 7,500 = 10,500 micro-dollars,
// or $0.0105.
std::uint64_t estimate_cost_micro_usd(std::uint64_t tokens_in, std::uint64_t tokens_out, double in_usd_per_m,
                                      double out_usd_per_m) {
  const double cost =
      std::round(static_cast<double>(tokens_in) * in_usd_per_m + static_cast<double>(tokens_out) * out_usd_per_m);
  // NaN, zero and negative totals, which negative prices can produce, all give 0.
  if (std::isnan(cost) || cost <= 0.0) return 0;
  // 2^64 as a double; anything at or above it saturates.
  constexpr double kLimit = 18446744073709551616.0;
  if (cost >= kLimit) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(cost);
}

std::string value_message(const Json& value) {
  if (value.is_object()) {
    const auto message = value.find("message");
    if (message != value.end() && message->is_string()) return message->get<std::string>();
    const auto error = value.find("error");
    // A "message" that is not a string falls through to "error"; an "error" that is not a string
    // is serialized with compact rather than dropped.
    if (error != value.end()) return error->is_string() ? error->get<std::string>() : compact(*error);
  }
  return compact(value);
}

namespace {

// "model" for operations that carry a model selector, "tool" otherwise.
std::string_view op_kind(const core::OpMeta& meta) { return meta.model ? "model" : "tool"; }

// The verb carries its own spaces and colon, giving text like "tool operation <op> failed:
// <message>".
std::string ended_message(const core::record::OpEnded& ended, std::string_view verb, const Json& value) {
  return std::string(op_kind(ended.meta)) + " operation " + core::to_string(ended.op) + std::string(verb) +
         value_message(value);
}

// The newest failed or cancelled operation, as a message.
std::optional<std::string> last_terminal_error(std::span<const core::LogEntry> log) {
  // Newest first, so the latest error or cancellation is the one reported; operations that ended
  // well are passed over.
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    const auto* ended = std::get_if<core::record::OpEnded>(&it->record);
    if (ended == nullptr) continue;
    if (const auto* error = std::get_if<core::outcome::Error>(&ended->outcome)) {
      return ended_message(*ended, " failed: ", error->error);
    }
    if (const auto* cancelled = std::get_if<core::outcome::Cancelled>(&ended->outcome)) {
      return ended_message(*ended, " was cancelled with partial output: ", cancelled->partial);
    }
  }
  return std::nullopt;
}

}  // namespace

Error missing_final_answer_error(std::span<const core::LogEntry> log) {
  // Without any failure, the message reports counts instead, e.g. "log contains 3 model output(s)
  // and 0 tool result(s)".
  if (auto message = last_terminal_error(log)) return Error("model did not produce a final answer; " + *message);
  const auto count = [&](auto is_kind) {
    return std::ranges::count_if(log, [&](const core::LogEntry& e) { return is_kind(e.record); });
  };
  const auto outputs =
      count([](const core::Record& r) { return std::holds_alternative<core::record::ModelOutput>(r); });
  const auto results = count([](const core::Record& r) { return std::holds_alternative<core::record::ToolResult>(r); });
  return Error("model did not produce a final answer; log contains " + std::to_string(outputs) +
               " model output(s) and " + std::to_string(results) + " tool result(s)");
}

}  // namespace detail

Result<DocsAnswer> build_answer(std::span<const core::LogEntry> log, const DocsConfig& config,
                                std::chrono::nanoseconds elapsed) {
  using namespace detail;
  // The payload, the read sets and the totals each scan the whole log on their own. Elapsed time
  // is cut down to whole milliseconds.
  const core::ModelOutput* final_answer = final_output(log);
  if (final_answer == nullptr) return std::unexpected(missing_final_answer_error(log));
  AnswerPayload payload = AnswerPayload::from_model_text(final_answer->text);
  const ReadSets read = read_document_sets(log);
  const UsageTotals totals = usage_totals(log);
  RunMetadata metadata{
      config.model,
      config.base_url,
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
      totals.tokens_in,
      totals.tokens_out,
      estimate_cost_micro_usd(totals.tokens_in, totals.tokens_out, config.input_usd_per_m_tokens,
                              config.output_usd_per_m_tokens),
      config.input_usd_per_m_tokens,
      config.output_usd_per_m_tokens,
      totals.model_calls,
      totals.tool_calls,
      read.documents.size(),
      read.indexes.size(),
      std::nullopt,  // the log does not know whether a cap stopped the run; the run does
  };
  // Related documents are checked against read.documents only, so index paths never survive. An
  // empty list falls back to every document read.
  return DocsAnswer{std::move(payload.answer),
                    sanitize_related_documents(std::move(payload.related_documents), read.documents),
                    std::move(metadata)};
}

}  // namespace zorv::docs
