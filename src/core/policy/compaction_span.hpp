#pragma once
// The default choice of a span to summarise: oldest first, about half the budget, never the
// newest compactable entry.

#include <optional>
#include <span>

#include "core/policy/context_plan.hpp"
#include "core/policy/turn_policy.hpp"
#include "core/record.hpp"

namespace zorv::core {

// User messages, model outputs, tool results, plans, todo lists and hooks.
bool is_compactable_record(const Record& record);

std::optional<CompactionTarget> default_compaction_target(std::span<const LogEntry> log, const ContextPlan& plan);

}  // namespace zorv::core
