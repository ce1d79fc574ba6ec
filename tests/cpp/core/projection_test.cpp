// The static projection of the durable log into a context plan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/tokens.hpp"
#include "core/policy/static.hpp"

namespace zorv::core {
namespace {

// Appends records with consecutive sequence numbers from `first` (0 unless told), leaving gaps
// where `skip` says.
class LogBuilder {
 public:
  LogBuilder() = default;
  // Starting at a later seq stands for a log that begins partway, as in the forked-log case; each
  // timestamp is 1000 plus the seq.
  explicit LogBuilder(std::uint64_t first) : next_seq_(first) {}
  LogBuilder& add(Record record) {
    // Each record takes the current seq and the counter then advances, so seqs strictly increase,
    // with gaps only where skip adds them.
    log_.push_back(LogEntry{Seq{next_seq_}, Timestamp{1000 + next_seq_}, std::move(record)});
    ++next_seq_;
    return *this;
  }
  // After seq 101, skip(3) makes the next record seq 105, leaving 102 to 104 absent from the log.
  LogBuilder& skip(std::uint64_t count) {
    next_seq_ += count;
    return *this;
  }
  LogBuilder& user(std::string text, std::uint32_t est) { return add(record::UserMessage{std::move(text), est}); }
  // Every output carries reasoning text and an EndTurn stop; the grouping case checks that the
  // reasoning never reaches the request.
  LogBuilder& output(std::string text, std::vector<ToolCall> calls, std::uint32_t est) {
    return add(record::ModelOutput{
        OpId{0}, ModelOutput{std::move(text), "hidden reasoning", std::move(calls), stop::EndTurn{}}, est});
  }
  // Every result names docs_read; only call_id decides which call, if any, it is grouped with.
  LogBuilder& result(std::string call_id, Json result, std::uint32_t est) {
    return add(record::ToolResult{OpId{1}, "docs_read", std::move(call_id), std::move(result), std::nullopt, est});
  }
  // The summary's input estimate is fixed at 120, and `out` is what the plan charges for it. start
  // and end are used exactly as given, even when reversed or beyond the log.
  LogBuilder& summary(std::uint64_t start, std::uint64_t end, SummaryCoverage coverage, std::uint32_t out) {
    return add(record::Summary{OpId{2}, "short text", SeqRange{Seq{start}, Seq{end}}, std::move(coverage),
                               ModelSelector::named("small"), 120, out});
  }
  LogBuilder& todo(std::vector<TodoItem> items, std::uint32_t est) {
    return add(record::TodoList{std::move(items), est});
  }
  // OpEnded records show in plans as Omitted with 0 tokens.
  LogBuilder& op_ended() { return add(record::OpEnded{OpId{0}, outcome::Ok{}, OpMeta{}}); }
  const Log& log() const { return log_; }

 private:
  std::uint64_t next_seq_ = 0;
  Log log_;
};

// Every call has the same name and arguments, so calls differ only by id, and ids may repeat
// across outputs.
ToolCall call(std::string id) { return ToolCall{std::move(id), "docs_read", Json{{"path", "a.md"}}}; }

// Defaults to a policy without a system prompt and to the default budget. Every plan is checked
// for used = included + referenced + summarized and for zero omitted tokens, so omitted entries
// never count toward totals even when they show a nonzero estimate.
ContextPlan project(const Log& log, const StaticPolicy& policy = StaticPolicy{}, TokenBudget budget = TokenBudget{}) {
  ContextPlan plan = policy.project_context(log, budget);
  // Holds for every plan this projection makes.
  const ContextBudgetTotals& t = plan.totals;
  EXPECT_EQ(t.used_tokens, t.included_tokens + t.referenced_tokens + t.summarized_tokens);
  EXPECT_EQ(t.omitted_tokens, 0u);
  return plan;
}

// "seq/disposition/tokens/reason" per entry, for comparing whole plans at a glance.
std::string kind_of(const ContextDisposition& d) {
  // Names are matched to disposition alternatives by index(), so this table assumes the
  // alternatives come in this order.
  static const char* const kNames[] = {"Included", "Referenced", "Summarized", "Omitted"};
  return kNames[d.index()];
}

std::vector<std::string> outline(const ContextPlan& plan) {
  std::vector<std::string> out;
  for (const ContextPlanEntry& entry : plan.entries) {
    // Entries that do not come from the log, such as the system prompt, print as "system".
    const auto* from_log = std::get_if<source::LogEntry>(&entry.source);
    const std::string source = from_log ? std::to_string(from_log->seq.value) : "system";
    out.push_back(source + "/" + kind_of(entry.disposition) + "/" + std::to_string(entry.est_tokens) + "/" +
                  entry.reason);
  }
  return out;
}

const ContextBlock& block_of(const ContextPlanEntry& entry) {
  // Fails the check when the entry carries no request block, that is, when nothing from it would
  // be sent to the model.
  const ContextBlock* block = as_request_block(entry.disposition);
  EXPECT_NE(block, nullptr);
  return *block;
}

// Meant for entries whose block is a single text part: the system prompt, summaries and rendered
// system records.
std::string only_text(const ContextPlanEntry& entry) {
  const ContextBlock& block = block_of(entry);
  EXPECT_EQ(block.content.size(), 1u);
  return std::get<content::Text>(block.content.at(0)).text;
}

// With no records, the plan has no entries and zero totals, yet it still carries the budget, the
// advertised tools and the sampling params. The request then lists two tools for one declared tool
// plus one skill.
TEST(Projection, EmptyLogCarriesToolsAndParamsOnly) {
  const StaticPolicy policy = StaticPolicy{}
                                  .with_tools({ToolSchema{"docs_list", "lists", Json::object(), std::nullopt}})
                                  .with_skills({SkillDescriptor{"s", "S", std::nullopt, "i", 1}})
                                  .with_params(SamplingParams{}.with_temperature(0.0F));
  const ContextPlan plan = project({}, policy, TokenBudget{500});
  EXPECT_TRUE(plan.entries.empty());
  EXPECT_EQ(plan.totals, ContextBudgetTotals{});
  EXPECT_EQ(plan.budget, TokenBudget{500});
  EXPECT_EQ(plan.tools, policy.advertised_tools());
  EXPECT_EQ(plan.params, policy.params);
  EXPECT_TRUE(plan.cache_hints.empty());
  EXPECT_TRUE(plan.extra.is_null());
  const ModelRequest request = plan.to_model_request();
  EXPECT_TRUE(request.blocks.empty());
  EXPECT_EQ(request.tools.size(), 2u);
}

TEST(Projection, SystemPromptComesFirstAndCostsNothing) {
  // Both a 4000-character prompt and an empty one yield a System entry first, with 0 estimated
  // tokens, so used tokens count only the user message's 3.
  for (const std::string& prompt : {std::string(4000, 'x'), std::string()}) {
    LogBuilder log;
    log.user("hi", 3);
    const ContextPlan plan = project(log.log(), StaticPolicy{}.with_system_prompt(prompt));
    ASSERT_EQ(plan.entries.size(), 2u);
    EXPECT_EQ(plan.entries[0].source, ContextSource{source::System{}});
    EXPECT_EQ(plan.entries[0].est_tokens, 0u);
    EXPECT_EQ(plan.entries[0].reason, "static system prompt");
    EXPECT_EQ(block_of(plan.entries[0]).role, Role::System);
    EXPECT_EQ(only_text(plan.entries[0]), prompt);
    EXPECT_EQ(plan.totals.used_tokens, 3u);
  }
}

// A grouped result appears twice: included right after its call, and again at its own seq as an
// omitted duplicate. This keeps one entry per log record while the totals count it once, 60 = 10 +
// 20 + 30.
TEST(Projection, ToolResultIsGroupedAfterItsCall) {
  LogBuilder log;
  log.user("find it", 10).output("looking", {call("c1")}, 20).result("c1", Json{{"text", "found"}}, 30);
  const ContextPlan plan = project(log.log());
  EXPECT_EQ(outline(plan), (std::vector<std::string>{
                               "0/Included/10/static pass-through projection",
                               "1/Included/20/static pass-through projection",
                               "2/Included/30/tool result grouped with originating tool call",
                               "2/Omitted/30/tool result projected adjacent to originating tool call",
                           }));
  EXPECT_EQ(plan.totals.used_tokens, 60u);
  EXPECT_EQ(plan.totals.included_tokens, 60u);

  const ModelRequest request = plan.to_model_request();
  // The omitted duplicate sends no block, so the four entries become three request blocks.
  ASSERT_EQ(request.blocks.size(), 3u);
  EXPECT_EQ(request.blocks[0], (ContextBlock{Role::User, {content::Text{"find it"}}}));
  // Text first, then the calls; the reasoning stays out.
  EXPECT_EQ(request.blocks[1],
            (ContextBlock{Role::Assistant,
                          {content::Text{"looking"}, content::ToolUse{"c1", "docs_read", Json{{"path", "a.md"}}}}}));
  EXPECT_EQ(request.blocks[2], (ContextBlock{Role::Tool, {content::ToolResult{"c1", Json{{"text", "found"}}}}}));
}

// Results are pulled forward in the order of the calls, not the log. c1 was called first, so seq 4
// comes before seq 3 even though it was logged later, and the OpEnded and user entries keep their
// places after the group.
TEST(Projection, ResultsFollowTheirCallsWhateverLiesBetween) {
  LogBuilder log;
  log.output("", {call("c1"), call("c2")}, 5)  // 0
      .op_ended()                              // 1
      .user("steer", 2)                        // 2
      .result("c2", "second", 4)               // 3
      .result("c1", "first", 3);               // 4
  const ContextPlan plan = project(log.log());
  EXPECT_EQ(outline(plan), (std::vector<std::string>{
                               "0/Included/5/static pass-through projection",
                               "4/Included/3/tool result grouped with originating tool call",
                               "3/Included/4/tool result grouped with originating tool call",
                               "1/Omitted/0/operation metadata is not model context",
                               "2/Included/2/static pass-through projection",
                               "3/Omitted/4/tool result projected adjacent to originating tool call",
                               "4/Omitted/3/tool result projected adjacent to originating tool call",
                           }));
  const ModelRequest request = plan.to_model_request();
  ASSERT_EQ(request.blocks.size(), 4u);
  EXPECT_EQ(request.blocks[0].content.size(), 2u);  // no text part for empty text
  EXPECT_EQ(request.blocks[1], (ContextBlock{Role::Tool, {content::ToolResult{"c1", "first"}}}));
  EXPECT_EQ(request.blocks[2], (ContextBlock{Role::Tool, {content::ToolResult{"c2", "second"}}}));
  EXPECT_EQ(request.blocks[3].role, Role::User);
}

// A result is grouped only with a call logged before it that has no result yet; any other result
// is included where it stands as an ordinary entry.
TEST(Projection, UnclaimedToolResultsStayInPlace) {
  struct Case {
    const char* name;
    LogBuilder log;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases;
  {
    Case c{"no call at all", {}, {}};
    c.log.result("c9", "orphan", 7);
    c.expected = {"0/Included/7/static pass-through projection"};
    cases.push_back(std::move(c));
  }
  {
    Case c{"call only after the result", {}, {}};
    c.log.result("c1", "early", 7).output("", {call("c1")}, 2);
    c.expected = {"0/Included/7/static pass-through projection", "1/Included/2/static pass-through projection"};
    cases.push_back(std::move(c));
  }
  {
    // Only the first result for c1 is grouped; the second one, at seq 2, stays where it is.
    Case c{"second result for an already answered call", {}, {}};
    c.log.output("", {call("c1")}, 2).result("c1", "one", 3).result("c1", "two", 4);
    c.expected = {"0/Included/2/static pass-through projection",
                  "1/Included/3/tool result grouped with originating tool call",
                  "1/Omitted/3/tool result projected adjacent to originating tool call",
                  "2/Included/4/static pass-through projection"};
    cases.push_back(std::move(c));
  }
  for (const Case& c : cases) {
    EXPECT_EQ(outline(project(c.log.log())), c.expected) << c.name;
  }
}

// An output with empty text and no calls yields no plan entry at all, unlike OpEnded, which stays
// in the plan as Omitted.
TEST(Projection, ModelOutputWithoutTextOrCallsAddsNothing) {
  LogBuilder log;
  log.output("", {}, 9).output("answer", {}, 4);
  const ContextPlan plan = project(log.log());
  EXPECT_EQ(outline(plan), (std::vector<std::string>{"1/Included/4/static pass-through projection"}));
  EXPECT_EQ(block_of(plan.entries[0]), (ContextBlock{Role::Assistant, {content::Text{"answer"}}}));
}

// A complete summary makes each covered entry a reference costing 1 token, and the summary itself
// is charged its output estimate: 3 references + 15 summarized + 6 included = 24 used.
TEST(Projection, CompleteSummaryReplacesItsSpanWithReferences) {
  LogBuilder log;
  log.user("old question", 40)                  // 0
      .output("old answer", {}, 50)             // 1
      .op_ended()                               // 2
      .summary(0, 2, coverage::Complete{}, 15)  // 3
      .user("new question", 6);                 // 4
  const ContextPlan plan = project(log.log());
  EXPECT_EQ(outline(plan), (std::vector<std::string>{
                               "0/Referenced/1/source entry is covered by a durable summary",
                               "1/Referenced/1/source entry is covered by a durable summary",
                               "2/Referenced/1/source entry is covered by a durable summary",
                               "3/Summarized/15/durable summary projection",
                               "4/Included/6/static pass-through projection",
                           }));
  EXPECT_EQ(block_of(plan.entries[1]),
            (ContextBlock{Role::User, {content::Ref{"log:1", "covered by summary log:3", 1}}}));
  EXPECT_EQ(block_of(plan.entries[3]).role, Role::Assistant);
  // The summary text opens with its range, coverage, tier and the "120 -> out" estimate, then
  // gives the summary body.
  EXPECT_EQ(only_text(plan.entries[3]),
            "Summary of log:0..log:2 (complete, tier Named(\"small\"), 120 -> 15 est tokens):\nshort text");
  EXPECT_EQ(plan.totals.referenced_tokens, 3u);
  EXPECT_EQ(plan.totals.summarized_tokens, 15u);
  EXPECT_EQ(plan.totals.included_tokens, 6u);
  EXPECT_EQ(plan.totals.used_tokens, 24u);
}

// The summary at seq 2 covers seq 0 and the older summary at seq 1, so both become references to
// log:2. The partial summary at seq 4 covers nothing, which leaves seq 3 included, yet it still
// shows as Summarized.
TEST(Projection, LatestCompleteSummaryWinsAndPartialHidesNothing) {
  LogBuilder log;
  log.user("a", 10)                                                  // 0
      .summary(0, 0, coverage::Complete{}, 2)                        // 1
      .summary(0, 1, coverage::Complete{}, 3)                        // 2: covers 0 and the older summary
      .user("b", 10)                                                 // 3
      .summary(3, 3, coverage::Partial{"model hit max tokens"}, 4);  // 4
  const ContextPlan plan = project(log.log());
  EXPECT_EQ(outline(plan), (std::vector<std::string>{
                               "0/Referenced/1/source entry is covered by a durable summary",
                               "1/Referenced/1/source entry is covered by a durable summary",
                               "2/Summarized/3/durable summary projection",
                               "3/Included/10/static pass-through projection",
                               "4/Summarized/4/durable summary projection",
                           }));
  EXPECT_EQ(block_of(plan.entries[0]),
            (ContextBlock{Role::User, {content::Ref{"log:0", "covered by summary log:2", 1}}}));
  EXPECT_EQ(only_text(plan.entries[4]),
            "Summary of log:3..log:3 (partial: model hit max tokens, tier Named(\"small\"), 120 -> 4 est "
            "tokens):\nshort text");
}

TEST(Projection, SummaryIsNeverAReferenceToItself) {
  // A range reaching past the summary's own position still leaves the summary itself in place.
  LogBuilder log;
  // The range 0..5 also holds seq 2, which is logged after the summary and is covered too; only
  // the summary's own seq 1 is exempt.
  log.user("a", 10).summary(0, 5, coverage::Complete{}, 2).user("b", 10);
  EXPECT_EQ(outline(project(log.log())), (std::vector<std::string>{
                                             "0/Referenced/1/source entry is covered by a durable summary",
                                             "1/Summarized/2/durable summary projection",
                                             "2/Referenced/1/source entry is covered by a durable summary",
                                         }));
}

TEST(Projection, GroupedResultTakesPrecedenceOverSummaryCoverage) {
  // The call lies outside the summary, its result inside: the result still follows the call in
  // full, and its own entry is the omitted duplicate rather than a reference.
  LogBuilder log;
  log.output("", {call("c1")}, 5).result("c1", "r", 8).summary(1, 1, coverage::Complete{}, 2);
  EXPECT_EQ(outline(project(log.log())), (std::vector<std::string>{
                                             "0/Included/5/static pass-through projection",
                                             "1/Included/8/tool result grouped with originating tool call",
                                             "1/Omitted/8/tool result projected adjacent to originating tool call",
                                             "2/Summarized/2/durable summary projection",
                                         }));
}

// Per entry, "seq Kind", or for a reference "seq covered by summary log:N".
std::vector<std::string> coverage_outline(const ContextPlan& plan) {
  // For a reference, the Ref part's summary field reads "covered by summary log:N", naming the
  // summary that won.
  std::vector<std::string> out;
  for (const ContextPlanEntry& entry : plan.entries) {
    const auto* from_log = std::get_if<source::LogEntry>(&entry.source);
    std::string line = (from_log ? std::to_string(from_log->seq.value) : "system") + " ";
    if (std::holds_alternative<disposition::Referenced>(entry.disposition)) {
      line += std::get<content::Ref>(block_of(entry).content.at(0)).summary;
    } else {
      line += kind_of(entry.disposition);
    }
    out.push_back(line);
  }
  return out;
}

// For each entry, the covering summary is the complete summary, last in log order, whose range
// holds the entry's seq and which is not the entry itself.
TEST(Projection, EachEntryIsCoveredByTheLatestCompleteSummaryHoldingIt) {
  struct Case {
    const char* name;
    LogBuilder log;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases;
  {
    Case c{"a newer summary nested inside an older one", {}, {}};
    c.log.user("a", 1).user("b", 1).user("c", 1);
    // Summary 4, with range 1..1, is newer than summary 3, with range 0..2, so seq 1 goes to log:4
    // while 0 and 2 stay with log:3.
    c.log.summary(0, 2, coverage::Complete{}, 2).summary(1, 1, coverage::Complete{}, 2).user("d", 1);
    c.expected = {"0 covered by summary log:3",
                  "1 covered by summary log:4",
                  "2 covered by summary log:3",
                  "3 Summarized",
                  "4 Summarized",
                  "5 Included"};
    cases.push_back(std::move(c));
  }
  {
    Case c{"overlapping summaries; the newer one covers the older one too", {}, {}};
    c.log.user("a", 1).user("b", 1).user("c", 1).user("d", 1);
    // Summary 5's range 2..5 holds seq 2 and summary 4, taking them from log:4; seqs 0 and 1 stay
    // with log:4.
    c.log.summary(0, 2, coverage::Complete{}, 2).summary(2, 5, coverage::Complete{}, 2);
    c.expected = {"0 covered by summary log:4", "1 covered by summary log:4", "2 covered by summary log:5",
                  "3 covered by summary log:5", "4 covered by summary log:5", "5 Summarized"};
    cases.push_back(std::move(c));
  }
  {
    Case c{"a summary holding its own seq leaves it to an older summary", {}, {}};
    // Both summaries span 0..2. Seqs 0 and 1 go to the newer log:2, but seq 2 cannot cover itself,
    // so it falls to the older summary at seq 1.
    c.log.user("a", 1).summary(0, 2, coverage::Complete{}, 2).summary(0, 2, coverage::Complete{}, 2).user("b", 1);
    c.expected = {"0 covered by summary log:2", "1 covered by summary log:2", "2 covered by summary log:1",
                  "3 Included"};
    cases.push_back(std::move(c));
  }
  {
    Case c{"a partial summary covers nothing but can itself be covered", {}, {}};
    // The partial summary at seq 1 leaves seq 0 included, but it is itself covered by the complete
    // summary at seq 2.
    c.log.user("a", 1).summary(0, 0, coverage::Partial{"cut"}, 2).summary(1, 1, coverage::Complete{}, 2).user("b", 1);
    c.expected = {"0 Included", "1 covered by summary log:2", "2 Summarized", "3 Included"};
    cases.push_back(std::move(c));
  }
  {
    Case c{"ranges wholly or partly beyond the log", {}, {}};
    // The 50..60 summary matches no entry. The 2..1000 summary covers every entry from seq 2
    // onward, including one logged after it.
    c.log.user("a", 1).summary(50, 60, coverage::Complete{}, 2).user("b", 1);
    c.log.summary(2, 1000, coverage::Complete{}, 2).user("c", 1);
    c.expected = {"0 Included", "1 Summarized", "2 covered by summary log:3", "3 Summarized",
                  "4 covered by summary log:3"};
    cases.push_back(std::move(c));
  }
  {
    Case c{"start after end holds nothing", {}, {}};
    // The reversed ranges 1..0 and 3..2 hold no seq, so nothing is covered.
    c.log.user("a", 1).user("b", 1).summary(1, 0, coverage::Complete{}, 2).summary(3, 2, coverage::Complete{}, 2);
    c.expected = {"0 Included", "1 Included", "2 Summarized", "3 Summarized"};
    cases.push_back(std::move(c));
  }
  {
    Case c{"a forked log that starts at 100 and has gaps", LogBuilder(100), {}};
    c.log.user("a", 1).user("b", 1).skip(3).user("c", 1);
    // Coverage compares seq values, not positions. 0..104 covers 100 and 101, while 103..200 takes
    // 105 and the summary at 106.
    c.log.summary(0, 104, coverage::Complete{}, 2).summary(103, 200, coverage::Complete{}, 2);
    c.expected = {"100 covered by summary log:106", "101 covered by summary log:106", "105 covered by summary log:107",
                  "106 covered by summary log:107", "107 Summarized"};
    cases.push_back(std::move(c));
  }
  {
    Case c{"a range that falls in a gap of the log", LogBuilder(10), {}};
    // The range 11..15 lies wholly in the gap between seqs 10 and 16, so no entry is covered.
    c.log.user("a", 1).skip(5).user("b", 1).summary(11, 15, coverage::Complete{}, 2);
    c.expected = {"10 Included", "16 Included", "17 Summarized"};
    cases.push_back(std::move(c));
  }
  for (const Case& c : cases) {
    EXPECT_EQ(coverage_outline(project(c.log.log())), c.expected) << c.name;
  }
}

// The projection rules read directly, entry by entry and with plain scans of the whole log, for
// logs of user messages, model outputs, tool results, summaries and operation ends. The lines are
// those of `outline`, with a reference's description added.
std::vector<std::string> reference_outline(const Log& log) {
  // Scans the whole log on each call and keeps the last qualifying summary, so in a shuffled log
  // "latest" means last in iteration order, not highest seq.
  const auto covering_summary = [&](Seq seq) {
    std::optional<Seq> latest;
    for (const LogEntry& entry : log) {
      const auto* summary = std::get_if<record::Summary>(&entry.record);
      if (summary != nullptr && std::holds_alternative<coverage::Complete>(summary->coverage) && entry.seq != seq &&
          summary->summary_of.start <= seq && seq <= summary->summary_of.end) {
        latest = entry.seq;
      }
    }
    return latest;
  };
  std::vector<std::string> out;
  const auto line = [&](Seq seq, const char* kind, std::uint32_t tokens, const std::string& reason) {
    out.push_back(std::to_string(seq.value) + "/" + kind + "/" + std::to_string(tokens) + "/" + reason);
  };
  // Seqs of results already placed after their call, whose own entries become the omitted
  // duplicates. It is keyed by seq value, so when a seq repeats, every entry with that value is
  // treated as grouped.
  std::set<std::uint64_t> grouped;
  for (const LogEntry& entry : log) {
    // Grouping is checked before coverage, matching the precedence case where a grouped result
    // inside a summary's range is not a reference.
    if (grouped.contains(entry.seq.value)) {
      // The duplicate shows the record's estimate, while project's check confirms that omitted
      // tokens stay out of the totals.
      line(entry.seq, "Omitted", content_est_tokens(entry.record).value_or(0),
           "tool result projected adjacent to originating tool call");
    } else if (const std::optional<Seq> summary = covering_summary(entry.seq)) {
      line(entry.seq, "Referenced", 1,
           "source entry is covered by a durable summary <- covered by summary log:" + std::to_string(summary->value));
    } else if (const auto* user = std::get_if<record::UserMessage>(&entry.record)) {
      line(entry.seq, "Included", user->est_tokens, "static pass-through projection");
    } else if (const auto* result = std::get_if<record::ToolResult>(&entry.record)) {
      line(entry.seq, "Included", result->est_tokens, "static pass-through projection");
    } else if (const auto* summary_record = std::get_if<record::Summary>(&entry.record)) {
      line(entry.seq, "Summarized", summary_record->est_tokens_out, "durable summary projection");
    } else if (std::holds_alternative<record::OpEnded>(entry.record)) {
      line(entry.seq, "Omitted", 0, "operation metadata is not model context");
    } else {
      const auto& output = std::get<record::ModelOutput>(entry.record);
      // An output with no text and no calls adds no line at all.
      if (output.output.text.empty() && output.output.tool_calls.empty()) continue;
      line(entry.seq, "Included", output.est_tokens, "static pass-through projection");
      // For each call, the first result with the same id and a higher seq is placed right after
      // the output. Results with a seq at or below the output's stay where they are.
      for (const ToolCall& tool_call : output.output.tool_calls) {
        for (const LogEntry& later : log) {
          const auto* answer = std::get_if<record::ToolResult>(&later.record);
          if (answer == nullptr || answer->call_id != tool_call.id || later.seq <= entry.seq) continue;
          line(later.seq, "Included", answer->est_tokens, "tool result grouped with originating tool call");
          grouped.insert(later.seq.value);
          break;
        }
      }
    }
  }
  return out;
}

// Appends each reference's description, so the randomized comparison also checks which summary
// covers each entry.
std::vector<std::string> outline_with_refs(const ContextPlan& plan) {
  std::vector<std::string> out = outline(plan);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (std::holds_alternative<disposition::Referenced>(plan.entries[i].disposition)) {
      out[i] += " <- " + std::get<content::Ref>(block_of(plan.entries[i]).content.at(0)).summary;
    }
  }
  return out;
}

// A random log: seqs from 0 or from a later start, with or without gaps; summaries over random
// ranges (some reaching past either end of the log, some with start after end, many holding
// their own seq), mostly complete; calls and results over a few shared call ids, so one id can
// have many results. A few logs are shuffled or repeat a seq.
Log random_log(std::mt19937& rng) {
  // pick(n) draws uniformly from 0 to n-1, so n must be at least 1.
  const auto pick = [&](std::uint64_t count) {
    return std::uniform_int_distribution<std::uint64_t>(0, count - 1)(rng);
  };
  const std::vector<std::string> ids = {"a", "b", "c"};
  // Half the logs start at seq 0; the rest start somewhere from 100 to 149.
  const std::uint64_t first = pick(2) == 0 ? 0 : 100 + pick(50);
  const std::uint64_t size = pick(31);
  const bool gaps = pick(2) == 0;
  // Summary ranges are drawn from 3 below the first seq to 3 past the largest seq the log can
  // reach, so some ranges reach past either end of the log.
  const std::uint64_t lowest = first >= 3 ? first - 3 : 0;
  const std::uint64_t highest = first + size * (gaps ? 3 : 1) + 3;
  Log log;
  std::uint64_t seq = first;
  for (std::uint64_t i = 0; i < size; ++i) {
    Record record;
    // Each record is a user message, output or result with chance 1 in 6, a summary with 2 in 6,
    // or an OpEnded with 1 in 6.
    switch (pick(6)) {
      case 0: record = record::UserMessage{"u", static_cast<std::uint32_t>(1 + pick(9))}; break;
      case 1: {
        std::vector<ToolCall> calls;
        for (std::uint64_t n = pick(3); n > 0; --n) calls.push_back(call(ids[pick(ids.size())]));
        record = record::ModelOutput{
            OpId{0}, ModelOutput{pick(2) == 0 ? "" : "text", std::nullopt, std::move(calls), stop::EndTurn{}},
            static_cast<std::uint32_t>(1 + pick(9))};
        break;
      }
      case 2:
        // Result ids come from the same three ids as the calls, so a result may precede, follow or
        // lack a matching call.
        record = record::ToolResult{OpId{1}, "docs_read",  ids[pick(ids.size())],
                                    "r",     std::nullopt, static_cast<std::uint32_t>(1 + pick(9))};
        break;
      case 3:
      case 4: {
        std::uint64_t start = lowest + pick(highest - lowest + 1);
        // end is never below start here. In 1 of 5 cases, start is then moved 1 to 3 above end,
        // giving a reversed range that holds nothing.
        std::uint64_t end = start + pick(highest - start + 4);
        if (pick(5) == 0) {
          end = start;
          start = end + 1 + pick(3);
        }
        SummaryCoverage coverage = coverage::Complete{};
        // About 1 in 5 summaries is partial and so covers nothing.
        if (pick(5) == 0) coverage = coverage::Partial{"cut"};
        record = record::Summary{OpId{2},
                                 "s",
                                 SeqRange{Seq{start}, Seq{end}},
                                 std::move(coverage),
                                 ModelSelector::named("small"),
                                 9,
                                 static_cast<std::uint32_t>(1 + pick(9))};
        break;
      }
      default: record = record::OpEnded{OpId{0}, outcome::Ok{}, OpMeta{}}; break;
    }
    log.push_back(LogEntry{Seq{seq}, Timestamp{seq}, std::move(record)});
    seq += gaps ? 1 + pick(3) : 1;
  }
  // Shuffling puts seqs out of order, and the copy below may give two entries the same seq; both
  // separate seq order from log position.
  if (!log.empty() && pick(8) == 0) std::shuffle(log.begin(), log.end(), rng);
  if (log.size() > 1 && pick(8) == 0) log[pick(log.size())].seq = log[pick(log.size())].seq;
  return log;
}

TEST(Projection, MatchesADirectReadingOfTheRulesOnRandomLogs) {
  // A fixed seed makes the 2000 logs the same on every run, so a failing log index can be
  // reproduced.
  std::mt19937 rng(20240611);
  for (int n = 0; n < 2000; ++n) {
    const Log log = random_log(rng);
    ASSERT_EQ(outline_with_refs(project(log)), reference_outline(log)) << "random log " << n;
  }
}

TEST(Projection, OnlyLatestTodoSnapshotIsIncluded) {
  LogBuilder log;
  log.todo({{"a", false}}, 11).user("x", 1).todo({}, 12).todo({{"a", true}, {"b", false}}, 13);
  const ContextPlan plan = project(log.log());
  EXPECT_EQ(outline(plan), (std::vector<std::string>{
                               "0/Omitted/11/superseded by a later durable todo snapshot",
                               "1/Included/1/static pass-through projection",
                               "2/Omitted/12/superseded by a later durable todo snapshot",
                               "3/Included/13/latest durable todo snapshot",
                           }));
  EXPECT_EQ(plan.totals.used_tokens, 14u);
  EXPECT_EQ(block_of(plan.entries[3]).role, Role::System);
  // The header counts done items, 1 of 2 here, and the list numbers items from 1, marked [x] or [
  // ].
  EXPECT_EQ(only_text(plan.entries[3]), "Durable todo progress from log:3 (1/2 done):\n1. [x] a\n2. [ ] b");
}

// Each durable system record becomes one System text block, estimated at content_est_tokens of the
// record. An empty or missing skill summary drops the Summary line, and hook payloads are printed
// compact with sorted keys.
TEST(Projection, RendersDurableSystemRecords) {
  struct Case {
    Record record;
    std::string text;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {record::TodoList{{}, 1}, "Durable todo progress from log:0 (0/0 done):\n", "latest durable todo snapshot"},
      {record::SkillActivated{"review", "Code Review", "Checks diffs", "Read the diff.", 9},
       "Active skill `review` (Code Review), loaded from durable log:0.\nSummary: Checks diffs\nInstructions:\nRead "
       "the diff.",
       "active skill instructions from durable record"},
      {record::SkillActivated{"review", "Code Review", "", "Read the diff.", 9},
       "Active skill `review` (Code Review), loaded from durable log:0.\nInstructions:\nRead the diff.",
       "active skill instructions from durable record"},
      {record::SkillActivated{"review", "Code Review", std::nullopt, "", 9},
       "Active skill `review` (Code Review), loaded from durable log:0.\nInstructions:\n",
       "active skill instructions from durable record"},
      {record::Plan{"1. read\n2. answer", 4}, "Accepted task plan from durable log:0:\n1. read\n2. answer",
       "accepted task plan from durable record"},
      {record::Hook{HookPhase::PreTool, "audit", Json{{"zeta", 1}, {"alpha", {1, "two"}}}, 3},
       "Host hook from durable log:0 (PreTool/audit):\n{\"alpha\":[1,\"two\"],\"zeta\":1}",
       "host hook result from durable record"},
      {record::Hook{HookPhase::SessionStart, "start", "ready", 3},
       "Host hook from durable log:0 (SessionStart/start):\n\"ready\"", "host hook result from durable record"},
  };
  for (const Case& c : cases) {
    LogBuilder log;
    log.add(c.record);
    const ContextPlan plan = project(log.log());
    ASSERT_EQ(plan.entries.size(), 1u) << c.text;
    EXPECT_EQ(block_of(plan.entries[0]).role, Role::System) << c.text;
    EXPECT_EQ(only_text(plan.entries[0]), c.text);
    EXPECT_EQ(plan.entries[0].reason, c.reason);
    EXPECT_EQ(plan.entries[0].est_tokens, content_est_tokens(c.record).value_or(0)) << c.text;
  }
}

// The tool message carries a tool's result; the post-tool note beside it names the operation and
// its outcome without repeating the result, and is estimated as sent. Other notes, and policies
// that keep the notes of runs recorded before, show the payload whole.
TEST(Projection, PostToolHookNoteLeavesTheResultToTheToolMessage) {
  // The 400-character content makes the result the bulk of the payload, so leaving it out changes
  // the note's estimate.
  const Json document{{"content", std::string(400, 'x')}, {"path", "guide/a.md"}};
  const Json success{{"ok", true}, {"op", 3}, {"result", document}};
  const Json failure{{"error", Json{{"error", "document not found: b.md"}}}, {"ok", false}, {"op", 4}};
  struct Case {
    const char* label;
    HookPhase phase;
    Json payload;
    bool repeat_results;
    std::string note;
  };
  // Only a PostTool object payload loses its result member, and only when the notes flag is false;
  // its other members keep their key order. The failure payload has no result member, so it is
  // shown whole.
  const std::vector<Case> cases = {
      {"success", HookPhase::PostTool, success, false, R"({"ok":true,"op":3})"},
      {"failure keeps its short error", HookPhase::PostTool, failure, false,
       R"({"error":{"error":"document not found: b.md"},"ok":false,"op":4})"},
      {"a pre-tool payload with a result member", HookPhase::PreTool, success, false, compact(success)},
      {"a post-tool payload that is not an object", HookPhase::PostTool, Json("done"), false, R"("done")"},
      {"notes of runs recorded before", HookPhase::PostTool, success, true, compact(success)},
  };
  for (const Case& c : cases) {
    LogBuilder log;
    log.add(record::Hook{c.phase, "builtin_post_tool", c.payload, estimate_value_tokens(c.payload)});
    StaticPolicy policy;
    policy.hook_notes_repeat_tool_results = c.repeat_results;
    const ContextPlan plan = project(log.log(), policy);
    ASSERT_EQ(plan.entries.size(), 1u) << c.label;
    const std::string header =
        std::string("Host hook from durable log:0 (") + std::string(to_string(c.phase)) + "/builtin_post_tool):\n";
    EXPECT_EQ(only_text(plan.entries[0]), header + c.note) << c.label;
    // The estimate is taken from the note as sent, not from the record's stored estimate, which
    // was computed on the whole payload.
    EXPECT_EQ(plan.entries[0].est_tokens, estimate_value_tokens(Json::parse(c.note))) << c.label;
    EXPECT_EQ(plan.totals.used_tokens, plan.entries[0].est_tokens) << c.label;
  }
}

// The budget of 50 is recorded but not enforced: all five 100-token messages stay in the plan and
// in the request, with 500 used.
TEST(Projection, OverBudgetPlanKeepsEveryEntry) {
  LogBuilder log;
  for (int i = 0; i < 5; ++i) log.user("message " + std::to_string(i), 100);
  const ContextPlan plan = project(log.log(), StaticPolicy{}, TokenBudget{50});
  EXPECT_EQ(plan.entries.size(), 5u);
  EXPECT_EQ(plan.totals.used_tokens, 500u);
  EXPECT_EQ(plan.to_model_request().blocks.size(), 5u);
}

}  // namespace
}  // namespace zorv::core
