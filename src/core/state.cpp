/*
 * Reads model-call and tool-call facts off operation kinds and holds the brain's mutable state:
 * the log, the sequence and operation counters, the in-flight operations, the outbox of commands,
 * the observed object versions and a one-shot model override. from_log rebuilds the counters, the
 * clock and the versions from a log. Callers then allocate ids, mark operations in flight, stream
 * model text into them and remove them when they end, while drain_commands hands over queued
 * commands in push order.
 */
#include "core/state.hpp"

#include <algorithm>

#include "base/invariant.hpp"
#include "base/overloaded.hpp"

namespace zorv::core {

bool blocks_turn(const OpKind& kind) {
  return std::visit(overloaded{
                        [](const op_kind::Model&) { return false; },
                        [](const op_kind::Compaction&) { return false; },
                        [](const op_kind::ManualCompaction&) { return false; },
                        [](const op_kind::Capability& capability) { return !capability.background; },
                        [](const op_kind::AwaitingPermission&) { return true; },
                        [](const op_kind::AwaitingUser&) { return true; },
                        [](const op_kind::Agent&) { return true; },
                    },
                    kind);
}

namespace {

// What a model or compaction call was started with.
struct ModelCallFields {
  // Both pointers point into the visited kind. The accessors below copy the values out at once, so
  // no pointer outlives the call.
  const ModelSelector* selector;
  const RoutingDecision* routing;
};

// The fields of a model or compaction call; nothing for any other operation.
std::optional<ModelCallFields> model_call_of(const OpKind& kind) {
  using Found = std::optional<ModelCallFields>;
  // The two compaction kinds inherit selector and routing from CompactionCall, so all three model
  // calls yield the same pair.
  return std::visit(overloaded{
                        [](const op_kind::Model& op) -> Found {
                          return ModelCallFields{&op.selector, &op.routing};
                        },
                        [](const op_kind::Compaction& op) -> Found {
                          return ModelCallFields{&op.selector, &op.routing};
                        },
                        [](const op_kind::ManualCompaction& op) -> Found {
                          return ModelCallFields{&op.selector, &op.routing};
                        },
                        [](const op_kind::Capability&) -> Found { return std::nullopt; },
                        [](const op_kind::AwaitingPermission&) -> Found { return std::nullopt; },
                        [](const op_kind::AwaitingUser&) -> Found { return std::nullopt; },
                        [](const op_kind::Agent&) -> Found { return std::nullopt; },
                    },
                    kind);
}

// The tool name and call id of an operation that answers a model's tool call.
struct ToolCallFields {
  const std::string* name;
  const std::string* call_id;
};

// Agent and AwaitingPermission answer tool calls too, so capability_name and call_id return values
// for them, not only for Capability.
std::optional<ToolCallFields> tool_call_of(const OpKind& kind) {
  using Found = std::optional<ToolCallFields>;
  return std::visit(overloaded{
                        [](const op_kind::Model&) -> Found { return std::nullopt; },
                        [](const op_kind::Compaction&) -> Found { return std::nullopt; },
                        [](const op_kind::ManualCompaction&) -> Found { return std::nullopt; },
                        [](const op_kind::Capability& op) -> Found {
                          return ToolCallFields{&op.name, &op.call_id};
                        },
                        [](const op_kind::AwaitingPermission& op) -> Found {
                          return ToolCallFields{&op.name, &op.call_id};
                        },
                        // A question to the user answers no tool call of its own.
                        [](const op_kind::AwaitingUser&) -> Found { return std::nullopt; },
                        [](const op_kind::Agent& op) -> Found {
                          return ToolCallFields{&op.name, &op.call_id};
                        },
                    },
                    kind);
}

}  // namespace

bool is_model_call(const OpKind& kind) { return model_call_of(kind).has_value(); }

std::optional<std::string> capability_name(const OpKind& kind) {
  if (const auto call = tool_call_of(kind)) return *call->name;
  return std::nullopt;
}

std::optional<std::string> call_id(const OpKind& kind) {
  if (const auto call = tool_call_of(kind)) return *call->call_id;
  return std::nullopt;
}

std::optional<RoutingDecision> routing(const OpKind& kind) {
  if (const auto call = model_call_of(kind)) return *call->routing;
  return std::nullopt;
}

std::optional<ModelSelector> selector(const OpKind& kind) {
  if (const auto call = model_call_of(kind)) return *call->selector;
  return std::nullopt;
}

// The next sequence number comes from the last entry only. For example, a last seq of 41 gives 42.
// An empty log leaves both counters at 0 and the clock at its default.
BrainState BrainState::from_log(Log log) {
  BrainState state;
  if (!log.empty()) {
    state.next_seq_ = log.back().seq.value + 1;
    state.now_ = log.back().at;
  }
  // This is optional so that a log with no operations gives next_op_ 0 rather than 1. Ids 0 and 3
  // seen give 4.
  std::optional<std::uint64_t> largest_op;
  for (const auto& entry : log) {
    if (const auto op = op_id(entry.record)) largest_op = std::max(largest_op.value_or(0), op->value);
    // Entries are walked in log order, so a later result for the same object overwrites an earlier
    // one and the last observed version wins.
    if (const auto* result = std::get_if<record::ToolResult>(&entry.record); result != nullptr && result->version) {
      state.versions_[result->version->object] = result->version->version;
    }
  }
  state.next_op_ = largest_op ? *largest_op + 1 : 0;
  // The log is moved in only after the walk, because the loop reads from it.
  state.log_ = std::move(log);
  return state;
}

// The ids come out in ascending order, since the map is ordered by operation id.
std::vector<OpId> BrainState::inflight_op_ids() const {
  std::vector<OpId> ids;
  ids.reserve(inflight_.size());
  for (const auto& [op, inflight_op] : inflight_) ids.push_back(op);
  return ids;
}

// The swap leaves the outbox empty, so the next drain returns only commands pushed after this one.
std::vector<Command> BrainState::drain_commands() {
  std::vector<Command> commands;
  commands.swap(outbox_);
  return commands;
}

// The start time is the current now_, so the clock must be advanced before marking.
void BrainState::mark(OpId op, OpKind kind) {
  ZORV_INVARIANT(!inflight_.contains(op), "an operation starts once: its id is not in flight already");
  inflight_.insert_or_assign(op, InflightOp{now_, std::move(kind)});
}

// The pointer stays valid until this operation is removed, since std::map nodes do not move when
// other entries are inserted.
const InflightOp* BrainState::get_op(OpId op) const {
  const auto it = inflight_.find(op);
  return it == inflight_.end() ? nullptr : &it->second;
}

// An unknown or already removed id gives nothing, so ending an operation twice does not fail.
std::optional<InflightOp> BrainState::remove_op(OpId op) {
  auto node = inflight_.extract(op);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

// Text for an operation no longer in flight is dropped without error.
void BrainState::buffer_model_text(OpId op, std::string_view text) {
  const auto it = inflight_.find(op);
  if (it == inflight_.end()) return;
  std::visit(overloaded{
                 [&](op_kind::Model& model) { model.text_so_far += text; },
                 [&](op_kind::Compaction& call) { call.text_so_far += text; },
                 [&](op_kind::ManualCompaction& call) { call.text_so_far += text; },
                 // Only model and compaction calls stream text.
                 [](op_kind::Capability&) {},
                 [](op_kind::AwaitingPermission&) {},
                 [](op_kind::AwaitingUser&) {},
                 [](op_kind::Agent&) {},
             },
             it->second.kind);
}

// A new version replaces the one held for the same object.
void BrainState::record_version(std::string object, std::string version) {
  versions_.insert_or_assign(std::move(object), std::move(version));
}

// The swap empties the override, so it applies to one take only and a second call returns nothing.
std::optional<ModelSelector> BrainState::take_model_override() {
  std::optional<ModelSelector> taken;
  taken.swap(next_model_override_);
  return taken;
}

}  // namespace zorv::core
