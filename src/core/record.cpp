#include "core/record.hpp"

#include "core/json_write.hpp"
#include "core/overloaded.hpp"
#include "core/wire_fields.hpp"
#include "core/wire_names.hpp"

namespace zorv::core {

std::string_view to_string(HookPhase phase) {
  switch (phase) {
    case HookPhase::SessionStart: return "SessionStart";
    case HookPhase::PreTool: return "PreTool";
    case HookPhase::PostTool: return "PostTool";
    case HookPhase::Compaction: return "Compaction";
    case HookPhase::Stop: return "Stop";
  }
  return "SessionStart";  // unreachable: every phase is listed above
}

std::optional<std::uint32_t> content_est_tokens(const Record& record) {
  return std::visit(overloaded{
                        [](const record::UserMessage& r) -> std::optional<std::uint32_t> { return r.est_tokens; },
                        [](const record::ModelOutput& r) -> std::optional<std::uint32_t> { return r.est_tokens; },
                        [](const record::ToolResult& r) -> std::optional<std::uint32_t> { return r.est_tokens; },
                        [](const record::Summary& r) -> std::optional<std::uint32_t> { return r.est_tokens_out; },
                        [](const record::SkillActivated& r) -> std::optional<std::uint32_t> { return r.est_tokens; },
                        [](const record::Plan& r) -> std::optional<std::uint32_t> { return r.est_tokens; },
                        [](const record::TodoList& r) -> std::optional<std::uint32_t> { return r.est_tokens; },
                        [](const record::Hook& r) -> std::optional<std::uint32_t> { return r.est_tokens; },
                        [](const record::OpEnded&) -> std::optional<std::uint32_t> { return std::nullopt; },
                    },
                    record);
}

std::optional<OpId> op_id(const Record& record) {
  return std::visit(overloaded{
                        [](const record::ModelOutput& r) -> std::optional<OpId> { return r.op; },
                        [](const record::ToolResult& r) -> std::optional<OpId> { return r.op; },
                        [](const record::Summary& r) -> std::optional<OpId> { return r.op; },
                        [](const record::OpEnded& r) -> std::optional<OpId> { return r.op; },
                        [](const record::UserMessage&) -> std::optional<OpId> { return std::nullopt; },
                        [](const record::SkillActivated&) -> std::optional<OpId> { return std::nullopt; },
                        [](const record::Plan&) -> std::optional<OpId> { return std::nullopt; },
                        [](const record::TodoList&) -> std::optional<OpId> { return std::nullopt; },
                        [](const record::Hook&) -> std::optional<OpId> { return std::nullopt; },
                    },
                    record);
}

OrderedJson write_json(const TodoItem& item) { return {{"text", item.text}, {"done", item.done}}; }

OrderedJson write_json(const SeqRange& range) { return {{"start", range.start.value}, {"end", range.end.value}}; }

OrderedJson write_json(const SummaryCoverage& coverage) {
  return std::visit(overloaded{
                        [](const coverage::Complete&) { return OrderedJson(std::string(wire_name_of<SummaryCoverage, coverage::Complete>)); },
                        [](const coverage::Partial& p) {
                          return tagged(wire_name_of<SummaryCoverage, coverage::Partial>, {{"reason", p.reason}});
                        },
                    },
                    coverage);
}

OrderedJson write_json(const OpOutcome& outcome) {
  return std::visit(overloaded{
                        [](const outcome::Ok&) { return OrderedJson(std::string(wire_name_of<OpOutcome, outcome::Ok>)); },
                        [](const outcome::Error& e) { return tagged(wire_name_of<OpOutcome, outcome::Error>, embed(e.error)); },
                        [](const outcome::Cancelled& c) {
                          return tagged(wire_name_of<OpOutcome, outcome::Cancelled>, {{"partial", embed(c.partial)}});
                        },
                    },
                    outcome);
}

OrderedJson write_json(const RoutingDecision& decision) {
  return {
      {"selector", write_json(decision.selector)},
      {"reasons", decision.reasons},
      {"inputs", embed(decision.inputs)},
  };
}

OrderedJson write_json(const OpMeta& meta) {
  OrderedJson out = {
      {"started_at", meta.started_at.millis},
      {"ended_at", meta.ended_at.millis},
      {"model", nullable(meta.model)},
  };
  // Only routed calls carry a decision; other operations leave the key out rather than null.
  if (meta.routing) out["routing"] = write_json(*meta.routing);
  out["usage"] = nullable(meta.usage);
  out["extra"] = embed(meta.extra);
  return out;
}

OrderedJson write_json(const VersionRef& version) { return {{"object", version.object}, {"version", version.version}}; }

OrderedJson write_json(HookPhase phase) { return std::string(to_string(phase)); }

OrderedJson write_json(const Record& record) {
  return tagged(wire_name(record), std::visit([](const auto& r) { return wire::write_fields(r); }, record));
}

OrderedJson write_json(const LogEntry& entry) {
  return {{"seq", entry.seq.value}, {"at", entry.at.millis}, {"record", write_json(entry.record)}};
}

}  // namespace zorv::core
