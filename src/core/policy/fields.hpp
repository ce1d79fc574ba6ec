#pragma once
// The written form of policy documents, field by field, in the form of core/wire/fields.hpp:
// the writers and readers in core/policy/document.cpp both walk these tables. Members that
// documents may lack carry the value a reader takes in their place.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <array>
#include <variant>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/policy/routing.hpp"
#include "core/policy/static.hpp"
#include "core/policy/turn.hpp"
#include "core/wire/field_read.hpp"
#include "core/wire/fields.hpp"
#include "core/wire/names.hpp"

namespace zorv::core {

template <>
struct WireNames<AgentSeed> {
  static constexpr std::array<std::string_view, 3> names = {"Fresh", "ForkAt", "ForkFull"};
};
static_assert(WireNames<AgentSeed>::names.size() == std::variant_size_v<AgentSeed>);

}  // namespace zorv::core

namespace zorv::core::wire {

template <class T>
T value_initialized() {
  return T{};
}

constexpr std::uint32_t no_tokens() { return 0; }

constexpr std::uint8_t default_high_water_percent() { return kDefaultCompactionHighWaterPercent; }

// Documents written before the member existed recorded runs whose notes repeated the results.
constexpr bool notes_repeated_results() { return true; }

template <>
struct FieldsOf<seed::ForkAt> {
  static constexpr std::string_view name = "ForkAt";
  static constexpr auto fields = std::tuple{field("seq", &seed::ForkAt::seq)};
};

template <>
struct FieldsOf<SkillDescriptor> {
  using S = SkillDescriptor;
  static constexpr std::string_view name = "SkillDescriptor";
  static constexpr auto fields =
      std::tuple{field("id", &S::id), field("title", &S::title), field("summary", &S::summary),
                 field("instructions", &S::instructions), field_or("est_tokens", &S::est_tokens, no_tokens)};
};

// One entry of a static policy's "agents": [name, seed]. Its reader, in core/policy/document.cpp,
// names the agent in errors.
using AgentEntry = std::pair<std::string, AgentSeed>;

template <>
struct ReaderOf<AgentEntry> {
  static Result<AgentEntry> read(const Json& value);
};

template <>
struct FieldsOf<StaticPolicy> {
  using P = StaticPolicy;
  using Agents = std::vector<AgentEntry>;
  static constexpr std::string_view name = "StaticPolicy";
  static constexpr auto fields = std::tuple{
      field("model", &P::model),
      field("tools", &P::tools),
      field("permissioned", &P::permissioned),
      field("background", &P::background),
      field_or("agents", &P::agents, value_initialized<Agents>),
      field_or("skills", &P::skills, value_initialized<std::vector<SkillDescriptor>>),
      field("params", &P::params),
      field("system", &P::system),
      field_or("context_budget", &P::context_budget_tokens, value_initialized<TokenBudget>),
      field_or("compaction_high_water_percent", &P::compaction_high_water_percent, default_high_water_percent),
      field_or("hook_notes_repeat_tool_results", &P::hook_notes_repeat_tool_results, notes_repeated_results),
  };
};

template <>
struct FieldsOf<RoutingPolicy> {
  using P = RoutingPolicy;
  static constexpr std::string_view name = "RoutingPolicy";
  // A missing medium tier is Named("medium"), not the base's model as `RoutingPolicy(base)` would
  // take; the reader sets every member after the base, so the constructor's choice never shows.
  static constexpr auto fields = std::tuple{
      field("base", &P::base),
      field_or("small", &P::small, small_selector),
      field_or("medium", &P::medium, medium_selector),
      field_or("big", &P::big, big_selector),
      field_or("recent_failure_threshold", &P::recent_failure_threshold, default_failure_threshold),
      field_or("context_pressure_threshold", &P::context_pressure_threshold, default_context_pressure_threshold),
  };
};

}  // namespace zorv::core::wire
