// The static projection: the durable log becomes a context plan, entry by entry.
//
// Each log entry is handled by the first rule that matches:
//   a  a tool result already placed next to its call    -> omitted
//   b  an entry covered by a complete summary            -> 1-token reference
//   c  user message                                      -> included as a user block
//   d  model output                                      -> assistant block, then its results
//   e  tool result nobody claimed                        -> included at its own position
//   f  summary                                           -> rendered summary
//   g  skill activation                                  -> rendered instructions
//   h  plan                                              -> rendered plan
//   i  todo list, superseded                             -> omitted
//   j  todo list, latest                                 -> rendered list
//   k  hook                                              -> rendered hook result
//   l  operation end                                     -> omitted
// Nothing is dropped for the budget: keeping the context small is compaction's job.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/overloaded.hpp"
#include "core/record.hpp"
#include "core/static_policy.hpp"

namespace zorv::core {
namespace {

constexpr std::string_view kReasonSystemPrompt = "static system prompt";
constexpr std::string_view kReasonGroupedResultOmitted = "tool result projected adjacent to originating tool call";
constexpr std::string_view kReasonCoveredBySummary = "source entry is covered by a durable summary";
constexpr std::string_view kReasonPassThrough = "static pass-through projection";
constexpr std::string_view kReasonGroupedResult = "tool result grouped with originating tool call";
constexpr std::string_view kReasonSummary = "durable summary projection";
constexpr std::string_view kReasonSkill = "active skill instructions from durable record";
constexpr std::string_view kReasonPlan = "accepted task plan from durable record";
constexpr std::string_view kReasonTodoSuperseded = "superseded by a later durable todo snapshot";
constexpr std::string_view kReasonTodoLatest = "latest durable todo snapshot";
constexpr std::string_view kReasonHook = "host hook result from durable record";
constexpr std::string_view kReasonOpEnded = "operation metadata is not model context";

// A reference stands in for a covered entry at a fixed, token-sized cost.
constexpr std::uint32_t kReferenceTokens = 1;

std::string log_ref(Seq seq) { return "log:" + std::to_string(seq.value); }

ContextBlock text_block(Role role, std::string text) { return ContextBlock{role, {content::Text{std::move(text)}}}; }

ContextBlock tool_result_block(const record::ToolResult& result) {
  return ContextBlock{Role::Tool, {content::ToolResult{result.call_id, result.result}}};
}

std::string coverage_text(const SummaryCoverage& coverage) {
  return std::visit(overloaded{
                        [](const coverage::Complete&) { return std::string("complete"); },
                        [](const coverage::Partial& partial) { return "partial: " + partial.reason; },
                    },
                    coverage);
}

std::string render_summary(const record::Summary& summary) {
  return "Summary of " + log_ref(summary.summary_of.start) + ".." + log_ref(summary.summary_of.end) + " (" +
         coverage_text(summary.coverage) + ", tier " + debug_form(summary.tier) + ", " +
         std::to_string(summary.est_tokens_in) + " -> " + std::to_string(summary.est_tokens_out) +
         " est tokens):\n" + summary.text;
}

std::string render_skill(Seq seq, const record::SkillActivated& skill) {
  std::string summary_suffix;
  if (skill.summary && !skill.summary->empty()) summary_suffix = "\nSummary: " + *skill.summary;
  return "Active skill `" + skill.id + "` (" + skill.title + "), loaded from durable " + log_ref(seq) + "." +
         summary_suffix + "\nInstructions:\n" + skill.instructions;
}

std::string render_plan(Seq seq, const record::Plan& plan) {
  return "Accepted task plan from durable " + log_ref(seq) + ":\n" + plan.text;
}

std::string render_todo(Seq seq, const record::TodoList& todo) {
  std::size_t done = 0;
  std::string lines;
  for (std::size_t i = 0; i < todo.items.size(); ++i) {
    const TodoItem& item = todo.items[i];
    if (item.done) ++done;
    if (i > 0) lines += "\n";
    lines += std::to_string(i + 1) + ". [" + (item.done ? "x" : " ") + "] " + item.text;
  }
  return "Durable todo progress from " + log_ref(seq) + " (" + std::to_string(done) + "/" +
         std::to_string(todo.items.size()) + " done):\n" + lines;
}

std::string render_hook(Seq seq, const record::Hook& hook) {
  return "Host hook from durable " + log_ref(seq) + " (" + std::string(to_string(hook.phase)) + "/" + hook.name + "):\n" +
         compact(hook.result);
}

// One pass over the log, in order. Holds what the rules need to know about the whole log:
// the complete summaries, the latest todo snapshot, where each call's results lie, and which
// results were already placed next to their call.
class Projector {
 public:
  Projector(const StaticPolicy& policy, std::span<const LogEntry> log) : policy_(policy), log_(log) {
    index_log();
  }

  ContextPlan run(TokenBudget budget) && {
    if (policy_.system) {
      add(ContextSource{source::System{}}, 0, disposition::Included{text_block(Role::System, *policy_.system)},
          kReasonSystemPrompt);
    }
    for (const LogEntry& entry : log_) project_entry(entry);
    return ContextPlan::make(budget, std::move(entries_), totals_, policy_.advertised_tools(), policy_.params);
  }

 private:
  void index_log() {
    for (const LogEntry& entry : log_) {
      if (const auto* summary = std::get_if<record::Summary>(&entry.record)) {
        if (std::holds_alternative<coverage::Complete>(summary->coverage)) {
          complete_summaries_.emplace_back(entry.seq, summary->summary_of);
        }
      } else if (const auto* result = std::get_if<record::ToolResult>(&entry.record)) {
        results_by_call_[result->call_id].push_back(&entry);
      } else if (std::holds_alternative<record::TodoList>(entry.record)) {
        latest_todo_ = entry.seq;
      }
    }
  }

  // The latest complete summary whose range holds `seq`, other than the entry itself.
  std::optional<Seq> covering_summary(Seq seq) const {
    for (auto it = complete_summaries_.rbegin(); it != complete_summaries_.rend(); ++it) {
      if (it->first != seq && it->second.contains(seq)) return it->first;
    }
    return std::nullopt;
  }

  // The first result in log order, after `after`, that answers `call_id`.
  const LogEntry* find_tool_result_for_call(Seq after, const std::string& call_id) const {
    const auto found = results_by_call_.find(call_id);
    if (found == results_by_call_.end()) return nullptr;
    for (const LogEntry* entry : found->second) {
      if (entry->seq > after) return entry;
    }
    return nullptr;
  }

  // Counts the tokens in the totals, then appends.
  void add(ContextSource source, std::uint32_t tokens, ContextDisposition disposition, std::string_view reason) {
    totals_.add(disposition, tokens);
    append(std::move(source), tokens, std::move(disposition), reason);
  }

  // Appends without touching the totals (omitted entries).
  void append(ContextSource source, std::uint32_t tokens, ContextDisposition disposition, std::string_view reason) {
    entries_.push_back(ContextPlanEntry{std::move(source), tokens, std::move(disposition), std::string(reason)});
  }

  void project_entry(const LogEntry& entry) {
    if (grouped_results_.contains(entry.seq)) {
      append(log_source(entry.seq), content_est_tokens(entry.record).value_or(0), disposition::Omitted{},
             kReasonGroupedResultOmitted);
      return;
    }
    if (const auto summary = covering_summary(entry.seq)) {
      project_reference(entry.seq, *summary);
      return;
    }
    std::visit([&](const auto& record) { project(entry.seq, record); }, entry.record);
  }

  static ContextSource log_source(Seq seq) { return ContextSource{source::LogEntry{seq}}; }

  void include_text(Seq seq, std::uint32_t tokens, Role role, std::string text, std::string_view reason) {
    add(log_source(seq), tokens, disposition::Included{text_block(role, std::move(text))}, reason);
  }

  void project(Seq seq, const record::UserMessage& r) { include_text(seq, r.est_tokens, Role::User, r.text, kReasonPassThrough); }

  void project(Seq seq, const record::ToolResult& r) {
    add(log_source(seq), r.est_tokens, disposition::Included{tool_result_block(r)}, kReasonPassThrough);
  }

  void project(Seq seq, const record::Summary& r) {
    add(log_source(seq), r.est_tokens_out, disposition::Summarized{text_block(Role::Assistant, render_summary(r))},
        kReasonSummary);
  }

  void project(Seq seq, const record::SkillActivated& r) {
    include_text(seq, r.est_tokens, Role::System, render_skill(seq, r), kReasonSkill);
  }

  void project(Seq seq, const record::Plan& r) { include_text(seq, r.est_tokens, Role::System, render_plan(seq, r), kReasonPlan); }

  void project(Seq seq, const record::Hook& r) { include_text(seq, r.est_tokens, Role::System, render_hook(seq, r), kReasonHook); }

  void project(Seq seq, const record::OpEnded&) { append(log_source(seq), 0, disposition::Omitted{}, kReasonOpEnded); }

  void project_reference(Seq seq, Seq summary) {
    ContextBlock block{Role::User, {content::Ref{log_ref(seq), "covered by summary " + log_ref(summary), kReferenceTokens}}};
    add(log_source(seq), kReferenceTokens, disposition::Referenced{std::move(block)},
        kReasonCoveredBySummary);
  }

  // The assistant block: text, then calls; the reasoning is never sent back. Nothing at all for
  // an output with neither.
  void project(Seq seq, const record::ModelOutput& model_output) {
    const ModelOutput& output = model_output.output;
    std::vector<ContentPart> parts;
    if (!output.text.empty()) parts.emplace_back(content::Text{output.text});
    for (const ToolCall& call : output.tool_calls) parts.emplace_back(content::ToolUse{call.id, call.name, call.args});
    if (parts.empty()) return;
    add(log_source(seq), model_output.est_tokens, disposition::Included{ContextBlock{Role::Assistant, std::move(parts)}},
        kReasonPassThrough);
    group_results(seq, output.tool_calls);
  }

  // Each call's result goes directly after the assistant block, whatever lies between them in
  // the log; the result's own entry is then omitted when the walk reaches it.
  void group_results(Seq seq, const std::vector<ToolCall>& calls) {
    for (const ToolCall& call : calls) {
      const LogEntry* found = find_tool_result_for_call(seq, call.id);
      if (found == nullptr) continue;
      const auto& result = std::get<record::ToolResult>(found->record);
      add(log_source(found->seq), result.est_tokens, disposition::Included{tool_result_block(result)}, kReasonGroupedResult);
      grouped_results_.insert(found->seq);
    }
  }

  // Only the newest snapshot tells the model where the work stands.
  void project(Seq seq, const record::TodoList& todo) {
    if (latest_todo_ != seq) {
      append(log_source(seq), todo.est_tokens, disposition::Omitted{}, kReasonTodoSuperseded);
      return;
    }
    include_text(seq, todo.est_tokens, Role::System, render_todo(seq, todo), kReasonTodoLatest);
  }

  const StaticPolicy& policy_;
  std::span<const LogEntry> log_;
  std::vector<std::pair<Seq, SeqRange>> complete_summaries_;
  std::unordered_map<std::string, std::vector<const LogEntry*>> results_by_call_;
  std::optional<Seq> latest_todo_;
  std::unordered_set<Seq> grouped_results_;
  std::vector<ContextPlanEntry> entries_;
  ContextBudgetTotals totals_;
};

}  // namespace

ContextPlan StaticPolicy::project_context(std::span<const LogEntry> log, TokenBudget budget) const {
  return Projector(*this, log).run(budget);
}

}  // namespace zorv::core
