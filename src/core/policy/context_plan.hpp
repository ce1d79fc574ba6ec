#pragma once
// The context plan: what became of each log entry in a model request, and why.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "core/model.hpp"
#include "core/primitives.hpp"

namespace zorv::core {

namespace source {
struct System {
  bool operator==(const System&) const = default;
};
struct LogEntry {
  Seq seq;
  bool operator==(const LogEntry&) const = default;
};
// Content not drawn from the log; no projection here produces it.
struct Synthetic {
  std::string label;
  bool operator==(const Synthetic&) const = default;
};
}  // namespace source

using ContextSource = std::variant<source::System, source::LogEntry, source::Synthetic>;

namespace disposition {
struct Included {
  ContextBlock block;
  bool operator==(const Included&) const = default;
};
struct Referenced {
  ContextBlock block;
  bool operator==(const Referenced&) const = default;
};
struct Summarized {
  ContextBlock block;
  bool operator==(const Summarized&) const = default;
};
struct Omitted {
  bool operator==(const Omitted&) const = default;
};
}  // namespace disposition

using ContextDisposition =
    std::variant<disposition::Included, disposition::Referenced, disposition::Summarized, disposition::Omitted>;

// The block that goes into the request, or nothing for an omitted entry.
const ContextBlock* as_request_block(const ContextDisposition& disposition);

struct ContextPlanEntry {
  ContextSource source;
  std::uint32_t est_tokens = 0;
  ContextDisposition disposition;
  std::string reason;
  bool operator==(const ContextPlanEntry&) const = default;
};

struct ContextBudgetTotals {
  std::uint64_t used_tokens = 0;
  std::uint64_t included_tokens = 0;
  std::uint64_t referenced_tokens = 0;
  std::uint64_t summarized_tokens = 0;
  std::uint64_t omitted_tokens = 0;

  // Counts the tokens under the disposition's kind, and under `used_tokens` unless omitted.
  void add(const ContextDisposition& disposition, std::uint32_t est_tokens);
  bool operator==(const ContextBudgetTotals&) const = default;
};

// A hint for provider-side prompt caching; nothing here creates one.
struct ContextCacheHint {
  std::size_t entry_index = 0;
  std::string key;
  std::string reason;
  bool operator==(const ContextCacheHint&) const = default;
};

struct ContextPlan {
  TokenBudget budget;
  std::vector<ContextPlanEntry> entries;
  ContextBudgetTotals totals;
  std::vector<ContextCacheHint> cache_hints;
  std::vector<ToolSchema> tools;
  SamplingParams params;
  Json extra;

  static ContextPlan make(TokenBudget budget, std::vector<ContextPlanEntry> entries, ContextBudgetTotals totals,
                          std::vector<ToolSchema> tools, SamplingParams params);
  ContextPlan with_extra(Json value) &&;

  // The blocks of every non-omitted entry, in entry order, with the plan's tools, params and extra.
  ModelRequest to_model_request() const;
  bool operator==(const ContextPlan&) const = default;
};

}  // namespace zorv::core
