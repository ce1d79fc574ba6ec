#pragma once
// The turn policy: every decision of the brain that is configuration rather than protocol.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/model.hpp"
#include "core/policy/compaction_span.hpp"
#include "core/policy/context_plan.hpp"
#include "core/policy/routing_inputs.hpp"
#include "core/record.hpp"

namespace zorv::core {

class BrainState;

namespace seed {
struct Fresh {
  bool operator==(const Fresh&) const = default;
};
struct ForkAt {
  std::uint64_t seq = 0;
  bool operator==(const ForkAt&) const = default;
};
struct ForkFull {
  bool operator==(const ForkFull&) const = default;
};
}  // namespace seed

// What part of the parent's log a child agent starts from.
using AgentSeed = std::variant<seed::Fresh, seed::ForkAt, seed::ForkFull>;

// A skill the model switches on by calling its tool.
struct SkillDescriptor {
  std::string id;
  std::string title;
  std::optional<std::string> summary;
  std::string instructions;
  std::uint32_t est_tokens = 0;

  // "skill__" followed by the sanitized id.
  std::string tool_name() const;
  ToolSchema tool_schema() const;
  bool operator==(const SkillDescriptor&) const = default;
};

// The id with every character other than ASCII letters, digits, '_' and '-' replaced by one
// '_' (characters are Unicode scalar values); "skill" for an empty id.
std::string sanitize_skill_id(std::string_view id);

// Policies are pure: every answer is a function of the arguments and the policy's own fields.
class TurnPolicy {
 public:
  virtual ~TurnPolicy() = default;

  virtual ModelSelector choose_model(const BrainState& state, const RoutingInputs& inputs) const = 0;
  virtual std::vector<std::string> explain_model_choice(const BrainState& state, const RoutingInputs& inputs,
                                                        const ModelSelector& chosen) const;
  virtual TokenBudget context_budget(const BrainState& state) const = 0;
  virtual ContextPlan project_context(std::span<const LogEntry> log, TokenBudget budget) const = 0;
  virtual std::optional<std::uint64_t> compaction_high_water(const BrainState& state, TokenBudget budget) const = 0;
  virtual std::optional<CompactionTarget> select_compaction_span(std::span<const LogEntry> log,
                                                                 const ContextPlan& plan) const;
  virtual bool needs_permission(std::string_view name) const = 0;
  virtual bool is_background(std::string_view name) const = 0;
  virtual std::optional<AgentSeed> agent_seed(std::string_view name) const = 0;
  virtual std::optional<SkillDescriptor> activate_skill(std::string_view name) const = 0;
  virtual std::optional<ToolVersioning> capability_versioning(std::string_view name) const = 0;
};

}  // namespace zorv::core
