// Compaction: automatic before a model turn above the high-water mark, manual on request, the
// request it sends, and how its answer becomes a summary.
#include <gtest/gtest.h>

#include "core/brain.hpp"
#include "core/policy/static.hpp"
#include "scripted_policy.hpp"

namespace zorv::core {
namespace {

// The scripted brain, its policy and the events it is fed (scripted_policy.hpp).
using namespace testing;

// The system text each compaction request carries exactly as written, checked in the manual
// request test.
constexpr const char* kInstruction =
    "Summarize the provided Zorv log span for future context. Preserve user intent, decisions, tool results, and "
    "unresolved work. Return concise plain text only.";

// Expects the block's first part to be text; at() throws on an empty block and std::get throws on
// any other part type.
std::string text_of(const ContextBlock& block) { return std::get<content::Text>(block.content.at(0)).text; }

// With no high-water mark the policy never asks for automatic compaction. The spans are handed out
// in order, and once they are used up there is nothing left to compact.
PolicyScript compacting_script(std::optional<std::uint64_t> high_water, std::vector<CompactionTarget> spans) {
  PolicyScript script;
  script.high_water = high_water;
  script.spans = std::move(spans);
  return script;
}

// Covers only log entry 0, which is the first user message or accepted plan in the tests that use
// it.
const CompactionTarget kFirstEntry{SeqRange{Seq{0}, Seq{0}}, 5};

// The model name tells the calls apart: "small" is a compaction and "medium" a normal turn. With a
// 5-token message, a mark of 5 does not compact but a mark of 4 does, and no mark never compacts.
TEST(BrainCompaction, TriggersOnlyStrictlyAboveTheHighWaterMark) {
  struct Case {
    std::optional<std::uint64_t> high_water;
    bool compacts;
  };
  // The user message costs 5 tokens.
  for (const auto& [high_water, compacts] : {Case{std::nullopt, false}, Case{5, false}, Case{4, true}}) {
    ScriptedBrain s(compacting_script(high_water, {kFirstEntry}));
    const auto commands = s.feed(user_input("hello", SteerMode::Queue, 5));
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(as<command::StartModelCall>(commands[0]).model.name, compacts ? "small" : "medium")
        << "high water " << high_water.value_or(0);
  }
}

// The compaction takes op 0 before the turn has any id. Its answer adds a Summary and an OpEnded,
// the brain asks for a checkpoint, and only then does the turn start as op 1.
TEST(BrainCompaction, AutomaticCompactionSummarisesThenResumesTheTurn) {
  ScriptedBrain s(compacting_script(4, {kFirstEntry}));
  auto commands = s.feed(user_input("hello", SteerMode::Queue, 5), 10);
  const auto& compaction = as<command::StartModelCall>(commands.at(0));
  EXPECT_EQ(compaction.op, OpId{0});
  // The model turn did not take an id, and the policy was not asked to route.
  EXPECT_EQ(std::ranges::count(s.journal->calls, "choose_model"), 0);

  // Deltas of a compaction call are buffered, never shown.
  EXPECT_TRUE(s.feed(event::ModelDelta{OpId{0}, delta::Text{"User said hello."}}).empty());

  // The Summary keeps the answer text, the covered range, complete coverage, the small model and
  // two token counts. The OpEnded meta keeps the call's usage and a routing note whose phase is
  // "Compaction".
  commands = s.feed(event::ModelDone{OpId{0}, text_output("User said hello."), Usage{50, 5, Json()}, 4}, 20);
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0], Command{command::Checkpoint{}});
  // The spans are exhausted, so the resumed turn goes to the model.
  const auto& resumed = as<command::StartModelCall>(commands[1]);
  EXPECT_EQ(resumed.op, OpId{1});
  EXPECT_EQ(resumed.model.name, "medium");

  const Log& log = s.brain.state().log();
  // The log holds the user message, the Summary and the compaction's OpEnded; the resumed turn has
  // written nothing yet.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].record, (Record{record::Summary{OpId{0}, "User said hello.", SeqRange{Seq{0}, Seq{0}},
                                                   coverage::Complete{}, ModelSelector::named("small"), 5, 4}}));
  const auto& ended = std::get<record::OpEnded>(log[2].record);
  EXPECT_EQ(ended.meta.model, ModelSelector::named("small"));
  EXPECT_EQ(ended.meta.usage, (Usage{50, 5, Json()}));
  ASSERT_TRUE(ended.meta.routing.has_value());
  EXPECT_EQ(ended.meta.routing->reasons, std::vector<std::string>{"automatic compaction uses small tier"});
  EXPECT_EQ(ended.meta.routing->inputs,
            (Json{{"est_tokens_in", 5}, {"phase", "Compaction"}, {"summary_of", {{"end", 0}, {"start", 0}}}}));
}

// Above the mark but with no span to offer, the turn goes straight to the model and no notice is
// written.
TEST(BrainCompaction, AutomaticWithoutASpanProceedsSilently) {
  ScriptedBrain s(compacting_script(1, {}));
  const auto commands = s.feed(user_input("hello"));
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(as<command::StartModelCall>(commands[0]).model.name, "medium");
}

// Rebuilding from a log that already used op 0 makes the manual compaction take op 1. The request
// has the instruction as a system block, the covered entries as one user block, no tools, default
// sampling and an extra naming the kind and the range.
TEST(BrainCompaction, ManualRequestBuildsTheSpanRequest) {
  const Log log{
      {Seq{0}, Timestamp{1}, record::Plan{"earlier", 2}},
      {Seq{1}, Timestamp{1}, record::TodoList{{TodoItem{"A", true}, TodoItem{"B", false}}, 2}},
      {Seq{2}, Timestamp{1}, record::Hook{HookPhase::PreTool, "audit", Json{{"ok", true}}, 2}},
      {Seq{3}, Timestamp{1}, record::UserMessage{"find the install guide", 5}},
      {Seq{4}, Timestamp{1}, record::ModelOutput{OpId{0}, text_output("It is in install.md."), 6}},
      {Seq{5}, Timestamp{1}, record::OpEnded{OpId{0}, outcome::Ok{}, OpMeta{}}},
  };
  const CompactionTarget span{SeqRange{Seq{3}, Seq{5}}, 11};
  auto journal = std::make_shared<testing::PolicyJournal>();
  Brain brain =
      Brain::from_log(std::make_unique<testing::ScriptedPolicy>(compacting_script(std::nullopt, {span}), journal), log);
  brain.submit(event::CompactContext{});
  const auto commands = brain.poll();
  ASSERT_EQ(commands.size(), 1u);
  const auto& start = as<command::StartModelCall>(commands[0]);
  EXPECT_EQ(start.op, OpId{1});
  EXPECT_EQ(start.model, ModelSelector::named("small"));
  ASSERT_EQ(start.request.blocks.size(), 2u);
  EXPECT_EQ(start.request.blocks[0].role, Role::System);
  EXPECT_EQ(text_of(start.request.blocks[0]), kInstruction);
  EXPECT_EQ(start.request.blocks[1].role, Role::User);
  // Each covered record becomes one "log:<seq> role: text" line joined with "\n"; the OpEnded at
  // seq 5 adds nothing, and entries before the span are left out.
  EXPECT_EQ(text_of(start.request.blocks[1]),
            "log:3 user: find the install guide\nlog:4 assistant: It is in install.md.");
  EXPECT_TRUE(start.request.tools.empty());
  EXPECT_EQ(start.request.params, SamplingParams{});
  EXPECT_EQ(start.request.extra, (Json{{"kind", "compaction"}, {"summary_of", {{"end", 5}, {"start", 3}}}}));

  // A manual compaction does not resume a turn.
  brain.submit(event::ModelDone{OpId{1}, text_output("Asked for the guide."), Usage{}, 3});
  // Only a checkpoint follows, with no resumed model call, and the routing reason says manual.
  EXPECT_EQ(brain.poll(), (std::vector<Command>{command::Checkpoint{}}));
  const auto& ended = std::get<record::OpEnded>(brain.state().log().back().record);
  EXPECT_EQ(ended.meta.routing->reasons, std::vector<std::string>{"manual compaction uses small tier"});
}

// A manual request is refused with a notice while a model call is still in flight or when the
// policy offers no span. It never asks for the high-water mark.
TEST(BrainCompaction, ManualRequestNoticesWhenBusyOrNothingToCompact) {
  ScriptedBrain busy(compacting_script(std::nullopt, {kFirstEntry}));
  busy.feed(user_input("go"));
  EXPECT_EQ(
      busy.feed(event::CompactContext{}),
      (std::vector<Command>{command::Emit{output::Notice{"compaction skipped: operations are still in flight"}}}));

  ScriptedBrain empty(compacting_script(std::nullopt, {}));
  EXPECT_EQ(empty.feed(event::CompactContext{}),
            (std::vector<Command>{command::Emit{output::Notice{"compaction skipped: no compactable context span"}}}));
  EXPECT_EQ(std::ranges::count(empty.journal->calls, "compaction_high_water"), 0) << "manual requests ignore the mark";
}

// Values are written as compact JSON with sorted keys, so the hook's {"b":1,"a":2} renders as
// {"a":2,"b":1}; an OpEnded renders no line at all.
TEST(BrainCompaction, EveryRecordKindRendersItsLine) {
  struct Case {
    Record record;
    std::optional<std::string> line;
  };
  const std::vector<Case> cases{
      {record::UserMessage{"hi", 1}, "log:7 user: hi"},
      {record::ModelOutput{OpId{1}, calls_output({ToolCall{"c", "docs_read", Json{{"path", "a"}}}}), 1},
       R"(log:7 assistant: [{"id":"c","name":"docs_read","args":{"path":"a"}}])"},
      {record::ToolResult{OpId{1}, "docs_read", "c", Json("text"), std::nullopt, 1}, R"(log:7 tool docs_read: "text")"},
      {record::Summary{OpId{1}, "before", SeqRange{}, coverage::Complete{}, ModelSelector::named("small"), 1, 1},
       "log:7 summary: before"},
      {record::SkillActivated{"review", "Code review", std::nullopt, "x", 1},
       "log:7 skill review (Code review) activated"},
      {record::Plan{"do it", 1}, "log:7 accepted plan: do it"},
      {record::TodoList{{TodoItem{"A", true}, TodoItem{"B", false}}, 1}, "log:7 todo state: [x] A; [ ] B"},
      {record::Hook{HookPhase::SessionStart, "start", Json{{"b", 1}, {"a", 2}}, 1},
       R"(log:7 hook SessionStart/start: {"a":2,"b":1})"},
      {record::OpEnded{OpId{1}, outcome::Ok{}, OpMeta{}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(render_summary_record(Seq{7}, c.record), c.line) << c.record.index();
}

// The accepted plan gives the span something to cover at seq 0, so the Summary lands at index 1;
// an answer made only of tool calls is stored as their JSON array.
TEST(BrainCompaction, AnswerWithOnlyToolCallsBecomesTheirJson) {
  ScriptedBrain s(compacting_script(std::nullopt, {kFirstEntry}));
  s.feed(event::PlanAccepted{"plan", 3});
  s.feed(event::CompactContext{});
  s.feed(model_done(0, calls_output({ToolCall{"c1", "docs_list", Json::object()}})));
  const auto& summary = std::get<record::Summary>(s.brain.state().log().at(1).record);
  EXPECT_EQ(summary.text, R"([{"id":"c1","name":"docs_list","args":{}}])");
}

// After the abort, the cancelled op writes no Summary; its OpEnded keeps the buffered delta text
// as the cancellation's partial value, so the log holds only the plan and that OpEnded.
TEST(BrainCompaction, CancelledCompactionKeepsItsTextOnlyAsPartial) {
  ScriptedBrain s(compacting_script(std::nullopt, {kFirstEntry}));
  s.feed(event::PlanAccepted{"plan", 3});
  s.feed(event::CompactContext{});
  s.feed(event::ModelDelta{OpId{0}, delta::Text{"half a summ"}});
  s.feed(event::UserAbort{});
  EXPECT_EQ(s.feed(event::OpCancelled{OpId{0}}), (std::vector<Command>{command::Done{done::Cancelled{}}}));
  const Log& log = s.brain.state().log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(std::get<record::OpEnded>(log[1].record).outcome, (OpOutcome{outcome::Cancelled{Json("half a summ")}}));
}

// A model error ends the run with its JSON string as the message, and the OpEnded still records
// the small model.
TEST(BrainCompaction, ModelErrorEndsACompactionLikeAnyCall) {
  ScriptedBrain s(compacting_script(std::nullopt, {kFirstEntry}));
  s.feed(event::PlanAccepted{"plan", 3});
  s.feed(event::CompactContext{});
  EXPECT_EQ(s.feed(event::ModelError{OpId{0}, Json("overloaded")}),
            (std::vector<Command>{command::Done{done::Error{"overloaded"}}}));
  EXPECT_EQ(std::get<record::OpEnded>(s.brain.state().log().back().record).meta.model, ModelSelector::named("small"));
}

}  // namespace
}  // namespace zorv::core

namespace zorv::core {
namespace {

// With the default policy over a small budget, a growing conversation compacts on its own, and
// the request after the summary carries it in place of the entries it covers.
TEST(BrainCompaction, LongConversationCompactsAndTheNextRequestUsesTheSummary) {
  StaticPolicy policy = StaticPolicy{}.with_system_prompt("Answer from the docs.");
  // A budget of 100 gives a high-water mark of 90.
  policy.context_budget_tokens = TokenBudget{100};  // high-water mark 90
  Brain brain(std::make_unique<StaticPolicy>(std::move(policy)));

  // Op id of the last normal turn, used to check that the compaction takes the next id.
  std::uint64_t next_op = 0;
  std::optional<command::StartModelCall> compaction;
  // Each turn logs a 20-token question and a 20-token answer, so the estimate grows by 40 per
  // turn. The loop stops at the first small-model call, and ten turns is a limit it is not
  // expected to reach.
  for (int turn = 0; turn < 10 && !compaction; ++turn) {
    brain.submit(event::UserInput{Json("question " + std::to_string(turn)), SteerMode::Queue, 20});
    for (const Command& command : brain.poll()) {
      // std::get throws if the poll returns anything other than a model call here.
      const auto& call = std::get<command::StartModelCall>(command);
      if (call.model.name == "small") {
        compaction = call;
        break;
      }
      next_op = call.op.value;
      brain.submit(event::ModelDone{call.op, testing::text_output("answer " + std::to_string(turn)), Usage{}, 20});
      // Commands after an answer, such as checkpoints, are not looked at.
      brain.poll();
    }
  }
  ASSERT_TRUE(compaction.has_value()) << "the conversation never compacted";
  // Automatic compaction runs before the new turn takes an id, so it uses the id right after the
  // last answered turn.
  EXPECT_EQ(compaction->op.value, next_op + 1);

  brain.submit(event::ModelDone{compaction->op, testing::text_output("Earlier questions were answered."), Usage{}, 6});
  const auto commands = brain.poll();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0], Command{command::Checkpoint{}});
  const auto& resumed = std::get<command::StartModelCall>(commands[1]);
  EXPECT_EQ(resumed.model.name, "medium");

  // The compaction's OpEnded is the last entry, so its Summary is the one before it.
  const auto& summary_entry = brain.state().log()[brain.state().log().size() - 2];
  const auto& summary = std::get<record::Summary>(summary_entry.record);
  std::size_t references = 0;
  bool summary_sent = false;
  // In the resumed request each covered entry is replaced by a reference to the summary's seq, and
  // the summary's own text is sent. No covered user message is sent in full.
  for (const ContextBlock& block : resumed.request.blocks) {
    for (const ContentPart& part : block.content) {
      if (const auto* ref = std::get_if<content::Ref>(&part)) {
        ++references;
        EXPECT_EQ(ref->summary, "covered by summary log:" + std::to_string(summary_entry.seq.value));
      }
      if (const auto* text = std::get_if<content::Text>(&part)) {
        if (text->text.starts_with("Summary of log:")) summary_sent = true;
        // No covered user message is sent in full any more.
        for (std::uint64_t seq = summary.summary_of.start.value; seq <= summary.summary_of.end.value; ++seq) {
          if (const auto* user = std::get_if<record::UserMessage>(&brain.state().log()[seq].record)) {
            EXPECT_NE(text->text, user->text);
          }
        }
      }
    }
  }
  EXPECT_TRUE(summary_sent);
  // One reference for each covered entry, answers and OpEnded records included: a span from 0 to 5
  // would give six.
  EXPECT_EQ(references, summary.summary_of.end.value - summary.summary_of.start.value + 1);
}

}  // namespace
}  // namespace zorv::core
