/*
 * Supplies the defaults that concrete policies may keep: no reasons for a model choice, and the
 * shared compaction-span selection.
 */
#include "core/policy/turn.hpp"

#include "core/policy/compaction_span.hpp"

namespace zorv::core {

// Policies that do not explain their choice report no reasons.
std::vector<std::string> TurnPolicy::explain_model_choice(const BrainState& /*state*/, const RoutingInputs& /*inputs*/,
                                                          const ModelSelector& /*chosen*/) const {
  return {};
}

// Delegates to the shared `default_compaction_target`.
std::optional<CompactionTarget> TurnPolicy::select_compaction_span(std::span<const LogEntry> log,
                                                                   const ContextPlan& plan) const {
  return default_compaction_target(log, plan);
}

}  // namespace zorv::core
