#pragma once
// The default choice of a span to summarise: oldest first, about half the budget, never the
// newest compactable entry.

#include <optional>
#include <span>

#include <cstdint>

#include "core/policy/context_plan.hpp"
#include "core/record.hpp"

namespace zorv::core {

// A span of the log chosen for summarisation, with the estimated tokens of its content.
struct CompactionTarget {
  SeqRange summary_of;
  std::uint32_t est_tokens_in = 0;
  bool operator==(const CompactionTarget&) const = default;
};

// User messages, model outputs, tool results, plans, todo lists and hooks.
bool is_compactable_record(const Record& record);

std::optional<CompactionTarget> default_compaction_target(std::span<const LogEntry> log, const ContextPlan& plan);

}  // namespace zorv::core
