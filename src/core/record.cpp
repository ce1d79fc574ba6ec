/*
 * Turns a hook phase into its written name and reads two properties off any log record: the size
 * estimate of its content and the operation it belongs to. Each visit has one lambda per record
 * alternative, so a new record type will not compile here until it is handled.
 */
#include "core/record.hpp"

#include "base/overloaded.hpp"

namespace zorv::core {

std::string_view to_string(HookPhase phase) {
  switch (phase) {
    case HookPhase::SessionStart: return "SessionStart";
    case HookPhase::PreTool: return "PreTool";
    case HookPhase::PostTool: return "PostTool";
    case HookPhase::Compaction: return "Compaction";
    case HookPhase::Stop: return "Stop";
  }
  // A value outside the enumerators, for example one cast from an integer, reaches this line and
  // reads as SessionStart.
  return "SessionStart";  // unreachable: every phase is listed above
}

// A summary reports its output estimate, not its input. A summary with est_tokens_in 4000 and
// est_tokens_out 300 gives 300. OpEnded gives no value at all, which is different from a record
// whose estimate is 0.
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

// Only the four kinds of record an operation produces carry an id. from_log uses this to find the
// largest id already issued.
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

}  // namespace zorv::core
