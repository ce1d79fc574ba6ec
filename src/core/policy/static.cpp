// The default turn policy. Its answers depend only on its own fields; the projection lives in
// projection.cpp and the span selection in compaction_span.cpp.
#include "core/policy/static.hpp"

#include <algorithm>
#include <limits>

namespace zorv::core {
namespace {

// `compaction_high_water` clamps larger configured percentages down to this.
constexpr std::uint64_t kMaxHighWaterPercent = 100;

bool contains_name(const std::vector<std::string>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

// Returns the maximum instead of wrapping: (max / 2 + 1) * 2 gives max. Multiplying by zero gives
// 0.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

}  // namespace

// Builders take `*this` as an rvalue so that calls chain on a temporary, moving each field in and
// the whole policy out.
StaticPolicy StaticPolicy::with_model(ModelSelector value) && {
  model = std::move(value);
  return std::move(*this);
}

StaticPolicy StaticPolicy::with_tools(std::vector<ToolSchema> value) && {
  tools = std::move(value);
  return std::move(*this);
}

StaticPolicy StaticPolicy::with_params(SamplingParams value) && {
  params = value;
  return std::move(*this);
}

StaticPolicy StaticPolicy::with_agent(std::string name, AgentSeed seed) && {
  agents.emplace_back(std::move(name), seed);
  return std::move(*this);
}

StaticPolicy StaticPolicy::with_skills(std::vector<SkillDescriptor> value) && {
  skills = std::move(value);
  return std::move(*this);
}

StaticPolicy StaticPolicy::with_background(std::vector<std::string> names) && {
  background = std::move(names);
  return std::move(*this);
}

StaticPolicy StaticPolicy::with_permissioned(std::vector<std::string> names) && {
  permissioned = std::move(names);
  return std::move(*this);
}

StaticPolicy StaticPolicy::with_system_prompt(std::string prompt) && {
  system = std::move(prompt);
  return std::move(*this);
}

// The declared tools are copied first, then the vector is grown to fit one extra schema per skill.
std::vector<ToolSchema> StaticPolicy::advertised_tools() const {
  std::vector<ToolSchema> out = tools;
  out.reserve(tools.size() + skills.size());
  for (const auto& skill : skills) out.push_back(skill.tool_schema());
  return out;
}

ModelSelector StaticPolicy::choose_model(const BrainState& /*state*/, const RoutingInputs& /*inputs*/) const {
  // A per-turn override is a routing concern; the static policy always answers its own model.
  return model;
}

TokenBudget StaticPolicy::context_budget(const BrainState& /*state*/) const { return context_budget_tokens; }

// For example, a 10000-token budget at 90 gives 9000, and a configured 200 is treated as 100,
// giving 10000. A budget of 1 at 50 computes 0 and is raised to 1. A zero percent or zero budget
// disables compaction.
std::optional<std::uint64_t> StaticPolicy::compaction_high_water(const BrainState& /*state*/,
                                                                 TokenBudget budget) const {
  const std::uint64_t percent = std::min<std::uint64_t>(compaction_high_water_percent, kMaxHighWaterPercent);
  if (percent == 0 || budget.max_tokens == 0) return std::nullopt;
  // Never 0: a mark of 0 would compact a context holding a single token.
  return std::max<std::uint64_t>(saturating_mul(budget.max_tokens, percent) / 100, 1);
}

// The name is looked up by exact, linear search. A name listed twice behaves like a single
// listing.
bool StaticPolicy::needs_permission(std::string_view name) const { return contains_name(permissioned, name); }

bool StaticPolicy::is_background(std::string_view name) const { return contains_name(background, name); }

// With duplicate agent names, the first pair in `agents` wins.
std::optional<AgentSeed> StaticPolicy::agent_seed(std::string_view name) const {
  const auto it = std::ranges::find_if(agents, [&](const auto& pair) { return pair.first == name; });
  if (it == agents.end()) return std::nullopt;
  return it->second;
}

// Skills are matched by their sanitized tool name, so ids that sanitize alike (for example "a.b"
// and "a b") resolve to the first such skill.
std::optional<SkillDescriptor> StaticPolicy::activate_skill(std::string_view name) const {
  const auto it = std::ranges::find_if(skills, [&](const SkillDescriptor& skill) { return skill.tool_name() == name; });
  if (it == skills.end()) return std::nullopt;
  return *it;
}

// A declared tool wins over a skill tool of the same name; skill tools never carry versioning.
std::optional<ToolVersioning> StaticPolicy::capability_versioning(std::string_view name) const {
  const auto it = std::ranges::find_if(tools, [&](const ToolSchema& tool) { return tool.name == name; });
  if (it != tools.end()) return it->versioning;
  if (const auto skill = activate_skill(name)) return skill->tool_schema().versioning;
  return std::nullopt;
}

// Compares all eleven fields, including `hook_notes_repeat_tool_results`, so policies that differ
// only in replay behaviour are unequal.
bool StaticPolicy::operator==(const StaticPolicy& other) const {
  return model == other.model && tools == other.tools && permissioned == other.permissioned &&
         background == other.background && agents == other.agents && skills == other.skills && params == other.params &&
         system == other.system && context_budget_tokens == other.context_budget_tokens &&
         hook_notes_repeat_tool_results == other.hook_notes_repeat_tool_results &&
         compaction_high_water_percent == other.compaction_high_water_percent;
}

}  // namespace zorv::core
