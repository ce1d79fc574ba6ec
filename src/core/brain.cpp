// The turn loop: user input, model calls and their streamed output, and the shared helpers.
#include "core/brain.hpp"

#include <algorithm>

#include "base/invariant.hpp"
#include "base/overloaded.hpp"

namespace zorv::core {

// Starts from a default-constructed BrainState.
Brain::Brain(std::unique_ptr<TurnPolicy> policy) : Brain(std::move(policy), BrainState{}) {}

Brain::Brain(std::unique_ptr<TurnPolicy> policy, BrainState state)
    : state_(std::move(state)), policy_(std::move(policy)) {}

// Builds the state from an existing log instead of an empty one.
Brain Brain::from_log(std::unique_ptr<TurnPolicy> policy, Log log) {
  return Brain(std::move(policy), BrainState::from_log(std::move(log)));
}

// Each event only changes state_ and queues commands through push_command; no model call, output
// or checkpoint happens inside this dispatch.
void Brain::submit(Event event) {
  std::visit(overloaded{
                 [&](event::UserInput& e) { on_user_input(std::move(e)); },
                 [&](event::UserAbort&) { cancel_all_inflight(); },
                 [&](event::CompactContext&) { on_compact_context(); },
                 [&](event::ModelOverride& e) { state_.set_model_override(std::move(e.selector)); },
                 [&](event::PlanAccepted& e) {
                   append(record::Plan{std::move(e.text), e.est_tokens});
                   checkpoint();
                 },
                 [&](event::TodoUpdated& e) {
                   append(record::TodoList{std::move(e.items), e.est_tokens});
                   checkpoint();
                 },
                 [&](event::HookFired& e) {
                   append(record::Hook{e.phase, std::move(e.name), std::move(e.result), e.est_tokens});
                   checkpoint();
                 },
                 [&](event::ModelDelta& e) { on_model_delta(e); },
                 [&](event::ModelDone& e) { on_model_done(std::move(e)); },
                 [&](event::ModelError& e) { on_model_error(std::move(e)); },
                 [&](event::CapabilityChunk& e) {
                   emit(output::ToolChunk{e.op, std::move(e.chunk)});
                 },
                 [&](event::CapabilityDone& e) {
                   finish_tool_result(e.op, std::move(e.result), std::move(e.version), outcome::Ok{}, e.est_tokens);
                 },
                 [&](event::CapabilityError& e) {
                   // Copied first because e.error is moved into the result payload and is also
                   // needed in the outcome.
                   Json error = e.error;
                   finish_tool_result(e.op, std::move(e.error), std::move(e.conflict), outcome::Error{std::move(error)},
                                      e.est_tokens);
                 },
                 [&](event::AgentDone& e) {
                   // Agent results and user answers carry no version or conflict, hence nullopt.
                   finish_tool_result(e.op, std::move(e.result), std::nullopt, outcome::Ok{}, e.est_tokens);
                 },
                 [&](event::AgentError& e) {
                   Json error = e.error;
                   finish_tool_result(e.op, std::move(e.error), std::nullopt, outcome::Error{std::move(error)},
                                      e.est_tokens);
                 },
                 [&](event::UserAnswer& e) {
                   finish_tool_result(e.op, std::move(e.answer), std::nullopt, outcome::Ok{}, e.est_tokens);
                 },
                 [&](event::PermissionDecision& e) { on_permission_decision(std::move(e)); },
                 [&](event::OpCancelled& e) { on_op_cancelled(e.op); },
                 [&](event::Tick& e) { state_.now_mut() = e.now; },
             },
             event);
}

void Brain::append(Record record) {
  // Allocated before the checks so the invariant tests the allocator: the first entry must be 0
  // and each next one the previous plus 1, so after 7 comes 8.
  const Seq seq = state_.alloc_seq();
  const Log& log = state_.log();
  // The log's own facts, true whatever the events were. (Its time follows the host's clock, which
  // may be set back; results for operations not in flight are recorded as given.)
  ZORV_INVARIANT(log.empty() ? seq.value == 0 : seq.value == log.back().seq.value + 1,
                 "log sequence numbers are contiguous");
  // An OpEnded must come after remove_op and bear the current time; end_op meets both by removing
  // the op and stamping meta with state_.now().
  if (const auto* ended = std::get_if<record::OpEnded>(&record)) {
    ZORV_INVARIANT(ended->meta.ended_at == state_.now(), "an operation ends at the time its end is recorded");
    ZORV_INVARIANT(state_.get_op(ended->op) == nullptr, "an ended operation is no longer in flight");
  }
  state_.push_log(LogEntry{seq, state_.now(), std::move(record)});
}

void Brain::emit(OutputEvent output) { state_.push_command(command::Emit{std::move(output)}); }

void Brain::checkpoint() { state_.push_command(command::Checkpoint{}); }

void Brain::done(DoneReason reason) { state_.push_command(command::Done{std::move(reason)}); }

// Both times start at now; if the op was still in flight, its real start, model selector and
// routing replace them, else it is recorded as starting and ending now.
void Brain::end_op(OpId op, OpOutcome outcome, std::optional<Usage> usage) {
  OpMeta meta{state_.now(), state_.now(), std::nullopt, std::nullopt, std::move(usage), Json()};
  if (auto ended = state_.remove_op(op)) {
    meta.started_at = ended->started_at;
    meta.model = selector(ended->kind);
    meta.routing = routing(ended->kind);
  }
  append(record::OpEnded{op, std::move(outcome), std::move(meta)});
}

// Logged before anything else, so a turn started here already has the message in the log; when
// busy in a mode other than Interrupt it is only logged.
void Brain::on_user_input(event::UserInput input) {
  append(record::UserMessage{stringify(input.content), input.est_tokens});
  if (!state_.is_busy()) {
    start_model_turn();
  } else if (input.mode == SteerMode::Interrupt) {
    // The new turn starts once every cancellation has been acknowledged.
    state_.set_pending_resume(true);
    cancel_all_inflight();
  }
}

void Brain::start_model_turn() {
  const TokenBudget budget = policy_->context_budget(state_);
  ContextPlan plan = policy_->project_context(state_.log(), budget);
  // Compaction comes first: if the plan calls for it and one starts, no model call is made and the
  // function returns.
  if (should_compact(plan, budget) && start_selected_compaction(plan, true)) return;

  // The op id is allocated only once a real model call is certain.
  const OpId op = state_.alloc_op();
  RoutingInputs inputs = RoutingInputs::from_state(state_, plan, next_routing_phase(state_.log()));
  // The override is consumed by this call whether or not the policy honours it.
  inputs.override_selector = state_.take_model_override();
  ModelSelector chosen = policy_->choose_model(state_, inputs);
  std::vector<std::string> reasons = policy_->explain_model_choice(state_, inputs, chosen);
  RoutingDecision decision =
      RoutingDecision::make(chosen, std::move(reasons)).with_inputs(routing_inputs_snapshot(inputs));

  ModelRequest request = plan.to_model_request();
  // Marked in flight before the command is queued, so any event for this op finds it.
  state_.mark(op, op_kind::Model{chosen, std::move(decision), ""});
  state_.push_command(command::StartModelCall{op, std::move(chosen), std::move(request)});
}

// Resumes only when no in-flight op blocks the turn and no model call is running; ops for which
// blocks_turn is false do not hold the next call back.
void Brain::maybe_resume_model_turn() {
  for (const auto& [op, inflight] : state_.inflight()) {
    if (blocks_turn(inflight.kind) || is_model_call(inflight.kind)) return;
  }
  start_model_turn();
}

void Brain::on_model_delta(const event::ModelDelta& e) {
  const InflightOp* inflight = state_.get_op(e.op);
  // Output from a compaction call is kept off the display; its text is still buffered like any
  // other op's.
  const bool compacting = inflight != nullptr && (std::holds_alternative<op_kind::Compaction>(inflight->kind) ||
                                                  std::holds_alternative<op_kind::ManualCompaction>(inflight->kind));
  std::visit(overloaded{
                 [&](const delta::Text& text) {
                   state_.buffer_model_text(e.op, text.text);
                   if (!compacting) emit(output::ModelText{e.op, text.text});
                 },
                 [&](const delta::Reasoning& reasoning) {
                   if (!compacting) emit(output::ModelReasoning{e.op, reasoning.text});
                 },
                 [&](const delta::ToolCallStart& start) {
                   if (!compacting) emit(output::ToolCallStarted{e.op, start.id, start.name});
                 },
                 // Complete calls arrive with the model's final output.
                 [](const delta::ToolCallArgsDelta&) {},
                 [](const delta::ToolCallEnd&) {},
             },
             e.delta);
}

void Brain::on_model_done(event::ModelDone e) {
  if (const InflightOp* inflight = state_.get_op(e.op)) {
    if (const auto* call = std::get_if<op_kind::Compaction>(&inflight->kind)) {
      // The fields are copied out so they do not depend on the in-flight entry staying in place
      // while on_compaction_done runs; the last argument tells automatic from manual compaction.
      const op_kind::CompactionCall fields = *call;
      return on_compaction_done(e.op, e.output, std::move(e.usage), e.est_tokens, fields, true);
    }
    if (const auto* call = std::get_if<op_kind::ManualCompaction>(&inflight->kind)) {
      const op_kind::CompactionCall fields = *call;
      return on_compaction_done(e.op, e.output, std::move(e.usage), e.est_tokens, fields, false);
    }
  }

  // Copied before the output is moved into the log.
  const std::vector<ToolCall> calls = e.output.tool_calls;
  append(record::ModelOutput{e.op, std::move(e.output), e.est_tokens});
  // Ended before any tool call begins, so maybe_resume_model_turn no longer counts this model call
  // as in flight.
  end_op(e.op, outcome::Ok{}, std::move(e.usage));

  // Only the presence of tool calls decides; the stop reason is not consulted.
  if (calls.empty()) {
    checkpoint();
    const bool background_running = std::ranges::any_of(state_.inflight(), [](const auto& item) {
      const auto* capability = std::get_if<op_kind::Capability>(&item.second.kind);
      return capability != nullptr && capability->background;
    });
    // A background capability's result resumes the model later, so the turn is not over.
    if (!background_running) done(done::EndTurn{});
    return;
  }
  // Every tool call begins before the resume check; if none of them blocks the turn, the next
  // model call starts at once.
  for (const ToolCall& call : calls) begin_tool_call(call);
  maybe_resume_model_turn();
}

void Brain::on_model_error(event::ModelError e) {
  // The message is taken before e.error is moved; any model error ends the turn with Done carrying
  // it as text.
  std::string message = stringify(e.error);
  end_op(e.op, outcome::Error{std::move(e.error)}, std::nullopt);
  done(done::Error{std::move(message)});
}

// Text wins over tool calls; with neither the summary is empty, and output with only tool calls
// becomes the compact JSON array of those calls.
std::string summary_text(const ModelOutput& output) {
  if (!output.text.empty()) return output.text;
  if (output.tool_calls.empty()) return "";
  OrderedJson calls = OrderedJson::array();
  for (const ToolCall& call : output.tool_calls) calls.push_back(write_json(call));
  return compact(calls);
}

}  // namespace zorv::core
