/*
 * Derives the routing facts for one model call from the durable log and the projected context
 * plan. Tool risk and failure count read only the newest `kRoutingWindow` entries, while the phase
 * and the user text scan the whole log. `from_state` bundles these facts, and
 * `routing_inputs_snapshot` turns them into the JSON that is recorded with a decision.
 */
#include "core/policy/routing_inputs.hpp"

#include <algorithm>
#include <limits>

#include "base/literal.hpp"
#include "core/policy/context_plan.hpp"
#include "core/state.hpp"

namespace zorv::core {

std::string_view to_string(RoutingPhase phase) {
  switch (phase) {
    case RoutingPhase::Normal: return "Normal";
    case RoutingPhase::ToolFollowup: return "ToolFollowup";
    case RoutingPhase::Compaction: return "Compaction";
    case RoutingPhase::PermissionJudge: return "PermissionJudge";
    case RoutingPhase::SessionTitle: return "SessionTitle";
    case RoutingPhase::QuickClassification: return "QuickClassification";
  }
  // Reached only for a value outside the listed enumerators.
  return "Normal";
}

std::string_view to_string(ToolRisk risk) {
  switch (risk) {
    case ToolRisk::None: return "None";
    case ToolRisk::ReadOnly: return "ReadOnly";
    case ToolRisk::Permissioned: return "Permissioned";
    case ToolRisk::Denied: return "Denied";
    case ToolRisk::Failed: return "Failed";
  }
  return "None";
}

namespace {

// With 30 entries, the window is the last 24. With 24 or fewer, it is the whole log.
std::span<const LogEntry> routing_window(std::span<const LogEntry> log) {
  return log.size() <= kRoutingWindow ? log : log.last(kRoutingWindow);
}

// For example, 850 used of 1000 gives 0.85, and 1200 of 1000 is clamped to 1.0. A zero budget
// yields 0 rather than dividing by zero.
float pressure_of(const ContextPlan& plan) {
  if (plan.budget.max_tokens == 0) return 0.0F;
  const float pressure = static_cast<float>(plan.totals.used_tokens) / static_cast<float>(plan.budget.max_tokens);
  return std::clamp(pressure, 0.0F, 1.0F);
}

// Any object without an "error" member counts as ReadOnly, even when it carries a "reason".
std::optional<ToolRisk> classify_tool_result(const Json& result) {
  if (!result.is_object()) return std::nullopt;
  if (is_permission_denied(result)) return ToolRisk::Denied;
  return result.contains("error") ? ToolRisk::Failed : ToolRisk::ReadOnly;
}

// A successful end gives no class, so the scan in `recent_tool_risk` looks further back.
std::optional<ToolRisk> classify_op_end(const OpOutcome& outcome) {
  if (const auto* error = std::get_if<outcome::Error>(&outcome)) {
    return is_permission_denied(error->error) ? ToolRisk::Denied : ToolRisk::Failed;
  }
  if (std::holds_alternative<outcome::Cancelled>(outcome)) return ToolRisk::Failed;
  return std::nullopt;
}

std::optional<ToolRisk> classify_entry(const Record& record) {
  if (const auto* result = std::get_if<record::ToolResult>(&record)) return classify_tool_result(result->result);
  if (const auto* ended = std::get_if<record::OpEnded>(&record)) return classify_op_end(ended->outcome);
  return std::nullopt;
}

// Unlike `classify_tool_result`, a "reason" member alone counts as a failure. Permission denials
// are never failures, and a cancelled operation is.
bool is_failure(const Record& record) {
  if (const auto* result = std::get_if<record::ToolResult>(&record)) {
    const Json& value = result->result;
    return value.is_object() && (value.contains("error") || value.contains("reason")) && !is_permission_denied(value);
  }
  if (const auto* ended = std::get_if<record::OpEnded>(&record)) {
    if (const auto* error = std::get_if<outcome::Error>(&ended->outcome)) return !is_permission_denied(error->error);
    return std::holds_alternative<outcome::Cancelled>(ended->outcome);
  }
  return false;
}

}  // namespace

// The risk and the failure count come from the state's log, not from the plan. The plan supplies
// only the pressure.
RoutingInputs RoutingInputs::from_state(const BrainState& state, const ContextPlan& plan, RoutingPhase phase) {
  return RoutingInputs{phase, recent_tool_risk(state.log()), pressure_of(plan), recent_failure_count(state.log()),
                       std::nullopt};
}

// An empty log, or one holding only `OpEnded` entries, gives Normal.
RoutingPhase next_routing_phase(std::span<const LogEntry> log) {
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    if (std::holds_alternative<record::OpEnded>(it->record)) continue;
    return std::holds_alternative<record::ToolResult>(it->record) ? RoutingPhase::ToolFollowup : RoutingPhase::Normal;
  }
  return RoutingPhase::Normal;
}

// An "error" that is not a string never matches.
bool is_permission_denied(const Json& value) {
  if (!value.is_object()) return false;
  const auto it = value.find("error");
  return it != value.end() && it->is_string() && it->get_ref<const std::string&>() == "permission_denied";
}

// The newest entry that classifies decides. Entries with no class, such as user messages, are
// skipped, and a window without any classifiable entry gives None.
ToolRisk recent_tool_risk(std::span<const LogEntry> log) {
  const auto window = routing_window(log);
  for (auto it = window.rbegin(); it != window.rend(); ++it) {
    if (const auto risk = classify_entry(it->record)) return *risk;
  }
  return ToolRisk::None;
}

std::uint32_t recent_failure_count(std::span<const LogEntry> log) {
  const auto window = routing_window(log);
  const auto failures =
      std::count_if(window.begin(), window.end(), [](const LogEntry& e) { return is_failure(e.record); });
  // The window holds at most 24 entries, so the count always fits.
  return static_cast<std::uint32_t>(failures);
}

std::optional<std::string> recent_user_text(std::span<const LogEntry> log) {
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    if (const auto* message = std::get_if<record::UserMessage>(&it->record)) return message->text;
  }
  return std::nullopt;
}

Json routing_inputs_snapshot(const RoutingInputs& inputs) {
  Json snapshot = Json::object();
  snapshot["context_pressure"] = format_fixed(static_cast<double>(inputs.context_pressure), 6);
  // Without an override the member is JSON null, so the key is always present.
  snapshot["override_selector"] = inputs.override_selector ? to_dynamic(write_json(*inputs.override_selector)) : Json();
  snapshot["phase"] = std::string(to_string(inputs.phase));
  snapshot["recent_failures"] = inputs.recent_failures;
  snapshot["tool_risk"] = std::string(to_string(inputs.tool_risk));
  return snapshot;
}

}  // namespace zorv::core
