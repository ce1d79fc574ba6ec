#pragma once
// The kernel's state machine: events in, records appended and commands out.
//
// The brain is synchronous and deterministic: it performs no I/O, reads no clock, never blocks
// and never throws. The host submits events one at a time and drains commands with `poll`.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/command.hpp"
#include "core/event.hpp"
#include "core/policy/turn.hpp"
#include "core/record.hpp"
#include "core/state.hpp"

namespace zorv::core {

class Brain {
 public:
  explicit Brain(std::unique_ptr<TurnPolicy> policy);
  // A brain whose state is rebuilt from `log`; how a child agent starts from its seed.
  static Brain from_log(std::unique_ptr<TurnPolicy> policy, Log log);

  const BrainState& state() const { return state_; }
  const TurnPolicy& policy() const { return *policy_; }

  // Handles one event completely. Never fails.
  void submit(Event event);

  // Every command emitted since the last poll, in emission order.
  std::vector<Command> poll() { return state_.drain_commands(); }

 private:
  Brain(std::unique_ptr<TurnPolicy> policy, BrainState state);

  // Shared helpers.
  void append(Record record);
  void emit(OutputEvent output);
  void checkpoint();
  void done(DoneReason reason);
  void end_op(OpId op, OpOutcome outcome, std::optional<Usage> usage);

  // The turn loop.
  void on_user_input(event::UserInput input);
  void start_model_turn();
  void maybe_resume_model_turn();
  void on_model_delta(const event::ModelDelta& delta);
  void on_model_done(event::ModelDone done);
  void on_model_error(event::ModelError error);

  // Tool calls, permissions and cancellation.
  void begin_tool_call(const ToolCall& call);
  void start_capability(OpId op, std::string name, Json args, std::string call_id, bool background);
  Json stamp_expected_version(std::string_view name, Json args) const;
  void finish_tool_result(OpId op, Json result, std::optional<VersionRef> version, OpOutcome outcome,
                          std::uint32_t est_tokens);
  void on_permission_decision(event::PermissionDecision decision);
  void on_op_cancelled(OpId op);
  void cancel_all_inflight();
  Log resolve_seed(const AgentSeed& seed) const;

  // Compaction.
  bool should_compact(const ContextPlan& plan, TokenBudget budget) const;
  bool start_selected_compaction(const ContextPlan& plan, bool resume_turn);
  void start_compaction_turn(SeqRange summary_of, std::uint32_t est_tokens_in, bool resume_turn);
  ModelRequest compaction_request(SeqRange summary_of) const;
  std::string render_summary_span(SeqRange summary_of) const;
  void on_compaction_done(OpId op, const ModelOutput& output, Usage usage, std::uint32_t est_tokens_out,
                          const op_kind::CompactionCall& call, bool resume_turn);
  void on_compact_context();

  BrainState state_;
  std::unique_ptr<TurnPolicy> policy_;
};

// `output.text` if not empty; else "" without tool calls; else the tool calls as compact JSON.
std::string summary_text(const ModelOutput& output);

// One line of a compaction span's rendering, or nothing for records that have none.
std::optional<std::string> render_summary_record(Seq seq, const Record& record);

}  // namespace zorv::core
