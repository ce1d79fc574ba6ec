// The turn loop: user input, model calls, streamed output, errors, overrides and rebuilding.
#include <gtest/gtest.h>

#include "core/brain.hpp"
#include "scripted_policy.hpp"

namespace zorv::core {
namespace {

// The scripted brain, its policy and the events it is fed (scripted_policy.hpp).
using namespace testing;

// Builds the routing decision the scripted policy is expected to record: model "medium", the
// single reason "scripted", and the inputs the brain passed, with phase and risk turned to text by
// to_string.
RoutingDecision scripted_routing(const char* pressure, RoutingPhase phase, ToolRisk risk) {
  Json inputs{{"context_pressure", pressure},
              {"override_selector", nullptr},
              {"phase", std::string(to_string(phase))},
              {"recent_failures", 0},
              {"tool_risk", std::string(to_string(risk))}};
  return RoutingDecision::make(ModelSelector::named("medium"), {"scripted"}).with_inputs(inputs);
}

// Traces one full turn; op ids are handed out in order across model calls and capabilities: model
// op 0, capability op 1, model op 2.
TEST(BrainTurn, LifeOfOneTurnWithOneToolCall) {
  ScriptedBrain s;
  const ToolCall call{"call_1", "docs_list", Json::object()};
  const Usage usage{100, 20, Json()};

  // feed's second argument sets the time, as the expected log below shows: the user message is
  // stamped 1000.
  auto commands = s.feed(user_input("list the docs", SteerMode::Queue, 4), 1000);
  ASSERT_EQ(commands.size(), 1u);
  const auto& first_call = as<command::StartModelCall>(commands[0]);
  EXPECT_EQ(first_call.op, OpId{0});
  EXPECT_EQ(first_call.model, ModelSelector::named("medium"));
  ASSERT_EQ(first_call.request.blocks.size(), 1u);

  // A streamed delta is emitted at once and adds nothing to the log; no entry carries time 2000.
  commands = s.feed(event::ModelDelta{OpId{0}, delta::Text{"Hel"}}, 2000);
  ASSERT_EQ(commands, (std::vector<Command>{command::Emit{output::ModelText{OpId{0}, "Hel"}}}));

  // The tool call in the output becomes a capability start under the next op id, with the call's
  // name and arguments.
  commands = s.feed(model_done(0, calls_output({call}), 9), 3000);
  ASSERT_EQ(commands, (std::vector<Command>{command::StartCapability{OpId{1}, "docs_list", Json::object()}}));

  commands = s.feed(capability_done(1, Json{{"entries", Json::array()}}, 6), 4000);
  ASSERT_EQ(commands.size(), 1u);
  const auto& second_call = as<command::StartModelCall>(commands[0]);
  EXPECT_EQ(second_call.op, OpId{2});
  // The request carries the user message, the model output and the tool result.
  EXPECT_EQ(second_call.request.blocks.size(), 3u);

  commands = s.feed(model_done(2, text_output("There are none."), 5), 5000);
  // Text without tool calls finishes the turn, and the Checkpoint comes before Done(EndTurn).
  ASSERT_EQ(commands, (std::vector<Command>{command::Checkpoint{}, command::Done{done::EndTurn{}}}));

  // Each finished operation writes its record and then an OpEnded at the same time. Model ops
  // carry model, routing and usage; the capability's OpEnded has none of these and spans 3000,
  // when the tool call arrived, to 4000. The second model call is routed as a tool follow-up with
  // read-only risk.
  const Log expected{
      {Seq{0}, Timestamp{1000}, record::UserMessage{"list the docs", 4}},
      {Seq{1}, Timestamp{3000}, record::ModelOutput{OpId{0}, calls_output({call}), 9}},
      {Seq{2}, Timestamp{3000},
       record::OpEnded{OpId{0}, outcome::Ok{},
                       OpMeta{Timestamp{1000}, Timestamp{3000}, ModelSelector::named("medium"),
                              scripted_routing("0.000031", RoutingPhase::Normal, ToolRisk::None), usage, Json()}}},
      {Seq{3}, Timestamp{4000},
       record::ToolResult{OpId{1}, "docs_list", "call_1", Json{{"entries", Json::array()}}, std::nullopt, 6}},
      {Seq{4}, Timestamp{4000},
       record::OpEnded{OpId{1}, outcome::Ok{},
                       OpMeta{Timestamp{3000}, Timestamp{4000}, std::nullopt, std::nullopt, std::nullopt, Json()}}},
      {Seq{5}, Timestamp{5000}, record::ModelOutput{OpId{2}, text_output("There are none."), 5}},
      {Seq{6}, Timestamp{5000},
       record::OpEnded{
           OpId{2}, outcome::Ok{},
           OpMeta{Timestamp{4000}, Timestamp{5000}, ModelSelector::named("medium"),
                  scripted_routing("0.000148", RoutingPhase::ToolFollowup, ToolRisk::ReadOnly), usage, Json()}}},
  };
  // Size is asserted first so the indexed loop stays in range; entries are compared as compact
  // JSON so a failure prints the differing entry as text.
  ASSERT_EQ(s.brain.state().log().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(compact(write_json(s.brain.state().log()[i])), compact(write_json(expected[i]))) << "entry " << i;
  }
  EXPECT_FALSE(s.brain.state().is_busy());
}

// A single user input consults the policy five times, in this fixed order, as the shared journal
// records.
TEST(BrainTurn, PolicyIsConsultedInOrderOncePerTurn) {
  ScriptedBrain s;
  s.feed(user_input("hello"));
  EXPECT_EQ(s.journal->calls, (std::vector<std::string>{"context_budget", "project_context", "compaction_high_water",
                                                        "choose_model", "explain_model_choice"}));
}

// A brain that never saw a tick stamps its first message at 0; after a tick at 1234 the same
// message takes that time. The first record gets seq 0 and the first model call op 0 in both
// cases.
TEST(BrainTurn, FreshBrainStampsUserMessageWithLastTick) {
  for (const std::uint64_t now : {std::uint64_t{0}, std::uint64_t{1234}}) {
    Brain brain(std::make_unique<testing::ScriptedPolicy>(PolicyScript{}, std::make_shared<testing::PolicyJournal>()));
    if (now != 0) brain.submit(event::Tick{Timestamp{now}});
    brain.submit(user_input("hi"));
    const auto commands = brain.poll();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(as<command::StartModelCall>(commands[0]).op, OpId{0});
    ASSERT_EQ(brain.state().log().size(), 1u);
    EXPECT_EQ(brain.state().log()[0].seq, Seq{0});
    EXPECT_EQ(brain.state().log()[0].at, Timestamp{now});
  }
}

// A tick yields no commands and no records and only advances now(); the later feed at 99 stamps
// the message at 99.
TEST(BrainTurn, TickOnlyMovesTheClock) {
  ScriptedBrain s;
  s.brain.submit(event::Tick{Timestamp{42}});
  EXPECT_TRUE(s.brain.poll().empty());
  EXPECT_TRUE(s.brain.state().log().empty());
  EXPECT_EQ(s.brain.state().now(), Timestamp{42});
  s.feed(user_input("later"), 99);
  EXPECT_EQ(s.brain.state().log()[0].at, Timestamp{99});
}

TEST(BrainTurn, NonStringUserContentIsStoredAsCompactJson) {
  ScriptedBrain s;
  // The expected text puts "a" before "b" though the object was written with "b" first, and has no
  // spaces.
  s.feed(event::UserInput{Json{{"b", 1}, {"a", "x"}}, SteerMode::Queue, 3});
  EXPECT_EQ(as<record::UserMessage>(s.brain.state().log()[0].record).text, R"({"a":"x","b":1})");
}

// An override is passed to the policy as override_selector and wins for the next model call; once
// that call is done, the next turn is back on "medium" with no override.
TEST(BrainTurn, ModelOverrideAppliesToOneCallOnly) {
  ScriptedBrain s;
  s.feed(event::ModelOverride{ModelSelector::named("big")});
  auto commands = s.feed(user_input("first"));
  EXPECT_EQ(as<command::StartModelCall>(commands[0]).model, ModelSelector::named("big"));
  EXPECT_EQ(s.journal->routing_inputs.back().override_selector, ModelSelector::named("big"));
  s.feed(model_done(0, text_output("ok")));

  commands = s.feed(user_input("second"));
  EXPECT_EQ(as<command::StartModelCall>(commands[0]).model, ModelSelector::named("medium"));
  EXPECT_EQ(s.journal->routing_inputs.back().override_selector, std::nullopt);
}

TEST(BrainTurn, ModelOverrideWithNothingClearsAPendingOverride) {
  ScriptedBrain s;
  s.feed(event::ModelOverride{ModelSelector::named("big")});
  // An override of nothing replaces the pending one instead of being ignored.
  s.feed(event::ModelOverride{std::nullopt});
  const auto commands = s.feed(user_input("go"));
  EXPECT_EQ(as<command::StartModelCall>(commands[0]).model, ModelSelector::named("medium"));
}

TEST(BrainTurn, RoutingDecisionIsRecordedWithTheCall) {
  ScriptedBrain s;
  s.feed(user_input("go"));
  s.feed(model_done(0, text_output("done")));
  // The last log entry is model op 0's OpEnded, which stores the policy's reasons and inputs;
  // phase is "Normal" for a call that follows user input.
  const auto& ended = as<record::OpEnded>(s.brain.state().log().back().record);
  ASSERT_TRUE(ended.meta.routing.has_value());
  EXPECT_EQ(ended.meta.routing->reasons, std::vector<std::string>{"scripted"});
  EXPECT_EQ(ended.meta.routing->inputs["phase"], "Normal");
  EXPECT_EQ(ended.meta.model, ModelSelector::named("medium"));
}

// While the foreground capability op 1 runs, neither queued nor appended input starts anything.
TEST(BrainTurn, QueuedInputWaitsForTheRunningCapability) {
  ScriptedBrain s;
  s.feed(user_input("start"));
  s.feed(model_done(0, calls_output({ToolCall{"c1", "slow", Json::object()}})));
  EXPECT_TRUE(s.feed(user_input("also this", SteerMode::Queue)).empty());
  EXPECT_TRUE(s.feed(user_input("and this", SteerMode::AppendAndContinue)).empty());

  const auto commands = s.feed(capability_done(1, "result"));
  ASSERT_EQ(commands.size(), 1u);
  // Both messages reach the next request; the tool result was appended after them.
  const auto& request = as<command::StartModelCall>(commands[0]).request;
  std::vector<std::string> sources;
  for (const auto& block : request.blocks) sources.push_back(std::get<content::Text>(block.content[0]).text);
  // The log holds the first message at 0, model output at 1, its OpEnded at 2, the two later
  // messages at 3 and 4 and the tool result at 5; the expected sources cover all but the OpEnded,
  // which gives no block.
  EXPECT_EQ(sources, (std::vector<std::string>{"log:0", "log:1", "log:3", "log:4", "log:5"}));
}

// An interrupt while model op 0 streams sends only a Cancel and marks a resume as pending; the new
// call starts only once the host acknowledges.
TEST(BrainTurn, InterruptCancelsAndStartsANewCallOnceAcknowledged) {
  ScriptedBrain s;
  s.feed(user_input("first"));
  s.feed(event::ModelDelta{OpId{0}, delta::Text{"partial "}});
  s.feed(event::ModelDelta{OpId{0}, delta::Text{"answer"}});

  auto commands = s.feed(user_input("no, this instead", SteerMode::Interrupt));
  EXPECT_EQ(commands, (std::vector<Command>{command::Cancel{OpId{0}}}));
  EXPECT_TRUE(s.brain.state().pending_resume());

  commands = s.feed(event::OpCancelled{OpId{0}});
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(as<command::StartModelCall>(commands[0]).op, OpId{1});
  EXPECT_FALSE(s.brain.state().pending_resume());

  // The log holds the first message at 0, the interrupting message at 1 and op 0's OpEnded at 2,
  // whose Cancelled outcome joins the two text deltas into "partial answer".
  const auto& ended = as<record::OpEnded>(s.brain.state().log()[2].record);
  EXPECT_EQ(ended.op, OpId{0});
  EXPECT_EQ(ended.outcome, OpOutcome{outcome::Cancelled{Json("partial answer")}});
}

// With "watch" marked background, the running capability does not hold the model back.
TEST(BrainTurn, OutputWithoutCallsWhileBackgroundRunsCheckpointsWithoutDone) {
  PolicyScript script;
  script.background = {"watch"};
  ScriptedBrain s(script);
  s.feed(user_input("start"));
  // The background capability does not hold the model back: the next call starts at once.
  auto commands = s.feed(model_done(0, calls_output({ToolCall{"c1", "watch", Json::object()}})));
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(as<command::StartCapability>(commands[0]).op, OpId{1});
  EXPECT_EQ(as<command::StartModelCall>(commands[1]).op, OpId{2});

  commands = s.feed(model_done(2, text_output("waiting")));
  // Text output while background op 1 still runs gives a Checkpoint but no Done, so the turn stays
  // open.
  EXPECT_EQ(commands, (std::vector<Command>{command::Checkpoint{}}));

  // Its result resumes the model.
  commands = s.feed(capability_done(1, "changed"));
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(as<command::StartModelCall>(commands[0]).op, OpId{3});
}

// A string error passes through as Done's text, and any other JSON is written compactly; the
// OpEnded keeps the raw error and has no usage.
TEST(BrainTurn, ModelErrorEndsTheTurnWithItsText) {
  struct Case {
    Json error;
    std::string expected;
  };
  for (const auto& [error, expected] :
       {Case{Json("rate limited"), "rate limited"}, Case{Json{{"message", "boom"}}, R"({"message":"boom"})"}}) {
    ScriptedBrain s;
    s.feed(user_input("go"));
    const auto commands = s.feed(event::ModelError{OpId{0}, error});
    EXPECT_EQ(commands, (std::vector<Command>{command::Done{done::Error{expected}}}));
    const auto& ended = as<record::OpEnded>(s.brain.state().log().back().record);
    EXPECT_EQ(ended.outcome, OpOutcome{outcome::Error{error}});
    EXPECT_EQ(ended.meta.usage, std::nullopt);
    EXPECT_FALSE(s.brain.state().is_busy());
  }
}

// Op 9 was never started, yet its delta is still forwarded.
TEST(BrainTurn, DeltasAreEmittedEvenForUnknownOperations) {
  ScriptedBrain s;
  const auto commands = s.feed(event::ModelDelta{OpId{9}, delta::Text{"stray"}});
  EXPECT_EQ(commands, (std::vector<Command>{command::Emit{output::ModelText{OpId{9}, "stray"}}}));
}

TEST(BrainTurn, DeltaKindsBecomeOutputs) {
  ScriptedBrain s;
  s.feed(user_input("go"));
  EXPECT_EQ(s.feed(event::ModelDelta{OpId{0}, delta::Reasoning{"hmm"}}),
            (std::vector<Command>{command::Emit{output::ModelReasoning{OpId{0}, "hmm"}}}));
  EXPECT_EQ(s.feed(event::ModelDelta{OpId{0}, delta::ToolCallStart{"c1", "docs_read"}}),
            (std::vector<Command>{command::Emit{output::ToolCallStarted{OpId{0}, "c1", "docs_read"}}}));
  // Argument fragments and the end of a tool call produce no output.
  EXPECT_TRUE(s.feed(event::ModelDelta{OpId{0}, delta::ToolCallArgsDelta{"c1", "{}"}}).empty());
  EXPECT_TRUE(s.feed(event::ModelDelta{OpId{0}, delta::ToolCallEnd{"c1"}}).empty());
  // Reasoning is not buffered as text.
  s.feed(event::UserAbort{});
  s.feed(event::OpCancelled{OpId{0}});
  // After cancelling, the outcome carries null instead of text, since only reasoning arrived.
  EXPECT_EQ(as<record::OpEnded>(s.brain.state().log().back().record).outcome, OpOutcome{outcome::Cancelled{Json()}});
}

// Each of these events appends one record and asks for a Checkpoint; no tick was fed, so all carry
// time 0, and no operation is left open.
TEST(BrainTurn, PlanTodoAndHookEventsAreRecordedAndCheckpointed) {
  ScriptedBrain s;
  EXPECT_EQ(s.feed(event::PlanAccepted{"step one", 2}), (std::vector<Command>{command::Checkpoint{}}));
  EXPECT_EQ(s.feed(event::TodoUpdated{{TodoItem{"a", true}}, 3}), (std::vector<Command>{command::Checkpoint{}}));
  EXPECT_EQ(s.feed(event::HookFired{HookPhase::PreTool, "audit", Json{{"ok", true}}, 4}),
            (std::vector<Command>{command::Checkpoint{}}));
  const Log& log = s.brain.state().log();
  ASSERT_EQ(log.size(), 3u);
  const Log expected{
      {Seq{0}, Timestamp{0}, record::Plan{"step one", 2}},
      {Seq{1}, Timestamp{0}, record::TodoList{{TodoItem{"a", true}}, 3}},
      {Seq{2}, Timestamp{0}, record::Hook{HookPhase::PreTool, "audit", Json{{"ok", true}}, 4}},
  };
  EXPECT_EQ(log, expected);
  EXPECT_FALSE(s.brain.state().is_busy());
}

TEST(BrainTurn, CapabilityChunksAreForwardedWithoutRecords) {
  ScriptedBrain s;
  // A chunk for op 3, which was never started, is still emitted as a ToolChunk; chunks never reach
  // the log.
  const auto commands = s.feed(event::CapabilityChunk{OpId{3}, Json{{"line", 1}}});
  EXPECT_EQ(commands, (std::vector<Command>{command::Emit{output::ToolChunk{OpId{3}, Json{{"line", 1}}}}}));
  EXPECT_TRUE(s.brain.state().log().empty());
}

// 21 entries, seq 0 to 20 at time seq*10, so the last is at 200 and the next seq is 21. Op 7 is
// logged before op 3, yet the next op is 8: one past the highest op id seen, not the last.
TEST(BrainRebuild, CountersAndClockComeFromTheLog) {
  Log log;
  for (std::uint64_t seq = 0; seq <= 20; ++seq) {
    Record record = record::UserMessage{"m", 1};
    if (seq == 5) record = record::ToolResult{OpId{7}, "t", "c", Json(), VersionRef{"a.md", "v1"}, 1};
    if (seq == 9) record = record::ToolResult{OpId{3}, "t", "c", Json(), VersionRef{"a.md", "v2"}, 1};
    log.push_back(LogEntry{Seq{seq}, Timestamp{seq * 10}, std::move(record)});
  }
  BrainState state = BrainState::from_log(log);
  EXPECT_EQ(state.now(), Timestamp{200});
  EXPECT_EQ(state.alloc_op(), OpId{8});
  EXPECT_EQ(state.alloc_seq(), Seq{21});
  // A later entry overwrites an earlier version of the same object.
  EXPECT_EQ(state.versions().at("a.md"), "v2");
  EXPECT_FALSE(state.is_busy());
  EXPECT_FALSE(state.pending_resume());
}

TEST(BrainRebuild, EmptyLogStartsFromZero) {
  BrainState state = BrainState::from_log({});
  EXPECT_EQ(state.alloc_op(), OpId{0});
  EXPECT_EQ(state.alloc_seq(), Seq{0});
  EXPECT_EQ(state.now(), Timestamp{0});
}

// While op 0 is in flight only the user message is logged, so a brain rebuilt from that log knows
// nothing of op 0, is idle and hands op 0 out again.
TEST(BrainRebuild, OperationsWithoutRecordsAreForgotten) {
  ScriptedBrain s;
  s.feed(user_input("go"));  // op 0 in flight, no record carries it yet
  Brain rebuilt =
      Brain::from_log(std::make_unique<testing::ScriptedPolicy>(PolicyScript{}, s.journal), s.brain.state().log());
  EXPECT_FALSE(rebuilt.state().is_busy());
  rebuilt.submit(user_input("again"));
  EXPECT_EQ(as<command::StartModelCall>(rebuilt.poll()[0]).op, OpId{0});
}

// Empty text yields an empty string; only an output with tool calls is summarised, as a JSON array
// of id, name and args.
TEST(BrainHelpers, SummaryTextFallsBackToToolCalls) {
  EXPECT_EQ(summary_text(text_output("plain")), "plain");
  EXPECT_EQ(summary_text(text_output("")), "");
  EXPECT_EQ(summary_text(calls_output({ToolCall{"c1", "docs_read", Json{{"path", "a.md"}}}})),
            R"([{"id":"c1","name":"docs_read","args":{"path":"a.md"}}])");
}

}  // namespace
}  // namespace zorv::core
