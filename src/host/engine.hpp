#pragma once
// The host side of the agent: owns the brain, feeds it events one at a time, and carries out its
// commands as tasks that report back only through the engine's event channel.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/brain.hpp"
#include "core/command.hpp"
#include "core/event.hpp"
#include "host/call_budget.hpp"
#include "host/display/coalesce.hpp"
#include "host/engine_parts.hpp"
#include "host/tasks/runtime.hpp"
#include "replay/trace.hpp"

namespace zorv::host {

class EngineBuilder;

class Engine {
 public:
  static EngineBuilder builder();

  Engine(Engine&&) = delete;
  Engine(const Engine&) = delete;

  // Submits the text as user input and drives the brain until nothing is pending and nothing is
  // in flight. What happened is in the brain's log and was shown to the frontend.
  void user_turn(std::string text);

  const core::Brain& brain() const { return setup_.brain; }

  // Shows held-back output, then tells the frontend the session is over.
  void session_end();

  const core::ModelSelector& default_model() const { return parts_.default_model; }

  // The model calls made so far, what they cost, and the cap that made the last call, if any.
  const CallBudget& call_budget() const { return parts_.budget; }

  // What the engine recorded so far as a trace (its events, the brain's log, the policy document
  // it runs with); nothing when it is not recording.
  std::optional<replay::Trace> trace() const;

  // Writes the trace atomically to the checkpoint path, if one is set. A failure becomes a notice
  // on the frontend and leaves the count of events since the last checkpoint as it was.
  void checkpoint();

 private:
  friend class EngineBuilder;

  Engine(EngineParts parts, BrainSetup setup);
  Engine(EngineParts parts, BrainSetup setup, std::pair<Sender<core::Event>, Receiver<core::Event>> channel);

  void submit(core::Event event);
  void drive_to_idle();
  void perform(core::Command command);
  void observe(const core::Event& event);
  void flush_render();
  void show(std::vector<core::OutputEvent> outputs);

  void start_model_call(core::command::StartModelCall command);
  bool admit_model_call(core::command::StartModelCall& command);
  void start_capability(core::command::StartCapability command);
  void start_agent(core::command::StartAgent command);
  void request_permission(const core::command::RequestPermission& command);
  void ask(const core::command::AskUser& command);
  void cancel(core::OpId op);
  void finish_turn(const core::DoneReason& reason);

  void ensure_session_started();
  void fire_hook(core::HookPhase phase, std::string_view name, Json result);
  void drop_finished_tasks();
  void feed(core::Event event);

  EngineParts parts_;
  BrainSetup setup_;
  Sender<core::Event> tx_;
  Receiver<core::Event> rx_;
  std::unordered_map<core::OpId, TaskHandle> tasks_;
  std::unordered_map<core::OpId, std::string> op_labels_;
  Coalescer coalescer_;
  std::size_t events_since_checkpoint_ = 0;
  bool session_started_ = false;
};

}  // namespace zorv::host
