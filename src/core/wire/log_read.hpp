#pragma once
// Reading log entries, records and events back from their written forms.
//
// Every reader accepts what the matching `write_json` writes, so a value written and read back
// compares equal to itself and writes the same text again. As with the other readers:
//   - a structure is an object, or an array holding its member values in field order;
//   - members the writer always writes are required, optional ones may be absent or null, and
//     unknown members are ignored;
//   - a variant without data is its bare name, a variant with data an object whose one member
//     is the variant's name; a bare name for a variant that carries data, or an object for one
//     that does not, is an error.
// Errors name the type, the member or variant, and the problem, from the outside in:
//   LogEntry: invalid member "record": Record: unknown variant "Foo"

#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/event.hpp"
#include "core/model.hpp"
#include "core/record.hpp"

namespace zorv::core {

// The model vocabulary that records and events carry.
Result<ToolCall> read_tool_call(const Json& doc);
Result<StopReason> read_stop_reason(const Json& doc);
Result<ModelOutput> read_model_output(const Json& doc);
Result<ModelDelta> read_model_delta(const Json& doc);
Result<Usage> read_usage(const Json& doc);

// Companions of records.
Result<TodoItem> read_todo_item(const Json& doc);
Result<SeqRange> read_seq_range(const Json& doc);
Result<SummaryCoverage> read_summary_coverage(const Json& doc);
Result<OpOutcome> read_op_outcome(const Json& doc);
Result<RoutingDecision> read_routing_decision(const Json& doc);
Result<OpMeta> read_op_meta(const Json& doc);
Result<VersionRef> read_version_ref(const Json& doc);
Result<HookPhase> read_hook_phase(const Json& doc);

// Companions of events.
Result<Decision> read_decision(const Json& doc);
Result<SteerMode> read_steer_mode(const Json& doc);

Result<Record> read_record(const Json& doc);
Result<LogEntry> read_log_entry(const Json& doc);
Result<Event> read_event(const Json& doc);

// A whole array; an error names the position: "log entry 12: LogEntry: ...", "event 3: Event: ...".
Result<Log> read_log(const Json& doc);
Result<std::vector<Event>> read_events(const Json& doc);

}  // namespace zorv::core
