// The tasks an engine starts: model calls, capability invocations and child agents. Tasks see
// only what they are handed and report back through the event channel.
#include "core/tokens.hpp"
#include "host/engine.hpp"
#include "host/estimates.hpp"

namespace zorv::host {

using namespace zorv::core;

void Engine::start_model_call(command::StartModelCall command) {
  std::shared_ptr<ModelAdapter> adapter = models_.get(command.model);
  if (!adapter) {
    tx_.send(event::ModelError{command.op, Json{{"message", "no adapter for model " + debug_form(command.model)}}});
    return;
  }
  frontend_->on_model_start(command.op, command.model);
  const OpId op = command.op;
  TaskHandle handle = runtime_->spawn(
      [op, tx = tx_, adapter = std::move(adapter), request = std::move(command.request)](std::stop_token stop) mutable {
        ModelSink sink{op, tx};
        ModelCallResult result = adapter->call(std::move(request), sink, stop);
        // An aborted call ends without a word: the engine answers the cancel itself.
        if (stop.stop_requested()) return;
        if (!result) {
          tx.send(event::ModelError{op, Json{{"message", result.error().message()}}});
          return;
        }
        auto& [output, usage] = *result;
        const std::uint32_t est_tokens = model_output_estimate(output, usage);
        tx.send(event::ModelDone{op, std::move(output), std::move(usage), est_tokens});
      });
  tasks_.insert_or_assign(op, std::move(handle));
}

void Engine::start_capability(command::StartCapability command) {
  std::shared_ptr<Capability> capability = caps_.get(command.name);
  if (!capability) {
    Json error{{"error", "unknown capability: " + command.name}};
    const std::uint32_t est_tokens = estimate_value_tokens(error);
    tx_.send(event::CapabilityError{command.op, std::move(error), std::nullopt, est_tokens});
    return;
  }
  const OpId op = command.op;
  fire_hook(HookPhase::PreTool, "builtin_pre_tool", Json{{"args", command.args}, {"capability", command.name}, {"op", op.value}});
  frontend_->on_tool_start(op, command.name, command.args);
  op_labels_.insert_or_assign(op, command.name);
  TaskHandle handle = runtime_->spawn(
      [op, tx = tx_, capability = std::move(capability), args = std::move(command.args)](std::stop_token stop) mutable {
        ChunkSink sink{op, tx};
        InvokeResult result = capability->invoke(std::move(args), sink, stop);
        if (stop.stop_requested()) return;
        if (result) {
          auto version = capability->result_version(*result);
          const std::uint32_t est_tokens = estimate_value_tokens(*result);
          tx.send(event::CapabilityDone{op, std::move(*result), std::move(version), est_tokens});
        } else {
          auto conflict = capability->conflict_version(result.error());
          const std::uint32_t est_tokens = estimate_value_tokens(result.error());
          tx.send(event::CapabilityError{op, std::move(result.error()), std::move(conflict), est_tokens});
        }
      });
  tasks_.insert_or_assign(op, std::move(handle));
}

void Engine::start_agent(command::StartAgent command) {
  std::string label = agent_label(command.config);
  frontend_->on_tool_start(command.op, label, command.config);
  op_labels_.insert_or_assign(command.op, std::move(label));
  // Child agents are not built yet; the call fails so the model can go on without it.
  Json error{{"error", "child agents are not available in this build"}};
  const std::uint32_t est_tokens = estimate_value_tokens(error);
  tx_.send(event::AgentError{command.op, std::move(error), est_tokens});
}

}  // namespace zorv::host
