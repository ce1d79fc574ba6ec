// The default choice of a span to summarise.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/policy/compaction_span.hpp"
#include "core/policy/static.hpp"

namespace zorv::core {
namespace {

// Uses the seq as the timestamp too, so each test picks only one number per entry.
LogEntry entry(std::uint64_t seq, Record record) { return LogEntry{Seq{seq}, Timestamp{seq}, std::move(record)}; }

// A user message whose only varying part is its token estimate, which is the number the span
// selection adds up.
Record user(std::uint32_t est) { return record::UserMessage{"message", est}; }

// A skill activation. The cases below treat it as not compactable, so it can sit inside a span
// without adding to its total.
Record skill(std::uint32_t est) { return record::SkillActivated{"s", "S", std::nullopt, "instructions", est}; }

// A summary with complete coverage of start..end. The tests expect the entries it covers to stay
// outside any new span.
Record complete_summary(std::uint64_t start, std::uint64_t end) {
  return record::Summary{
      OpId{9}, "summary", SeqRange{Seq{start}, Seq{end}}, coverage::Complete{}, ModelSelector::named("small"), 100, 5};
}

// User messages with these estimates at seqs 0, 1, 2, ...
Log user_log(const std::vector<std::uint32_t>& estimates) {
  Log log;
  for (std::uint32_t est : estimates) log.push_back(entry(log.size(), user(est)));
  return log;
}

// Runs the whole path: StaticPolicy projects a plan for the budget, then the default selection
// reads the log through that plan.
std::optional<CompactionTarget> target_for(const Log& log, std::uint64_t budget) {
  const ContextPlan plan = StaticPolicy{}.project_context(log, TokenBudget{budget});
  return default_compaction_target(log, plan);
}

// The expected result: an inclusive seq range and the tokens counted inside it.
CompactionTarget span(std::uint64_t start, std::uint64_t end, std::uint32_t tokens) {
  return CompactionTarget{SeqRange{Seq{start}, Seq{end}}, tokens};
}

// These cases expect summaries, skill activations and op-end markers to be refused, and every
// other listed kind to be accepted.
TEST(CompactionSpan, CompactableRecordKinds) {
  struct Case {
    Record record;
    bool expected;
  };
  const std::vector<Case> cases = {
      {user(1), true},
      {record::ModelOutput{OpId{0}, ModelOutput{"t", std::nullopt, {}, stop::EndTurn{}}, 1}, true},
      {record::ToolResult{OpId{0}, "docs_read", "c1", Json::object(), std::nullopt, 1}, true},
      {record::Plan{"p", 1}, true},
      {record::TodoList{{}, 1}, true},
      {record::Hook{HookPhase::Stop, "h", nullptr, 1}, true},
      {complete_summary(0, 1), false},
      {skill(1), false},
      {record::OpEnded{OpId{0}, outcome::Ok{}, OpMeta{}}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The variant index identifies the failing kind in the message.
    EXPECT_EQ(is_compactable_record(cases[i].record), cases[i].expected) << "record kind " << cases[i].record.index();
  }
}

// Read from the cases: the target is half the budget, counting starts at the oldest entry, the
// newest entry is never taken, and a zero total gives no span. With budget 1000 and estimates 100,
// 300, 200, the running sums 100, 400, 600 first reach 500 at seq 2. A first entry that meets the
// target alone is still followed by a second (900 then 50 gives 950).
TEST(CompactionSpan, OldestFirstAboutHalfTheBudgetNewestLeftOut) {
  // The largest estimate one entry can carry. Adding 10 to it must stay at this value and must not
  // wrap to a small number.
  constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    const char* name;
    std::uint64_t budget;
    std::vector<std::uint32_t> estimates;
    std::optional<CompactionTarget> expected;
  };
  const std::vector<Case> cases = {
      {"a single entry", 1000, {100}, std::nullopt},
      {"nothing but empty entries", 1000, {0, 0, 0}, std::nullopt},
      {"two entries: only the older", 1000, {500, 700}, span(0, 0, 500)},
      {"stops once half the budget is reached", 1000, {100, 300, 200, 50, 10}, span(0, 2, 600)},
      {"takes a second entry after a large first", 1000, {900, 50, 10}, span(0, 1, 950)},
      {"target never reached: all but the newest", 10000, {100, 200, 300}, span(0, 1, 300)},
      {"budget 0 still needs one token", 0, {0, 0, 5, 5}, span(0, 2, 5)},
      {"budget 1 stops after two pairs", 1, {5, 5, 5, 5}, span(0, 1, 10)},
      {"total saturates", std::numeric_limits<std::uint64_t>::max(), {kMax32, 10, 1}, span(0, 1, kMax32)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(target_for(user_log(c.estimates), c.budget), c.expected) << c.name;
  }
}

TEST(CompactionSpan, FindsEntriesWhoseSeqIsNotTheirIndex) {
  // A log that starts at 3, and one with gaps, where index n holds some other entry.
  const Log from_three = {entry(3, user(500)), entry(4, user(700))};
  // With only two entries, the newest (seq 4) is left out, so the span is seq 3 alone.
  EXPECT_EQ(target_for(from_three, 1000), span(3, 3, 500));

  // The target is 300. Seq 0 (100) and seq 2 (200) reach it, so the range ends at seq 2 rather
  // than at index 2; the skill at 3 and the newest entry at 5 stay out.
  const Log with_gaps = {entry(0, user(100)), entry(2, user(200)), entry(3, skill(999)), entry(5, user(50))};
  EXPECT_EQ(target_for(with_gaps, 600), span(0, 2, 300));
}

TEST(CompactionSpan, SummarisedEntriesAreSkippedAndUncountedEntriesLieInside) {
  // The complete summary at seq 3 covers seqs 0 to 2, so none of them may open the span. Seq 8 is
  // the newest entry and stays out.
  const Log log = {
      entry(0, user(100)),
      entry(1, user(100)),
      entry(2, record::OpEnded{OpId{0}, outcome::Ok{}, OpMeta{}}),
      entry(3, complete_summary(0, 2)),
      entry(4, user(200)),
      entry(5, skill(300)),
      entry(6, user(200)),
      entry(7, user(100)),
      entry(8, user(50)),
  };
  // Target 400: the span starts after the summarised entries and covers the skill at 5 without
  // counting it.
  EXPECT_EQ(target_for(log, 800), span(4, 6, 400));
}

TEST(CompactionSpan, GroupedResultsCountInPlanOrder) {
  const ToolCall call{"c1", "docs_read", Json::object()};
  // The user message at seq 1 lies inside the expected range, yet its 50 tokens are not part of
  // the 200.
  const Log log = {
      entry(0, record::ModelOutput{OpId{0}, ModelOutput{"", std::nullopt, {call}, stop::ToolUse{}}, 100}),
      entry(1, user(50)),
      entry(2, record::ToolResult{OpId{1}, "docs_read", "c1", "result", std::nullopt, 100}),
      entry(3, user(10)),
  };
  // The plan lists the result right after its call, so the walk reaches 200 tokens at seq 2
  // before it counts the user message at seq 1.
  EXPECT_EQ(target_for(log, 400), span(0, 2, 200));
}

TEST(CompactionSpan, OnlyIncludedLogEntriesAreCandidates) {
  const Log log = user_log({10, 10, 10, 10, 10, 10, 10});
  const auto from_log = [](std::uint64_t seq) { return ContextSource{source::LogEntry{Seq{seq}}}; };
  const ContextBlock block{Role::User, {content::Text{"x"}}};
  // Each label says why the entry is or isn't a candidate. Seq 3 is absent from the plan
  // altogether.
  std::vector<ContextPlanEntry> entries = {
      {ContextSource{source::System{}}, 10, disposition::Included{block}, "system"},
      {ContextSource{source::Synthetic{"note"}}, 10, disposition::Included{block}, "synthetic"},
      {from_log(0), 10, disposition::Referenced{block}, "referenced"},
      {from_log(1), 10, disposition::Summarized{block}, "summarized"},
      {from_log(2), 10, disposition::Omitted{}, "omitted"},
      {from_log(99), 10, disposition::Included{block}, "not in the log"},
      {from_log(4), 10, disposition::Included{block}, "candidate"},
      {from_log(5), 10, disposition::Included{block}, "candidate"},
      {from_log(6), 10, disposition::Included{block}, "newest candidate"},
  };
  // The remaining arguments are passed as {} because only the budget and the entries matter here.
  const ContextPlan plan = ContextPlan::make(TokenBudget{10}, std::move(entries), {}, {}, {});
  // Budget 10 gives a target of 5. Seq 4 alone meets it, the span still adds seq 5, and seq 6 is
  // left out as the newest candidate: 10 + 10 = 20.
  EXPECT_EQ(default_compaction_target(log, plan), span(4, 5, 20));
}

TEST(CompactionSpan, StaticPolicyUsesTheDefaultSelection) {
  const Log log = user_log({100, 300, 200, 50, 10});
  const StaticPolicy policy;
  const ContextPlan plan = policy.project_context(log, TokenBudget{1000});
  // The policy's own choice must match the default selection for the same log and plan: 100 + 300
  // + 200 = 600 against a target of 500.
  EXPECT_EQ(policy.select_compaction_span(log, plan), span(0, 2, 600));
}

}  // namespace
}  // namespace zorv::core
