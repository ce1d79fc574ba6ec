#pragma once
// The brain's state: the durable log plus what is in flight. Rebuildable from the log alone,
// operations then in flight excepted.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "core/command.hpp"
#include "core/model.hpp"
#include "core/primitives.hpp"
#include "core/record.hpp"

namespace zorv::core {

namespace op_kind {
struct Model {
  ModelSelector selector;
  RoutingDecision routing;
  std::string text_so_far;
  bool operator==(const Model&) const = default;
};
// The fields shared by automatic and manual compaction calls.
struct CompactionCall {
  ModelSelector selector;
  RoutingDecision routing;
  SeqRange summary_of;
  std::uint32_t est_tokens_in = 0;
  std::string text_so_far;
  bool operator==(const CompactionCall&) const = default;
};
struct Compaction : CompactionCall {
  bool operator==(const Compaction&) const = default;
};
struct ManualCompaction : CompactionCall {
  bool operator==(const ManualCompaction&) const = default;
};
struct Capability {
  std::string name;
  std::string call_id;
  bool background = false;
  bool operator==(const Capability&) const = default;
};
struct AwaitingPermission {
  std::string name;
  Json args;
  std::string call_id;
  bool operator==(const AwaitingPermission&) const = default;
};
// Reserved for a question to the user; nothing in the kernel creates it.
struct AwaitingUser {
  bool operator==(const AwaitingUser&) const = default;
};
struct Agent {
  std::string name;
  std::string call_id;
  bool operator==(const Agent&) const = default;
};
}  // namespace op_kind

using OpKind = std::variant<op_kind::Model, op_kind::Compaction, op_kind::ManualCompaction, op_kind::Capability,
                            op_kind::AwaitingPermission, op_kind::AwaitingUser, op_kind::Agent>;

// Whether the operation holds the next model turn back: model calls do not (the turn waits for
// them anyway), background capabilities do not, everything else does.
bool blocks_turn(const OpKind& kind);
bool is_model_call(const OpKind& kind);
std::optional<std::string> capability_name(const OpKind& kind);
std::optional<std::string> call_id(const OpKind& kind);
std::optional<RoutingDecision> routing(const OpKind& kind);
std::optional<ModelSelector> selector(const OpKind& kind);

struct InflightOp {
  Timestamp started_at;
  OpKind kind;
  bool operator==(const InflightOp&) const = default;
};

class BrainState {
 public:
  BrainState() = default;

  // Takes the log over; counters, time and versions are derived from it.
  static BrainState from_log(Log log);

  const Log& log() const { return log_; }
  Timestamp now() const { return now_; }
  Timestamp& now_mut() { return now_; }

  // Ordered by operation id, so every walk over it is deterministic.
  const std::map<OpId, InflightOp>& inflight() const { return inflight_; }
  std::size_t inflight_len() const { return inflight_.size(); }
  std::vector<OpId> inflight_op_ids() const;
  bool is_busy() const { return !inflight_.empty(); }

  const std::map<std::string, std::string>& versions() const { return versions_; }

  OpId alloc_op() { return OpId{next_op_++}; }
  Seq alloc_seq() { return Seq{next_seq_++}; }

  void push_command(Command command) { outbox_.push_back(std::move(command)); }
  std::vector<Command> drain_commands();
  void push_log(LogEntry entry) { log_.push_back(std::move(entry)); }

  void mark(OpId op, OpKind kind);
  const InflightOp* get_op(OpId op) const;
  std::optional<InflightOp> remove_op(OpId op);
  void buffer_model_text(OpId op, std::string_view text);

  void record_version(std::string object, std::string version);

  bool pending_resume() const { return pending_resume_; }
  void set_pending_resume(bool value) { pending_resume_ = value; }

  void set_model_override(std::optional<ModelSelector> selector) { next_model_override_ = std::move(selector); }
  std::optional<ModelSelector> take_model_override();

  bool operator==(const BrainState&) const = default;

 private:
  Log log_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t next_op_ = 0;
  std::map<OpId, InflightOp> inflight_;
  std::vector<Command> outbox_;
  Timestamp now_;
  std::map<std::string, std::string> versions_;
  bool pending_resume_ = false;
  std::optional<ModelSelector> next_model_override_;
};

}  // namespace zorv::core
