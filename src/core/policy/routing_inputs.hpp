#pragma once
// The facts a model choice rests on, computed by the brain before each model call.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "core/model.hpp"
#include "core/record.hpp"

namespace zorv::core {

class BrainState;
struct ContextPlan;

enum class RoutingPhase { Normal, ToolFollowup, Compaction, PermissionJudge, SessionTitle, QuickClassification };

// Outcome class of the most recent tool result.
enum class ToolRisk { None, ReadOnly, Permissioned, Denied, Failed };

std::string_view to_string(RoutingPhase phase);
std::string_view to_string(ToolRisk risk);

struct RoutingInputs {
  RoutingPhase phase = RoutingPhase::Normal;
  ToolRisk tool_risk = ToolRisk::None;
  float context_pressure = 0.0F;  // used tokens over budget, in [0, 1]
  std::uint32_t recent_failures = 0;
  std::optional<ModelSelector> override_selector;

  // From the state's log and the plan just projected; no override (the brain fills it in).
  static RoutingInputs from_state(const BrainState& state, const ContextPlan& plan, RoutingPhase phase);
  bool operator==(const RoutingInputs&) const = default;
};

// The failure count and the risk look only at this many newest entries.
inline constexpr std::size_t kRoutingWindow = 24;

// ToolFollowup when the newest entry other than `OpEnded` is a tool result, else Normal.
RoutingPhase next_routing_phase(std::span<const LogEntry> log);

// True for an object whose "error" member is the string "permission_denied".
bool is_permission_denied(const Json& value);

ToolRisk recent_tool_risk(std::span<const LogEntry> log);
std::uint32_t recent_failure_count(std::span<const LogEntry> log);

// The newest user message's text, over the whole log.
std::optional<std::string> recent_user_text(std::span<const LogEntry> log);

// The JSON object recorded as a routing decision's inputs; pressure as a six-decimal string.
Json routing_inputs_snapshot(const RoutingInputs& inputs);

}  // namespace zorv::core
