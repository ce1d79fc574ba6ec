// The drive loop and the execution of the brain's commands.
#include "host/engine.hpp"

#include <fmt/format.h>

#include "base/overloaded.hpp"
#include "base/tokens.hpp"
#include "host/operations/estimates.hpp"

namespace zorv::host {

using namespace zorv::core;

namespace {

// Builds the PostTool hook's payload: op and result on success, op and error on failure. Callers
// pass only capability outcomes, checked by is_capability_outcome; std::get on any other
// alternative throws std::bad_variant_access.
Json post_tool_payload(const Event& event) {
  if (const auto* done = std::get_if<event::CapabilityDone>(&event)) {
    return Json{{"ok", true}, {"op", done->op.value}, {"result", done->result}};
  }
  const auto& error = std::get<event::CapabilityError>(event);
  return Json{{"error", error.error}, {"ok", false}, {"op", error.op.value}};
}

// Agent outcomes are left out, so a finishing child agent fires no PostTool hook.
bool is_capability_outcome(const Event& event) {
  return std::holds_alternative<event::CapabilityDone>(event) || std::holds_alternative<event::CapabilityError>(event);
}

}  // namespace

// Makes a fresh event channel; the engine keeps both ends, handing copies of tx_ to the tasks it
// spawns and reading their reports from rx_.
Engine::Engine(EngineParts parts, BrainSetup setup)
    : Engine(std::move(parts), std::move(setup), make_channel<Event>()) {}

Engine::Engine(EngineParts parts, BrainSetup setup, std::pair<Sender<Event>, Receiver<Event>> channel)
    : parts_(std::move(parts)),
      setup_(std::move(setup)),
      tx_(std::move(channel.first)),
      rx_(std::move(channel.second)) {}

void Engine::user_turn(std::string text) {
  // Runs before the input is submitted, so the SessionStart hook event comes ahead of the first
  // user input in what the brain is fed and recorded.
  ensure_session_started();
  // Estimated before `text` is moved into the Json on the next line.
  const std::uint32_t est_tokens = estimate_text_tokens(text);
  submit(event::UserInput{Json(std::move(text)), SteerMode::Queue, est_tokens});
  drive_to_idle();
}

void Engine::session_end() {
  flush_render();
  parts_.frontend->on_session_end();
}

void Engine::submit(Event event) {
  // Each event is preceded by a Tick with the clock's current time; the Tick is fed and recorded
  // but not counted toward the checkpoint cadence.
  feed(event::Tick{Timestamp{parts_.clock()}});
  feed(std::move(event));
  // Counts submitted events since the last successful checkpoint; checkpoint() resets it only when
  // saving succeeds, so after a failed save the count keeps growing.
  ++events_since_checkpoint_;
  if (due_after_event(parts_.checkpoint_cadence, events_since_checkpoint_)) checkpoint();
}

// Everything the brain is given is recorded first, so a trace replays to the same brain.
void Engine::feed(Event event) {
  if (setup_.recorder) setup_.recorder->record(event);
  setup_.brain.submit(std::move(event));
}

void Engine::drive_to_idle() {
  for (;;) {
    // Commands are drained before anything is awaited: each batch is performed in order, then the
    // brain is polled again until it returns none.
    std::vector<Command> commands = setup_.brain.poll();
    if (!commands.empty()) {
      for (Command& command : commands) perform(std::move(command));
      continue;
    }
    // Idle means no commands and nothing in flight; held-back output is flushed before returning
    // so all of the turn's text is shown.
    if (setup_.brain.state().inflight_len() == 0) {
      flush_render();
      return;
    }
    std::optional<Event> event = rx_.recv();
    if (!event) return;
    std::optional<Json> post_tool;
    // The payload is taken before the event is moved into submit. observe runs before submit, so
    // the frontend shows the tool's end before the brain reacts. The PostTool hook is submitted
    // after the outcome it reports.
    if (is_capability_outcome(*event)) post_tool = post_tool_payload(*event);
    observe(*event);
    submit(std::move(*event));
    if (post_tool) fire_hook(HookPhase::PostTool, "builtin_post_tool", std::move(*post_tool));
  }
}

void Engine::observe(const Event& event) {
  // Flushes first so coalesced text lands before the tool's end; extracting the label removes it
  // from op_labels_, and an op with no stored label gets an empty one.
  const auto end_tool = [&](OpId op, const Json& value, bool is_error) {
    flush_render();
    std::string label;
    if (auto node = op_labels_.extract(op)) label = std::move(node.mapped());
    parts_.frontend->on_tool_end(op, label, value, is_error);
  };
  std::visit(
      overloaded{
          [&](const event::ModelDone& e) {
            // Usage is added to the call budget as each model call ends, so the budget's totals
            // include every finished call.
            parts_.budget.add_usage(e.usage);
            flush_render();
            parts_.frontend->on_model_end(e.op, e.usage);
          },
          [&](const event::CapabilityDone& e) { end_tool(e.op, e.result, false); },
          [&](const event::AgentDone& e) { end_tool(e.op, e.result, false); },
          [&](const event::CapabilityError& e) { end_tool(e.op, e.error, true); },
          [&](const event::AgentError& e) { end_tool(e.op, e.error, true); },
          // The frontend hears of the rest through the brain's output, or not at all.
          ignoring<event::UserInput, event::UserAbort, event::CompactContext, event::ModelOverride, event::PlanAccepted,
                   event::TodoUpdated, event::HookFired, event::ModelDelta, event::ModelError, event::CapabilityChunk,
                   event::UserAnswer, event::PermissionDecision, event::OpCancelled, event::Tick>{},
      },
      event);
}

void Engine::perform(Command command) {
  // Any command other than Emit first flushes the coalescer, so text already emitted is shown
  // before whatever the command does.
  if (!std::holds_alternative<command::Emit>(command)) flush_render();
  std::visit(overloaded{
                 [&](command::StartModelCall& c) { start_model_call(std::move(c)); },
                 [&](command::StartCapability& c) { start_capability(std::move(c)); },
                 [&](command::StartAgent& c) { start_agent(std::move(c)); },
                 [&](command::AskUser& c) { ask(c); },
                 [&](command::RequestPermission& c) { request_permission(c); },
                 [&](command::Cancel& c) { cancel(c.op); },
                 [&](command::Emit& c) {
                   // The frontend gets each raw piece, and separately whatever the coalescer
                   // releases as complete outputs.
                   parts_.frontend->on_output_piece(c.output);
                   show(coalescer_.push(std::move(c.output)));
                 },
                 [&](command::Checkpoint&) {
                   // Finished task handles are dropped here; otherwise tasks_ shrinks only on
                   // cancel.
                   drop_finished_tasks();
                   checkpoint();
                 },
                 [&](command::Done& c) { finish_turn(c.reason); },
             },
             command);
}

void Engine::flush_render() { show(coalescer_.flush()); }

void Engine::show(std::vector<OutputEvent> outputs) {
  for (const OutputEvent& output : outputs) parts_.frontend->on_output(output);
}

void Engine::request_permission(const command::RequestPermission& command) {
  // The policy is asked on the engine's own thread; the decision goes back through the channel, so
  // drive_to_idle receives, observes and submits it like any task's report.
  Decision decision = parts_.policy->decide(command.request);
  parts_.frontend->on_permission(command.request.capability, decision);
  const std::uint32_t est_tokens = decision_estimate(decision);
  tx_.send(event::PermissionDecision{command.op, std::move(decision), est_tokens});
}

void Engine::ask(const command::AskUser& command) {
  std::string answer = ask_user(*parts_.runtime, command.prompt.message);
  const std::uint32_t est_tokens = estimate_text_tokens(answer);
  tx_.send(event::UserAnswer{command.op, Json(std::move(answer)), est_tokens});
}

void Engine::cancel(OpId op) {
  // The handle is removed and aborted if still held; OpCancelled is sent either way, including for
  // an op with no task, such as a finished one already dropped.
  if (auto node = tasks_.extract(op)) node.mapped().abort();
  tx_.send(event::OpCancelled{op});
}

void Engine::finish_turn(const DoneReason& reason) {
  // The Stop hook is submitted before the frontend hears the turn is done.
  fire_hook(HookPhase::Stop, "builtin_stop", Json{{"reason", to_string(reason)}});
  parts_.frontend->on_done(reason);
}

void Engine::ensure_session_started() {
  if (session_started_) return;
  session_started_ = true;
  fire_hook(HookPhase::SessionStart, "builtin_session_start", Json{{"message", "session started"}});
}

void Engine::fire_hook(HookPhase phase, std::string_view name, Json result) {
  const std::uint32_t est_tokens = estimate_value_tokens(result);
  submit(event::HookFired{phase, std::string(name), std::move(result), est_tokens});
}

void Engine::drop_finished_tasks() {
  std::erase_if(tasks_, [](const auto& item) { return item.second.is_finished(); });
}

std::optional<replay::Trace> Engine::trace() const {
  if (!setup_.recorder) return std::nullopt;
  replay::Trace trace(setup_.recorder->events(), setup_.brain.state().log(), setup_.recorder->created_at());
  if (setup_.policy_config) trace = std::move(trace).with_policy(*setup_.policy_config);
  return trace;
}

void Engine::checkpoint() {
  if (!parts_.checkpoint_path) return;
  // Both a missing recorder and a failed save become one TraceError, so a single notice path
  // reports either.
  auto outcome = [&]() -> std::expected<void, replay::TraceError> {
    auto trace = this->trace();
    if (!trace)
      return std::unexpected(replay::TraceError::io("engine is not recording; checkpoint requires .record()"));
    return trace->save_atomic(*parts_.checkpoint_path);
  }();
  if (outcome) {
    events_since_checkpoint_ = 0;
    return;
  }
  parts_.frontend->on_notice(
      fmt::format("checkpoint failed ({}): {}", parts_.checkpoint_path->string(), outcome.error().message()));
}

}  // namespace zorv::host
