// The tasks an engine starts: model calls, capability invocations and child agents. Tasks see
// only what they are handed and report back through the event channel.
#include <fmt/format.h>

#include "base/tokens.hpp"
#include "host/engine.hpp"
#include "host/operations/child_agent.hpp"
#include "host/operations/estimates.hpp"
#include "host/operations/task_bodies.hpp"

namespace zorv::host {

using namespace zorv::core;

void Engine::start_model_call(command::StartModelCall command) {
  std::shared_ptr<ModelAdapter> adapter = parts_.models.get(command.model);
  if (!adapter) {
    tx_.send(no_adapter_error(command.op, command.model));
    return;
  }
  if (!admit_model_call(command)) return;
  parts_.frontend->on_model_start(command.op, command.model);
  const OpId op = command.op;
  TaskHandle handle = parts_.runtime->spawn(model_call_task(op, tx_, std::move(adapter), std::move(command.request)));
  tasks_.insert_or_assign(op, std::move(handle));
}

// Applies the call caps: the call goes out as asked, as the last call (no tools, the note asking
// for the answer), or not at all, which ends the turn with an error.
bool Engine::admit_model_call(command::StartModelCall& command) {
  const InflightOp* inflight = setup_.brain.state().get_op(command.op);
  const bool answers = inflight != nullptr && std::holds_alternative<op_kind::Model>(inflight->kind);
  switch (parts_.budget.admit(answers)) {
    case Admission::AsAsked: return true;
    case Admission::LastCall:
      parts_.frontend->on_notice(fmt::format("Reached {}: the last model call asks for the answer without tools.",
                                             parts_.budget.describe_cap()));
      command.request = last_call_request(std::move(command.request), parts_.budget.limits().last_call_note);
      return true;
    case Admission::Refused: break;
  }
  const std::string message =
      fmt::format("the model called tools after the last call allowed by {}; no further call is made",
                  parts_.budget.describe_cap());
  tx_.send(event::ModelError{command.op, Json{{"message", message}}});
  return false;
}

void Engine::start_capability(command::StartCapability command) {
  std::shared_ptr<Capability> capability = parts_.caps.get(command.name);
  if (!capability) {
    tx_.send(unknown_capability_error(command.op, command.name));
    return;
  }
  const OpId op = command.op;
  fire_hook(HookPhase::PreTool, "builtin_pre_tool",
            Json{{"args", command.args}, {"capability", command.name}, {"op", op.value}});
  parts_.frontend->on_tool_start(op, command.name, command.args);
  op_labels_.insert_or_assign(op, command.name);
  TaskHandle handle = parts_.runtime->spawn(capability_task(op, tx_, std::move(capability), std::move(command.args)));
  tasks_.insert_or_assign(op, std::move(handle));
}

void Engine::start_agent(command::StartAgent command) {
  std::string label = agent_label(command.config);
  parts_.frontend->on_tool_start(command.op, label, command.config);
  op_labels_.insert_or_assign(command.op, std::move(label));
  const OpId op = command.op;
  TaskHandle handle =
      parts_.runtime->spawn(run_agent(op, std::move(command.config), std::move(command.seed), parts_.models,
                                      parts_.caps, parts_.policy, parts_.default_model, parts_.clock, tx_));
  tasks_.insert_or_assign(op, std::move(handle));
}

}  // namespace zorv::host
