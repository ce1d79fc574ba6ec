#include "core/state.hpp"

#include <algorithm>

#include "base/overloaded.hpp"

namespace zorv::core {

bool blocks_turn(const OpKind& kind) {
  return std::visit(overloaded{
                        [](const op_kind::Model&) { return false; },
                        [](const op_kind::Compaction&) { return false; },
                        [](const op_kind::ManualCompaction&) { return false; },
                        [](const op_kind::Capability& capability) { return !capability.background; },
                        [](const auto&) { return true; },
                    },
                    kind);
}

bool is_model_call(const OpKind& kind) {
  return std::holds_alternative<op_kind::Model>(kind) || std::holds_alternative<op_kind::Compaction>(kind) ||
         std::holds_alternative<op_kind::ManualCompaction>(kind);
}

std::optional<std::string> capability_name(const OpKind& kind) {
  if (const auto* op = std::get_if<op_kind::Capability>(&kind)) return op->name;
  if (const auto* op = std::get_if<op_kind::AwaitingPermission>(&kind)) return op->name;
  if (const auto* op = std::get_if<op_kind::Agent>(&kind)) return op->name;
  return std::nullopt;
}

std::optional<std::string> call_id(const OpKind& kind) {
  if (const auto* op = std::get_if<op_kind::Capability>(&kind)) return op->call_id;
  if (const auto* op = std::get_if<op_kind::AwaitingPermission>(&kind)) return op->call_id;
  if (const auto* op = std::get_if<op_kind::Agent>(&kind)) return op->call_id;
  return std::nullopt;
}

namespace {

// The compaction fields of a compaction call, automatic or manual.
const op_kind::CompactionCall* as_compaction_call(const OpKind& kind) {
  if (const auto* op = std::get_if<op_kind::Compaction>(&kind)) return op;
  if (const auto* op = std::get_if<op_kind::ManualCompaction>(&kind)) return op;
  return nullptr;
}

}  // namespace

std::optional<RoutingDecision> routing(const OpKind& kind) {
  if (const auto* op = std::get_if<op_kind::Model>(&kind)) return op->routing;
  if (const auto* op = as_compaction_call(kind)) return op->routing;
  return std::nullopt;
}

std::optional<ModelSelector> selector(const OpKind& kind) {
  if (const auto* op = std::get_if<op_kind::Model>(&kind)) return op->selector;
  if (const auto* op = as_compaction_call(kind)) return op->selector;
  return std::nullopt;
}

BrainState BrainState::from_log(Log log) {
  BrainState state;
  if (!log.empty()) {
    state.next_seq_ = log.back().seq.value + 1;
    state.now_ = log.back().at;
  }
  std::optional<std::uint64_t> largest_op;
  for (const auto& entry : log) {
    if (const auto op = op_id(entry.record)) largest_op = std::max(largest_op.value_or(0), op->value);
    if (const auto* result = std::get_if<record::ToolResult>(&entry.record); result != nullptr && result->version) {
      state.versions_[result->version->object] = result->version->version;
    }
  }
  state.next_op_ = largest_op ? *largest_op + 1 : 0;
  state.log_ = std::move(log);
  return state;
}

std::vector<OpId> BrainState::inflight_op_ids() const {
  std::vector<OpId> ids;
  ids.reserve(inflight_.size());
  for (const auto& [op, inflight_op] : inflight_) ids.push_back(op);
  return ids;
}

std::vector<Command> BrainState::drain_commands() {
  std::vector<Command> commands;
  commands.swap(outbox_);
  return commands;
}

void BrainState::mark(OpId op, OpKind kind) { inflight_.insert_or_assign(op, InflightOp{now_, std::move(kind)}); }

const InflightOp* BrainState::get_op(OpId op) const {
  const auto it = inflight_.find(op);
  return it == inflight_.end() ? nullptr : &it->second;
}

std::optional<InflightOp> BrainState::remove_op(OpId op) {
  auto node = inflight_.extract(op);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

void BrainState::buffer_model_text(OpId op, std::string_view text) {
  const auto it = inflight_.find(op);
  if (it == inflight_.end()) return;
  std::visit(overloaded{
                 [&](op_kind::Model& model) { model.text_so_far += text; },
                 [&](op_kind::Compaction& call) { call.text_so_far += text; },
                 [&](op_kind::ManualCompaction& call) { call.text_so_far += text; },
                 [](auto&) {},
             },
             it->second.kind);
}

void BrainState::record_version(std::string object, std::string version) {
  versions_.insert_or_assign(std::move(object), std::move(version));
}

std::optional<ModelSelector> BrainState::take_model_override() {
  std::optional<ModelSelector> taken;
  taken.swap(next_model_override_);
  return taken;
}

}  // namespace zorv::core
