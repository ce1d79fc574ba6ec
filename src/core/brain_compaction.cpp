// Compaction: a span of old log entries is summarised by the small tier and recorded as a
// summary that the projection shows in place of the span.
#include "base/overloaded.hpp"
#include "core/brain.hpp"

namespace zorv::core {

namespace {

// The compaction call always goes to the named tier "small"; the same selector is stored in the op
// kind and later copied into the Summary record.
constexpr std::string_view kCompactionTier = "small";
// Routing reason recorded for the call: the automatic text when resume_turn is true, the manual
// text when the request came from CompactContext.
constexpr std::string_view kAutomaticReason = "automatic compaction uses small tier";
constexpr std::string_view kManualReason = "manual compaction uses small tier";
// System block of every compaction request; the rendered span follows it as a user-role block.
constexpr std::string_view kInstruction =
    "Summarize the provided Zorv log span for future context. Preserve user intent, decisions, tool results, and "
    "unresolved work. Return concise plain text only.";
// Notices on_compact_context emits when it declines; they go out as output events and add nothing
// to the log.
constexpr std::string_view kBusyNotice = "compaction skipped: operations are still in flight";
constexpr std::string_view kNothingNotice = "compaction skipped: no compactable context span";

// Writes a range as {"end": e, "start": s}, e.g. start 3 and end 9 give {"end":9,"start":3}; used
// in both the routing inputs and the request metadata.
Json range_json(SeqRange range) { return Json{{"end", range.end.value}, {"start", range.start.value}}; }

// Every rendered line starts with this prefix, which ties the line to its log entry, e.g. seq 12
// gives "log:12 ".
std::string log_prefix(Seq seq) { return "log:" + std::to_string(seq.value) + " "; }

// Joins items with "; ", each marked by its done flag: ("a", done) and ("b", not done) give "[x]
// a; [ ] b"; an empty list gives "".
std::string render_todo_items(const std::vector<TodoItem>& items) {
  std::string text;
  for (const TodoItem& item : items) {
    if (!text.empty()) text += "; ";
    text += item.done ? "[x] " : "[ ] ";
    text += item.text;
  }
  return text;
}

}  // namespace

// Each Record alternative except OpEnded yields one line; OpEnded yields nothing and
// render_summary_span skips it. std::visit will not compile until a new Record alternative gets a
// branch here.
std::optional<std::string> render_summary_record(Seq seq, const Record& record) {
  const std::string prefix = log_prefix(seq);
  return std::visit(
      overloaded{
          [&](const record::UserMessage& r) -> std::optional<std::string> { return prefix + "user: " + r.text; },
          [&](const record::ModelOutput& r) -> std::optional<std::string> {
            // summary_text is used so that an output with only tool calls still renders, as their
            // compact JSON.
            return prefix + "assistant: " + summary_text(r.output);
          },
          [&](const record::ToolResult& r) -> std::optional<std::string> {
            return prefix + "tool " + r.name + ": " + compact(r.result);
          },
          [&](const record::Summary& r) -> std::optional<std::string> { return prefix + "summary: " + r.text; },
          [&](const record::SkillActivated& r) -> std::optional<std::string> {
            return prefix + "skill " + r.id + " (" + r.title + ") activated";
          },
          [&](const record::Plan& r) -> std::optional<std::string> { return prefix + "accepted plan: " + r.text; },
          [&](const record::TodoList& r) -> std::optional<std::string> {
            return prefix + "todo state: " + render_todo_items(r.items);
          },
          [&](const record::Hook& r) -> std::optional<std::string> {
            // Hook lines carry the phase name and the hook name, e.g. "hook PreTool/fmt: {...}".
            return prefix + "hook " + std::string(to_string(r.phase)) + "/" + r.name + ": " + compact(r.result);
          },
          [](const record::OpEnded&) -> std::optional<std::string> { return std::nullopt; },
      },
      record);
}

// Compaction is due only when the policy returns a high-water mark and used tokens strictly exceed
// it: with a mark of 8000, 8000 used gives false and 8001 gives true; no mark means never.
bool Brain::should_compact(const ContextPlan& plan, TokenBudget budget) const {
  const auto high_water = policy_->compaction_high_water(state_, budget);
  return high_water && plan.totals.used_tokens > *high_water;
}

// Returns false without side effects when the policy selects no span, so the caller can fall back;
// only on success is an op allocated and a model call queued.
bool Brain::start_selected_compaction(const ContextPlan& plan, bool resume_turn) {
  const auto target = policy_->select_compaction_span(state_.log(), plan);
  if (!target) return false;
  start_compaction_turn(target->summary_of, target->est_tokens_in, resume_turn);
  return true;
}

// The op kind chosen here decides what happens on completion: Compaction resumes the model turn
// afterwards, ManualCompaction leaves the brain idle.
void Brain::start_compaction_turn(SeqRange summary_of, std::uint32_t est_tokens_in, bool resume_turn) {
  const OpId op = state_.alloc_op();
  const ModelSelector tier = ModelSelector::named(std::string(kCompactionTier));
  // Routing inputs echo the estimated input tokens, the phase and the span being summarised.
  const Json inputs{{"est_tokens_in", est_tokens_in}, {"phase", "Compaction"}, {"summary_of", range_json(summary_of)}};
  RoutingDecision decision =
      RoutingDecision::make(tier, {std::string(resume_turn ? kAutomaticReason : kManualReason)}).with_inputs(inputs);
  op_kind::CompactionCall call{tier, std::move(decision), summary_of, est_tokens_in, ""};
  if (resume_turn) {
    state_.mark(op, op_kind::Compaction{std::move(call)});
  } else {
    state_.mark(op, op_kind::ManualCompaction{std::move(call)});
  }
  state_.push_command(command::StartModelCall{op, tier, compaction_request(summary_of)});
}

// Two blocks in order, instruction then rendered span, with default sampling and metadata tagging
// the request as compaction of that span.
ModelRequest Brain::compaction_request(SeqRange summary_of) const {
  std::vector<ContextBlock> blocks{
      ContextBlock{Role::System, {content::Text{std::string(kInstruction)}}},
      ContextBlock{Role::User, {content::Text{render_summary_span(summary_of)}}},
  };
  return ModelRequest{
      std::move(blocks), {}, SamplingParams{}, Json{{"kind", "compaction"}, {"summary_of", range_json(summary_of)}}};
}

// Walks the whole log in order, keeping entries inside summary_of that render to a line; lines are
// joined by newlines with none trailing, and a span with no renderable entries gives "".
std::string Brain::render_summary_span(SeqRange summary_of) const {
  std::string rendered;
  bool first = true;
  for (const LogEntry& entry : state_.log()) {
    if (!summary_of.contains(entry.seq)) continue;
    const auto line = render_summary_record(entry.seq, entry.record);
    if (!line) continue;
    if (!first) rendered += '\n';
    rendered += *line;
    first = false;
  }
  return rendered;
}

// The Summary is appended before the op ends so the checkpoint that follows holds both; it is
// marked Complete and keeps the selector and both token estimates.
void Brain::on_compaction_done(OpId op, const ModelOutput& output, Usage usage, std::uint32_t est_tokens_out,
                               const op_kind::CompactionCall& call, bool resume_turn) {
  append(record::Summary{op, summary_text(output), call.summary_of, coverage::Complete{}, call.selector,
                         call.est_tokens_in, est_tokens_out});
  end_op(op, outcome::Ok{}, std::move(usage));
  checkpoint();
  if (resume_turn) start_model_turn();
}

// Declines with a notice while any op is in flight; otherwise projects the context under the
// policy's budget and starts a manual compaction, resume_turn false.
void Brain::on_compact_context() {
  if (state_.is_busy()) {
    emit(output::Notice{std::string(kBusyNotice)});
    return;
  }
  const TokenBudget budget = policy_->context_budget(state_);
  const ContextPlan plan = policy_->project_context(state_.log(), budget);
  if (!start_selected_compaction(plan, false)) emit(output::Notice{std::string(kNothingNotice)});
}

}  // namespace zorv::core
