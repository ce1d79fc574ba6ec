/*
 * Picks a model selector for each decision by checking, in a fixed order, a per-turn override, the
 * routing phase, cues in the latest user text, recent failures, tool risk and context pressure,
 * then explains that choice by testing the same conditions again. The small, medium and big
 * selectors and both thresholds are public members compared against the inputs; every other policy
 * question is forwarded unchanged to the wrapped static policy in `base`.
 */
#include "core/policy/routing.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/literal.hpp"
#include "base/text.hpp"
#include "core/policy/context_plan.hpp"
#include "core/state.hpp"

namespace zorv::core {
namespace {

// Matched as substrings of the lowercased text, and only for texts no longer than
// kSmallTaskMaxBytes.
constexpr std::array<std::string_view, 7> kSmallTaskPhrases = {
    "session title", "title this", "name this", "classify", "categorize", "yes/no", "quick summary",
};
// Matches only at the very start: "Summarize this diff" lowers to a text that begins with it,
// while "please summarize this" does not.
constexpr std::string_view kSmallTaskPrefix = "summarize this";

// Unlike the small phrases, these are tested at any text length.
constexpr std::array<std::string_view, 8> kBigTaskPhrases = {
    "repo-wide", "across the repo", "large refactor",  "migrate",
    "ambiguous", "architecture",    "design decision", "hard reasoning",
};

// A plain substring test, so "migrate" also matches inside "migrated"; an empty phrase list gives
// false.
bool contains_any(std::string_view text, std::span<const std::string_view> phrases) {
  return std::ranges::any_of(phrases,
                             [&](std::string_view phrase) { return text.find(phrase) != std::string_view::npos; });
}

// The phases whose calls are cheap by nature; the brain's own turns are Normal or ToolFollowup.
std::optional<std::string_view> fixed_small_reason(RoutingPhase phase) {
  switch (phase) {
    case RoutingPhase::Compaction: return "compaction uses small tier";
    case RoutingPhase::PermissionJudge: return "permission judge uses small tier";
    case RoutingPhase::SessionTitle: return "session title uses small tier";
    case RoutingPhase::QuickClassification: return "quick classification uses small tier";
    case RoutingPhase::Normal:
    case RoutingPhase::ToolFollowup: return std::nullopt;
  }
  // Reached only for a phase value outside the listed enumerators.
  return std::nullopt;
}

// The user text signals, read once per decision.
struct TextSignals {
  bool small = false;
  bool big = false;

  // With no recent user text both signals stay false, so neither text rule can fire.
  static TextSignals of(const BrainState& state) {
    const auto user = recent_user_text(state.log());
    if (!user) return {};
    return TextSignals{is_small_text_task(*user), is_big_text_task(*user)};
  }
};

}  // namespace

ModelSelector small_selector() { return ModelSelector::named("small"); }
ModelSelector medium_selector() { return ModelSelector::named("medium"); }
ModelSelector big_selector() { return ModelSelector::named("big"); }

bool is_small_text_task(std::string_view text) {
  if (text.size() > kSmallTaskMaxBytes) return false;
  const std::string lowered = ascii_lower(text);
  return contains_any(lowered, kSmallTaskPhrases) || lowered.starts_with(kSmallTaskPrefix);
}

bool is_big_text_task(std::string_view text) { return contains_any(ascii_lower(text), kBigTaskPhrases); }

RoutingPolicy::RoutingPolicy() : RoutingPolicy(StaticPolicy{}) {}

// The medium tier follows the wrapped policy's model, so a turn that triggers no rule keeps the
// base model.
RoutingPolicy::RoutingPolicy(StaticPolicy wrapped) : base(std::move(wrapped)) { medium = base.model; }

// Order decides ties: a small-text cue beats every escalation, so "classify these" after five
// failures still gets the small tier.
ModelSelector RoutingPolicy::choose_model(const BrainState& state, const RoutingInputs& inputs) const {
  if (inputs.override_selector) return *inputs.override_selector;
  if (fixed_small_reason(inputs.phase)) return small;

  const TextSignals text = TextSignals::of(state);
  if (text.small) return small;
  // With a threshold of 2, exactly two recent failures already escalate.
  if (inputs.recent_failures >= recent_failure_threshold) return big;
  if (inputs.tool_risk == ToolRisk::Failed) return big;
  // Written so that a NaN pressure compares false and never escalates.
  if (inputs.context_pressure >= context_pressure_threshold) return big;
  if (text.big) return big;
  return medium;
}

std::vector<std::string> RoutingPolicy::explain_model_choice(const BrainState& state, const RoutingInputs& inputs,
                                                             const ModelSelector& chosen) const {
  // An override differing from `chosen` is ignored here, and the explanation falls through to the
  // remaining checks.
  if (inputs.override_selector && *inputs.override_selector == chosen) return {"manual per-turn tier override"};
  if (const auto reason = fixed_small_reason(inputs.phase)) return {std::string(*reason)};

  const TextSignals text = TextSignals::of(state);
  // Selectors are compared by value, so if the small and big tiers are equal, the small-tier
  // explanation wins.
  if (chosen == small) {
    return {text.small ? "quick naming/classification task uses small tier" : "small tier selected by routing policy"};
  }
  // Any selector equal to neither small nor big, medium included, is reported as the default tier.
  if (chosen != big) return {"default interaction tier"};

  // Every escalation that holds is listed, not only the first one that `choose_model` acted on.
  std::vector<std::string> reasons;
  if (inputs.recent_failures >= recent_failure_threshold) {
    reasons.push_back("recent failure count " + std::to_string(inputs.recent_failures) + " >= threshold " +
                      std::to_string(recent_failure_threshold));
  }
  if (inputs.tool_risk == ToolRisk::Failed) {
    reasons.push_back("recent tool risk is " + std::string(to_string(inputs.tool_risk)));
  }
  if (inputs.context_pressure >= context_pressure_threshold) {
    reasons.push_back("context pressure " + format_fixed(static_cast<double>(inputs.context_pressure), 2) +
                      " >= threshold " + format_fixed(static_cast<double>(context_pressure_threshold), 2));
  }
  if (text.big) reasons.emplace_back("hard repo-wide/architecture prompt");
  // Reached when `chosen` equals big but no trigger holds, such as when the medium and big
  // selectors are equal.
  if (reasons.empty()) reasons.emplace_back("big tier selected by routing policy");
  return reasons;
}

// The remaining members forward to `base` and add no routing of their own.
TokenBudget RoutingPolicy::context_budget(const BrainState& state) const { return base.context_budget(state); }

ContextPlan RoutingPolicy::project_context(std::span<const LogEntry> log, TokenBudget budget) const {
  return base.project_context(log, budget);
}

std::optional<std::uint64_t> RoutingPolicy::compaction_high_water(const BrainState& state, TokenBudget budget) const {
  return base.compaction_high_water(state, budget);
}

std::optional<CompactionTarget> RoutingPolicy::select_compaction_span(std::span<const LogEntry> log,
                                                                      const ContextPlan& plan) const {
  return base.select_compaction_span(log, plan);
}

bool RoutingPolicy::needs_permission(std::string_view name) const { return base.needs_permission(name); }

bool RoutingPolicy::is_background(std::string_view name) const { return base.is_background(name); }

std::optional<AgentSeed> RoutingPolicy::agent_seed(std::string_view name) const { return base.agent_seed(name); }

std::optional<SkillDescriptor> RoutingPolicy::activate_skill(std::string_view name) const {
  return base.activate_skill(name);
}

std::optional<ToolVersioning> RoutingPolicy::capability_versioning(std::string_view name) const {
  return base.capability_versioning(name);
}

// Equal only when the wrapped policy, all three tiers and both thresholds match.
bool RoutingPolicy::operator==(const RoutingPolicy& other) const {
  return base == other.base && small == other.small && medium == other.medium && big == other.big &&
         recent_failure_threshold == other.recent_failure_threshold &&
         context_pressure_threshold == other.context_pressure_threshold;
}

}  // namespace zorv::core
