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
//   k  hook                                              -> rendered hook note
//   l  operation end                                     -> omitted
// Nothing is dropped for the budget: keeping the context small is compaction's job.
#include <algorithm>
#include <cstddef>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/overloaded.hpp"
#include "base/tokens.hpp"
#include "core/policy/static.hpp"
#include "core/record.hpp"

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

// The member of a post-tool hook payload that holds the tool's result.
constexpr std::string_view kPostToolResultKey = "result";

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
         std::to_string(summary.est_tokens_in) + " -> " + std::to_string(summary.est_tokens_out) + " est tokens):\n" +
         summary.text;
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

// A post-tool hook's payload holds the tool's whole result, which the tool message beside it
// already carries; repeated in the hook's note, every document read would reach the model twice.
// The trimmed note keeps the payload's other members (the operation and whether it succeeded, or
// the short error) and leaves the result out. The log keeps the payload whole. Nothing when the
// hook is not a post-tool hook with a result.
std::optional<Json> trimmed_post_tool_note(const record::Hook& hook) {
  if (hook.phase != HookPhase::PostTool || !hook.result.is_object() || !hook.result.contains(kPostToolResultKey)) {
    return std::nullopt;
  }
  Json note = Json::object();
  for (const auto& [key, value] : hook.result.items()) {
    if (key != kPostToolResultKey) note[key] = value;
  }
  return note;
}

std::string render_hook(Seq seq, const record::Hook& hook, const Json& note) {
  return "Host hook from durable " + log_ref(seq) + " (" + std::string(to_string(hook.phase)) + "/" + hook.name +
         "):\n" + compact(note);
}

// One pass over the log, in order. Holds what the rules need to know about the whole log:
// which complete summary covers each entry, the latest todo snapshot, where each call's results
// lie, and which results were already placed next to their call. Everything is worked out before
// the walk, in time close to linear in the log, since the projection runs before every model call.
class Projector {
 public:
  Projector(const StaticPolicy& policy, std::span<const LogEntry> log) : policy_(policy), log_(log) { index_log(); }

  ContextPlan run(TokenBudget budget) && {
    if (policy_.system) {
      add(ContextSource{source::System{}}, 0, disposition::Included{text_block(Role::System, *policy_.system)},
          kReasonSystemPrompt);
    }
    for (std::size_t position = 0; position < log_.size(); ++position) project_entry(position);
    return ContextPlan::make(budget, std::move(entries_), totals_, policy_.advertised_tools(), policy_.params);
  }

 private:
  void index_log() {
    std::vector<std::size_t> complete_summaries;
    for (std::size_t position = 0; position < log_.size(); ++position) {
      const LogEntry& entry = log_[position];
      if (const auto* summary = std::get_if<record::Summary>(&entry.record)) {
        if (std::holds_alternative<coverage::Complete>(summary->coverage)) complete_summaries.push_back(position);
      } else if (const auto* result = std::get_if<record::ToolResult>(&entry.record)) {
        std::vector<CallResult>& results = results_by_call_[result->call_id];
        const Seq highest = results.empty() ? entry.seq : std::max(results.back().highest_seq, entry.seq);
        results.push_back(CallResult{highest, &entry});
      } else if (std::holds_alternative<record::TodoList>(entry.record)) {
        latest_todo_ = entry.seq;
      }
    }
    find_covering_summaries(complete_summaries);
  }

  // For every entry, the latest complete summary in log order whose range holds the entry's seq,
  // a summary never covering its own seq. Summaries are taken newest first and each one marks the
  // entries of its range that no newer summary has marked yet; a "next unmarked" forest (path
  // halving) skips marked runs, so each entry is marked at most once and the whole pass is close to
  // linear in the log, however many summaries there are or however wide their ranges.
  void find_covering_summaries(const std::vector<std::size_t>& complete_summaries) {
    covered_by_.assign(log_.size(), std::nullopt);
    if (complete_summaries.empty()) return;

    // Entries by seq. A log is written in seq order, so this is normally the identity; a log in
    // any other order is sorted (stably) so that every range still maps to one run of entries.
    std::vector<std::size_t> by_seq(log_.size());
    std::iota(by_seq.begin(), by_seq.end(), std::size_t{0});
    const auto seq_of = [this](std::size_t position) { return log_[position].seq; };
    if (!std::ranges::is_sorted(by_seq, {}, seq_of)) std::ranges::stable_sort(by_seq, {}, seq_of);
    // The first index of `by_seq` whose seq is at least / greater than `seq`.
    const auto first_at_least = [&](Seq seq) {
      return static_cast<std::size_t>(std::ranges::lower_bound(by_seq, seq, {}, seq_of) - by_seq.begin());
    };
    const auto first_above = [&](Seq seq) {
      return static_cast<std::size_t>(std::ranges::upper_bound(by_seq, seq, {}, seq_of) - by_seq.begin());
    };

    // next_unmarked[i] leads, by following links, to the first unmarked index at or after i; the
    // extra last index is never marked and ends every walk.
    std::vector<std::size_t> next_unmarked(by_seq.size() + 1);
    std::iota(next_unmarked.begin(), next_unmarked.end(), std::size_t{0});
    const auto find_unmarked = [&](std::size_t index) {
      while (next_unmarked[index] != index) {
        next_unmarked[index] = next_unmarked[next_unmarked[index]];
        index = next_unmarked[index];
      }
      return index;
    };
    const auto mark = [&](std::size_t begin, std::size_t end, Seq summary) {
      for (std::size_t index = find_unmarked(begin); index < end; index = find_unmarked(index + 1)) {
        covered_by_[by_seq[index]] = summary;
        next_unmarked[index] = index + 1;
      }
    };

    for (auto it = complete_summaries.rbegin(); it != complete_summaries.rend(); ++it) {
      const Seq own = log_[*it].seq;
      const SeqRange range = std::get<record::Summary>(log_[*it].record).summary_of;
      if (range.start > range.end) continue;  // holds nothing
      const std::size_t begin = first_at_least(range.start);
      const std::size_t end = first_above(range.end);
      // Entries that share the summary's own seq are skipped, and stay open for older summaries.
      mark(begin, std::min(end, first_at_least(own)), own);
      mark(std::max(begin, first_above(own)), end, own);
    }
  }

  // The first result in log order, after `after`, that answers `call_id`. Each call id keeps its
  // results in log order with the highest seq seen so far, which never decreases, so the first
  // result past `after` is found by binary search even when one call id has many results.
  const LogEntry* find_tool_result_for_call(Seq after, const std::string& call_id) const {
    const auto found = results_by_call_.find(call_id);
    if (found == results_by_call_.end()) return nullptr;
    const std::vector<CallResult>& results = found->second;
    const auto first = std::ranges::upper_bound(results, after, {}, &CallResult::highest_seq);
    return first == results.end() ? nullptr : first->entry;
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

  void project_entry(std::size_t position) {
    const LogEntry& entry = log_[position];
    if (grouped_results_.contains(entry.seq)) {
      append(log_source(entry.seq), content_est_tokens(entry.record).value_or(0), disposition::Omitted{},
             kReasonGroupedResultOmitted);
      return;
    }
    if (const std::optional<Seq> summary = covered_by_[position]) {
      project_reference(entry.seq, *summary);
      return;
    }
    std::visit([&](const auto& record) { project(entry.seq, record); }, entry.record);
  }

  static ContextSource log_source(Seq seq) { return ContextSource{source::LogEntry{seq}}; }

  void include_text(Seq seq, std::uint32_t tokens, Role role, std::string text, std::string_view reason) {
    add(log_source(seq), tokens, disposition::Included{text_block(role, std::move(text))}, reason);
  }

  void project(Seq seq, const record::UserMessage& r) {
    include_text(seq, r.est_tokens, Role::User, r.text, kReasonPassThrough);
  }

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

  void project(Seq seq, const record::Plan& r) {
    include_text(seq, r.est_tokens, Role::System, render_plan(seq, r), kReasonPlan);
  }

  // A trimmed note is estimated as sent. Policies decoded from documents written before notes
  // were trimmed repeat the result, so that the runs they recorded replay to the same log.
  void project(Seq seq, const record::Hook& r) {
    const std::optional<Json> trimmed =
        policy_.hook_notes_repeat_tool_results ? std::nullopt : trimmed_post_tool_note(r);
    const std::uint32_t tokens = trimmed ? estimate_value_tokens(*trimmed) : r.est_tokens;
    include_text(seq, tokens, Role::System, render_hook(seq, r, trimmed ? *trimmed : r.result), kReasonHook);
  }

  void project(Seq seq, const record::OpEnded&) { append(log_source(seq), 0, disposition::Omitted{}, kReasonOpEnded); }

  void project_reference(Seq seq, Seq summary) {
    ContextBlock block{Role::User,
                       {content::Ref{log_ref(seq), "covered by summary " + log_ref(summary), kReferenceTokens}}};
    add(log_source(seq), kReferenceTokens, disposition::Referenced{std::move(block)}, kReasonCoveredBySummary);
  }

  // The assistant block: text, then calls; the reasoning is never sent back. Nothing at all for
  // an output with neither.
  void project(Seq seq, const record::ModelOutput& model_output) {
    const ModelOutput& output = model_output.output;
    std::vector<ContentPart> parts;
    if (!output.text.empty()) parts.emplace_back(content::Text{output.text});
    for (const ToolCall& call : output.tool_calls) parts.emplace_back(content::ToolUse{call.id, call.name, call.args});
    if (parts.empty()) return;
    add(log_source(seq), model_output.est_tokens,
        disposition::Included{ContextBlock{Role::Assistant, std::move(parts)}}, kReasonPassThrough);
    group_results(seq, output.tool_calls);
  }

  // Each call's result goes directly after the assistant block, whatever lies between them in
  // the log; the result's own entry is then omitted when the walk reaches it.
  void group_results(Seq seq, const std::vector<ToolCall>& calls) {
    for (const ToolCall& call : calls) {
      const LogEntry* found = find_tool_result_for_call(seq, call.id);
      if (found == nullptr) continue;
      const auto& result = std::get<record::ToolResult>(found->record);
      add(log_source(found->seq), result.est_tokens, disposition::Included{tool_result_block(result)},
          kReasonGroupedResult);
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
  // One result answering a call, with the highest seq among it and the call's earlier results.
  struct CallResult {
    Seq highest_seq;
    const LogEntry* entry;
  };

  std::vector<std::optional<Seq>> covered_by_;  // by log position
  std::unordered_map<std::string, std::vector<CallResult>> results_by_call_;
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
