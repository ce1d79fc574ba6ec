#include "core/record.hpp"

#include "base/overloaded.hpp"
#include "core/wire/json_write.hpp"
#include "core/wire/wire_fields.hpp"
#include "core/wire/wire_names.hpp"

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

OrderedJson write_json(const TodoItem& item) { return wire::write_fields(item); }

OrderedJson write_json(const SeqRange& range) { return wire::write_fields(range); }

OrderedJson write_json(const SummaryCoverage& coverage) {
  return std::visit(overloaded{
                        [](const coverage::Complete&) {
                          return OrderedJson(std::string(wire_name_of<SummaryCoverage, coverage::Complete>));
                        },
                        [](const coverage::Partial& p) {
                          return tagged(wire_name_of<SummaryCoverage, coverage::Partial>, wire::write_fields(p));
                        },
                    },
                    coverage);
}

OrderedJson write_json(const OpOutcome& outcome) {
  return std::visit(
      overloaded{
          [](const outcome::Ok&) { return OrderedJson(std::string(wire_name_of<OpOutcome, outcome::Ok>)); },
          [](const outcome::Error& e) { return tagged(wire_name_of<OpOutcome, outcome::Error>, embed(e.error)); },
          [](const outcome::Cancelled& c) {
            return tagged(wire_name_of<OpOutcome, outcome::Cancelled>, wire::write_fields(c));
          },
      },
      outcome);
}

OrderedJson write_json(const RoutingDecision& decision) { return wire::write_fields(decision); }

OrderedJson write_json(const OpMeta& meta) { return wire::write_fields(meta); }

OrderedJson write_json(const VersionRef& version) { return wire::write_fields(version); }

OrderedJson write_json(HookPhase phase) { return std::string(to_string(phase)); }

OrderedJson write_json(const Record& record) {
  return tagged(wire_name(record), std::visit([](const auto& r) { return wire::write_fields(r); }, record));
}

OrderedJson write_json(const LogEntry& entry) { return wire::write_fields(entry); }

}  // namespace zorv::core
