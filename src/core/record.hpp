#pragma once
// The durable log: what the kernel remembers, entry by entry.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/model.hpp"
#include "core/primitives.hpp"

namespace zorv::core {

struct TodoItem {
  std::string text;
  bool done = false;
  bool operator==(const TodoItem&) const = default;
};

// A span of log positions, inclusive at both ends. No check that start <= end: such a range
// contains nothing.
struct SeqRange {
  Seq start;
  Seq end;
  bool contains(Seq seq) const { return start <= seq && seq <= end; }
  bool operator==(const SeqRange&) const = default;
};

namespace coverage {
struct Complete {
  bool operator==(const Complete&) const = default;
};
struct Partial {
  std::string reason;
  bool operator==(const Partial&) const = default;
};
}  // namespace coverage

using SummaryCoverage = std::variant<coverage::Complete, coverage::Partial>;

namespace outcome {
struct Ok {
  bool operator==(const Ok&) const = default;
};
struct Error {
  Json error;
  bool operator==(const Error&) const = default;
};
// `partial` is the text streamed before the cancellation, as a JSON string, or null.
struct Cancelled {
  Json partial;
  bool operator==(const Cancelled&) const = default;
};
}  // namespace outcome

using OpOutcome = std::variant<outcome::Ok, outcome::Error, outcome::Cancelled>;

// Which model a call used and why.
struct RoutingDecision {
  ModelSelector selector;
  std::vector<std::string> reasons;
  Json inputs;

  static RoutingDecision make(ModelSelector selector, std::vector<std::string> reasons) {
    return RoutingDecision{std::move(selector), std::move(reasons), Json()};
  }
  RoutingDecision with_inputs(Json value) const {
    RoutingDecision copy = *this;
    copy.inputs = std::move(value);
    return copy;
  }
  bool operator==(const RoutingDecision&) const = default;
};

struct OpMeta {
  Timestamp started_at;
  Timestamp ended_at;
  std::optional<ModelSelector> model;
  std::optional<RoutingDecision> routing;
  std::optional<Usage> usage;
  Json extra;  // null as the kernel writes it
  bool operator==(const OpMeta&) const = default;
};

// One observed version of one versioned object.
struct VersionRef {
  std::string object;
  std::string version;
  bool operator==(const VersionRef&) const = default;
};

enum class HookPhase { SessionStart, PreTool, PostTool, Compaction, Stop };

// "SessionStart", "PreTool", ...
std::string_view to_string(HookPhase phase);

namespace record {
struct UserMessage {
  std::string text;
  std::uint32_t est_tokens = 0;
  bool operator==(const UserMessage&) const = default;
};
struct ModelOutput {
  OpId op;
  core::ModelOutput output;
  std::uint32_t est_tokens = 0;
  bool operator==(const ModelOutput&) const = default;
};
struct ToolResult {
  OpId op;
  std::string name;
  std::string call_id;
  Json result;
  std::optional<VersionRef> version;
  std::uint32_t est_tokens = 0;
  bool operator==(const ToolResult&) const = default;
};
struct Summary {
  OpId op;
  std::string text;
  SeqRange summary_of;
  SummaryCoverage coverage;
  ModelSelector tier;
  std::uint32_t est_tokens_in = 0;
  std::uint32_t est_tokens_out = 0;
  bool operator==(const Summary&) const = default;
};
struct SkillActivated {
  std::string id;
  std::string title;
  std::optional<std::string> summary;
  std::string instructions;
  std::uint32_t est_tokens = 0;
  bool operator==(const SkillActivated&) const = default;
};
struct Plan {
  std::string text;
  std::uint32_t est_tokens = 0;
  bool operator==(const Plan&) const = default;
};
struct TodoList {
  std::vector<TodoItem> items;
  std::uint32_t est_tokens = 0;
  bool operator==(const TodoList&) const = default;
};
struct Hook {
  HookPhase phase = HookPhase::SessionStart;
  std::string name;
  Json result;
  std::uint32_t est_tokens = 0;
  bool operator==(const Hook&) const = default;
};
struct OpEnded {
  OpId op;
  OpOutcome outcome;
  OpMeta meta;
  bool operator==(const OpEnded&) const = default;
};
}  // namespace record

using Record = std::variant<record::UserMessage, record::ModelOutput, record::ToolResult, record::Summary,
                            record::SkillActivated, record::Plan, record::TodoList, record::Hook, record::OpEnded>;

// The estimated size of the content a record carries: `est_tokens`, or `est_tokens_out` for a
// summary; none for `OpEnded`.
std::optional<std::uint32_t> content_est_tokens(const Record& record);

// The operation a record belongs to: for `ModelOutput`, `ToolResult`, `Summary` and `OpEnded`.
std::optional<OpId> op_id(const Record& record);

struct LogEntry {
  Seq seq;
  Timestamp at;
  Record record;
  bool operator==(const LogEntry&) const = default;
};

using Log = std::vector<LogEntry>;

OrderedJson write_json(const TodoItem& item);
OrderedJson write_json(const SeqRange& range);
OrderedJson write_json(const SummaryCoverage& coverage);
OrderedJson write_json(const OpOutcome& outcome);
OrderedJson write_json(const RoutingDecision& decision);
OrderedJson write_json(const OpMeta& meta);
OrderedJson write_json(const VersionRef& version);
OrderedJson write_json(HookPhase phase);
OrderedJson write_json(const Record& record);
OrderedJson write_json(const LogEntry& entry);

// Reading the written forms back (core/wire/log_read.hpp).
Result<TodoItem> read_todo_item(const Json& doc);
Result<SeqRange> read_seq_range(const Json& doc);
Result<SummaryCoverage> read_summary_coverage(const Json& doc);
Result<OpOutcome> read_op_outcome(const Json& doc);
Result<RoutingDecision> read_routing_decision(const Json& doc);
Result<OpMeta> read_op_meta(const Json& doc);
Result<VersionRef> read_version_ref(const Json& doc);
Result<HookPhase> read_hook_phase(const Json& doc);
Result<Record> read_record(const Json& doc);
Result<LogEntry> read_log_entry(const Json& doc);

}  // namespace zorv::core
