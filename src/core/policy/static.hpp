#pragma once
// The default turn policy: a plain configuration record.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/policy/turn.hpp"

namespace zorv::core {

inline constexpr std::uint8_t kDefaultCompactionHighWaterPercent = 90;

class StaticPolicy final : public TurnPolicy {
 public:
  ModelSelector model = ModelSelector::named("medium");
  std::vector<ToolSchema> tools;
  std::vector<std::string> permissioned;
  std::vector<std::string> background;
  std::vector<std::pair<std::string, AgentSeed>> agents;
  std::vector<SkillDescriptor> skills;
  SamplingParams params;
  std::optional<std::string> system;
  TokenBudget context_budget_tokens;
  std::uint8_t compaction_high_water_percent = kDefaultCompactionHighWaterPercent;
  // Whether a post-tool hook's note in the context repeats the tool's result. Off: the tool
  // message already carries it. On only for policies read from documents written before notes
  // were trimmed, so that the runs they recorded replay to the same log.
  bool hook_notes_repeat_tool_results = false;

  // Builders replace their field, except `with_agent`, which appends.
  StaticPolicy with_model(ModelSelector value) &&;
  StaticPolicy with_tools(std::vector<ToolSchema> value) &&;
  StaticPolicy with_params(SamplingParams value) &&;
  StaticPolicy with_agent(std::string name, AgentSeed seed) &&;
  StaticPolicy with_skills(std::vector<SkillDescriptor> value) &&;
  StaticPolicy with_background(std::vector<std::string> names) &&;
  StaticPolicy with_permissioned(std::vector<std::string> names) &&;
  StaticPolicy with_system_prompt(std::string prompt) &&;

  // The declared tools in order, then one tool per skill.
  std::vector<ToolSchema> advertised_tools() const;

  ModelSelector choose_model(const BrainState& state, const RoutingInputs& inputs) const override;
  TokenBudget context_budget(const BrainState& state) const override;
  ContextPlan project_context(std::span<const LogEntry> log, TokenBudget budget) const override;
  std::optional<std::uint64_t> compaction_high_water(const BrainState& state, TokenBudget budget) const override;
  bool needs_permission(std::string_view name) const override;
  bool is_background(std::string_view name) const override;
  std::optional<AgentSeed> agent_seed(std::string_view name) const override;
  std::optional<SkillDescriptor> activate_skill(std::string_view name) const override;
  std::optional<ToolVersioning> capability_versioning(std::string_view name) const override;

  bool operator==(const StaticPolicy& other) const;
};

}  // namespace zorv::core
