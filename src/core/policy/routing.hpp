#pragma once
// The routing turn policy: picks a small, medium or big model tier for each turn from cheap
// signals, explains the pick, and leaves every other decision to the static policy it wraps.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/policy/static.hpp"
#include "core/policy/turn.hpp"

namespace zorv::core {

// Named("small"): the cheap tier.
ModelSelector small_selector();
// Named("medium"): what a policy document's missing medium tier stands for.
ModelSelector medium_selector();
// Named("big"): the strong tier.
ModelSelector big_selector();

// Recent failed tool results that escalate to the big tier.
constexpr std::uint32_t default_failure_threshold() { return 2; }
// Context fill ratio that escalates to the big tier.
constexpr float default_context_pressure_threshold() { return 0.85F; }

// Longest user text, in bytes, that can still count as a small task.
inline constexpr std::size_t kSmallTaskMaxBytes = 160;

// A short naming, titling, classification or quick-summary request. Letters are compared
// ASCII case-insensitively; texts longer than `kSmallTaskMaxBytes` never qualify.
bool is_small_text_task(std::string_view text);

// A request for repository-wide, architectural or otherwise hard work, at any length.
bool is_big_text_task(std::string_view text);

class RoutingPolicy final : public TurnPolicy {
 public:
  StaticPolicy base;
  ModelSelector small = small_selector();
  ModelSelector medium = medium_selector();
  ModelSelector big = big_selector();
  std::uint32_t recent_failure_threshold = default_failure_threshold();
  float context_pressure_threshold = default_context_pressure_threshold();

  // Routing around the default static policy.
  RoutingPolicy();
  // The medium tier is the base's own model.
  explicit RoutingPolicy(StaticPolicy base);

  // Override first, then the fixed small phases, then the user text, failures, tool risk and
  // context pressure; the medium tier when nothing else applies.
  ModelSelector choose_model(const BrainState& state, const RoutingInputs& inputs) const override;
  // The reasons behind `chosen`, judged by the same rules, in the order the rules are checked.
  std::vector<std::string> explain_model_choice(const BrainState& state, const RoutingInputs& inputs,
                                                const ModelSelector& chosen) const override;

  // Everything below is answered by `base`.
  TokenBudget context_budget(const BrainState& state) const override;
  ContextPlan project_context(std::span<const LogEntry> log, TokenBudget budget) const override;
  std::optional<std::uint64_t> compaction_high_water(const BrainState& state, TokenBudget budget) const override;
  std::optional<CompactionTarget> select_compaction_span(std::span<const LogEntry> log,
                                                         const ContextPlan& plan) const override;
  bool needs_permission(std::string_view name) const override;
  bool is_background(std::string_view name) const override;
  std::optional<AgentSeed> agent_seed(std::string_view name) const override;
  std::optional<SkillDescriptor> activate_skill(std::string_view name) const override;
  std::optional<ToolVersioning> capability_versioning(std::string_view name) const override;

  bool operator==(const RoutingPolicy& other) const;
};

}  // namespace zorv::core
