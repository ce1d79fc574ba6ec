// The static projection of the durable log into a context plan.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/static_policy.hpp"

namespace zorv::core {
namespace {

// Appends records with consecutive sequence numbers from 0.
class LogBuilder {
 public:
  LogBuilder& add(Record record) {
    log_.push_back(LogEntry{Seq{log_.size()}, Timestamp{1000 + log_.size()}, std::move(record)});
    return *this;
  }
  LogBuilder& user(std::string text, std::uint32_t est) { return add(record::UserMessage{std::move(text), est}); }
  LogBuilder& output(std::string text, std::vector<ToolCall> calls, std::uint32_t est) {
    return add(record::ModelOutput{OpId{0}, ModelOutput{std::move(text), "hidden reasoning", std::move(calls), stop::EndTurn{}}, est});
  }
  LogBuilder& result(std::string call_id, Json result, std::uint32_t est) {
    return add(record::ToolResult{OpId{1}, "docs_read", std::move(call_id), std::move(result), std::nullopt, est});
  }
  LogBuilder& summary(std::uint64_t start, std::uint64_t end, SummaryCoverage coverage, std::uint32_t out) {
    return add(record::Summary{OpId{2}, "short text", SeqRange{Seq{start}, Seq{end}}, std::move(coverage),
                               ModelSelector::named("small"), 120, out});
  }
  LogBuilder& todo(std::vector<TodoItem> items, std::uint32_t est) { return add(record::TodoList{std::move(items), est}); }
  LogBuilder& op_ended() { return add(record::OpEnded{OpId{0}, outcome::Ok{}, OpMeta{}}); }
  const Log& log() const { return log_; }

 private:
  Log log_;
};

ToolCall call(std::string id) { return ToolCall{std::move(id), "docs_read", Json{{"path", "a.md"}}}; }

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
  static const char* const kNames[] = {"Included", "Referenced", "Summarized", "Omitted"};
  return kNames[d.index()];
}

std::vector<std::string> outline(const ContextPlan& plan) {
  std::vector<std::string> out;
  for (const ContextPlanEntry& entry : plan.entries) {
    const auto* from_log = std::get_if<source::LogEntry>(&entry.source);
    const std::string source = from_log ? std::to_string(from_log->seq.value) : "system";
    out.push_back(source + "/" + kind_of(entry.disposition) + "/" + std::to_string(entry.est_tokens) + "/" + entry.reason);
  }
  return out;
}

const ContextBlock& block_of(const ContextPlanEntry& entry) {
  const ContextBlock* block = as_request_block(entry.disposition);
  EXPECT_NE(block, nullptr);
  return *block;
}

std::string only_text(const ContextPlanEntry& entry) {
  const ContextBlock& block = block_of(entry);
  EXPECT_EQ(block.content.size(), 1u);
  return std::get<content::Text>(block.content.at(0)).text;
}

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
  ASSERT_EQ(request.blocks.size(), 3u);
  EXPECT_EQ(request.blocks[0], (ContextBlock{Role::User, {content::Text{"find it"}}}));
  // Text first, then the calls; the reasoning stays out.
  EXPECT_EQ(request.blocks[1],
            (ContextBlock{Role::Assistant, {content::Text{"looking"}, content::ToolUse{"c1", "docs_read", Json{{"path", "a.md"}}}}}));
  EXPECT_EQ(request.blocks[2], (ContextBlock{Role::Tool, {content::ToolResult{"c1", Json{{"text", "found"}}}}}));
}

TEST(Projection, ResultsFollowTheirCallsWhateverLiesBetween) {
  LogBuilder log;
  log.output("", {call("c1"), call("c2")}, 5)  // 0
      .op_ended()                                // 1
      .user("steer", 2)                          // 2
      .result("c2", "second", 4)                 // 3
      .result("c1", "first", 3);                 // 4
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

TEST(Projection, ModelOutputWithoutTextOrCallsAddsNothing) {
  LogBuilder log;
  log.output("", {}, 9).output("answer", {}, 4);
  const ContextPlan plan = project(log.log());
  EXPECT_EQ(outline(plan), (std::vector<std::string>{"1/Included/4/static pass-through projection"}));
  EXPECT_EQ(block_of(plan.entries[0]), (ContextBlock{Role::Assistant, {content::Text{"answer"}}}));
}

TEST(Projection, CompleteSummaryReplacesItsSpanWithReferences) {
  LogBuilder log;
  log.user("old question", 40)                          // 0
      .output("old answer", {}, 50)                     // 1
      .op_ended()                                       // 2
      .summary(0, 2, coverage::Complete{}, 15)          // 3
      .user("new question", 6);                         // 4
  const ContextPlan plan = project(log.log());
  EXPECT_EQ(outline(plan), (std::vector<std::string>{
                               "0/Referenced/1/source entry is covered by a durable summary",
                               "1/Referenced/1/source entry is covered by a durable summary",
                               "2/Referenced/1/source entry is covered by a durable summary",
                               "3/Summarized/15/durable summary projection",
                               "4/Included/6/static pass-through projection",
                           }));
  EXPECT_EQ(block_of(plan.entries[1]), (ContextBlock{Role::User, {content::Ref{"log:1", "covered by summary log:3", 1}}}));
  EXPECT_EQ(block_of(plan.entries[3]).role, Role::Assistant);
  EXPECT_EQ(only_text(plan.entries[3]),
            "Summary of log:0..log:2 (complete, tier Named(\"small\"), 120 -> 15 est tokens):\nshort text");
  EXPECT_EQ(plan.totals.referenced_tokens, 3u);
  EXPECT_EQ(plan.totals.summarized_tokens, 15u);
  EXPECT_EQ(plan.totals.included_tokens, 6u);
  EXPECT_EQ(plan.totals.used_tokens, 24u);
}

TEST(Projection, LatestCompleteSummaryWinsAndPartialHidesNothing) {
  LogBuilder log;
  log.user("a", 10)                                                // 0
      .summary(0, 0, coverage::Complete{}, 2)                      // 1
      .summary(0, 1, coverage::Complete{}, 3)                      // 2: covers 0 and the older summary
      .user("b", 10)                                               // 3
      .summary(3, 3, coverage::Partial{"model hit max tokens"}, 4);  // 4
  const ContextPlan plan = project(log.log());
  EXPECT_EQ(outline(plan), (std::vector<std::string>{
                               "0/Referenced/1/source entry is covered by a durable summary",
                               "1/Referenced/1/source entry is covered by a durable summary",
                               "2/Summarized/3/durable summary projection",
                               "3/Included/10/static pass-through projection",
                               "4/Summarized/4/durable summary projection",
                           }));
  EXPECT_EQ(block_of(plan.entries[0]), (ContextBlock{Role::User, {content::Ref{"log:0", "covered by summary log:2", 1}}}));
  EXPECT_EQ(only_text(plan.entries[4]),
            "Summary of log:3..log:3 (partial: model hit max tokens, tier Named(\"small\"), 120 -> 4 est tokens):\nshort text");
}

TEST(Projection, SummaryIsNeverAReferenceToItself) {
  // A range reaching past the summary's own position still leaves the summary itself in place.
  LogBuilder log;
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
  EXPECT_EQ(only_text(plan.entries[3]), "Durable todo progress from log:3 (1/2 done):\n1. [x] a\n2. [ ] b");
}

TEST(Projection, RendersDurableSystemRecords) {
  struct Case {
    Record record;
    std::string text;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {record::TodoList{{}, 1}, "Durable todo progress from log:0 (0/0 done):\n", "latest durable todo snapshot"},
      {record::SkillActivated{"review", "Code Review", "Checks diffs", "Read the diff.", 9},
       "Active skill `review` (Code Review), loaded from durable log:0.\nSummary: Checks diffs\nInstructions:\nRead the diff.",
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
       "Host hook from durable log:0 (PreTool/audit):\n{\"alpha\":[1,\"two\"],\"zeta\":1}", "host hook result from durable record"},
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
