/*
 * Builds the task closures that run one model call or one capability invocation on a task thread.
 * Each turns its outcome into one final event on the engine's channel, or sends none when aborted.
 * Each closure owns its sender, its shared adapter or capability and its arguments. It is mutable
 * so it can move them into the call.
 */
#include "host/operations/task_bodies.hpp"

#include <string>
#include <utility>

#include "base/tokens.hpp"
#include "host/operations/estimates.hpp"

namespace zorv::host {

using namespace zorv::core;

TaskBody model_call_task(OpId op, Sender<Event> tx, std::shared_ptr<ModelAdapter> adapter, ModelRequest request) {
  return [op, tx = std::move(tx), adapter = std::move(adapter),
          request = std::move(request)](std::stop_token stop) mutable {
    ModelSink sink{op, tx};
    // Increments reach the channel through `sink` as ModelDelta events before any final event.
    ModelCallResult result = adapter->call(std::move(request), sink, stop);
    // An aborted call ends without a word: whoever aborted it answers the cancel itself.
    if (stop.stop_requested()) return;
    if (!result) {
      // The whole chain: "giving up after 4 attempt(s)" alone would hide the timeout or status
      // that the run's error has to name.
      tx.send(event::ModelError{op, Json{{"message", result.error().describe()}}});
      return;
    }
    auto& [output, usage] = *result;
    // With usage.output_tokens of 0 this falls back to estimating the answer text.
    const std::uint32_t est_tokens = model_output_estimate(output, usage);
    tx.send(event::ModelDone{op, std::move(output), std::move(usage), est_tokens});
  };
}

TaskBody capability_task(OpId op, Sender<Event> tx, std::shared_ptr<Capability> capability, Json args) {
  return [op, tx = std::move(tx), capability = std::move(capability),
          args = std::move(args)](std::stop_token stop) mutable {
    ChunkSink sink{op, tx};
    InvokeResult result = capability->invoke(std::move(args), sink, stop);
    // Same abort rule as model calls: whatever the invocation returned is dropped and nothing is
    // sent.
    if (stop.stop_requested()) return;
    if (result) {
      // The version and estimate read `*result`, so they are computed before the result is moved
      // into the event.
      auto version = capability->result_version(*result);
      const std::uint32_t est_tokens = estimate_value_tokens(*result);
      tx.send(event::CapabilityDone{op, std::move(*result), std::move(version), est_tokens});
    } else {
      // As with success, the conflict version and estimate are taken from the error before it is
      // moved.
      auto conflict = capability->conflict_version(result.error());
      const std::uint32_t est_tokens = estimate_value_tokens(result.error());
      tx.send(event::CapabilityError{op, std::move(result.error()), std::move(conflict), est_tokens});
    }
  };
}

event::ModelError no_adapter_error(OpId op, const ModelSelector& selector) {
  // The selector appears in the message in its debug_form rendering.
  return event::ModelError{op, Json{{"message", "no adapter for model " + debug_form(selector)}}};
}

event::CapabilityError unknown_capability_error(OpId op, std::string_view name) {
  Json error{{"error", "unknown capability: " + std::string(name)}};
  const std::uint32_t est_tokens = estimate_value_tokens(error);
  // An unknown name has no conflict version to report.
  return event::CapabilityError{op, std::move(error), std::nullopt, est_tokens};
}

}  // namespace zorv::host
