// Tool calls become skills, child agents, permission requests or capabilities; their results
// answer the model; cancellation ends what is in flight.
#include <gtest/gtest.h>

#include "core/brain.hpp"
#include "scripted_policy.hpp"

namespace zorv::core {
namespace {

// The scripted brain, its policy and the events it is fed (scripted_policy.hpp).
using namespace testing;

// Copies, in log order, every record that holds alternative T.
template <class T>
std::vector<T> records_of(const Log& log) {
  std::vector<T> found;
  for (const auto& entry : log) {
    if (const auto* r = std::get_if<T>(&entry.record)) found.push_back(*r);
  }
  return found;
}

// Args default to an empty object, matching the Json::object() most expected commands carry.
ToolCall call(std::string id, std::string name, Json args = Json::object()) {
  return ToolCall{std::move(id), std::move(name), std::move(args)};
}

// "write" is both permissioned and background, and "explore" is a skill, an agent and permissioned
// at once, which the precedence test relies on. Versioning names the argument holding the object
// ("path") and the one stamped with its version ("expected"); "read" names no field to stamp.
PolicyScript tool_script() {
  PolicyScript script;
  script.permissioned = {"write", "explore"};
  script.background = {"watch", "write"};
  // ForkAt{1}, Fresh and ForkFull set how much of the log a child agent is seeded with; the seed
  // test below shows the counts.
  script.agents = {{"explore", seed::ForkAt{1}}, {"helper", seed::Fresh{}}, {"clone", seed::ForkFull{}}};
  script.skills = {{"skill__review", SkillDescriptor{"review", "Review", "checks", "Look closely.", 12}},
                   {"explore", SkillDescriptor{"explore", "Explore", std::nullopt, "Wander.", 3}}};
  script.versioning = {{"write", ToolVersioning{"path", "expected"}}, {"read", ToolVersioning{"path", std::nullopt}}};
  return script;
}

// A brain that has taken one user message and is waiting for op 0's model output.
ScriptedBrain brain_awaiting_model(PolicyScript script = tool_script()) {
  // After this feed the log holds the user message at seq 0 and model op 0 is in flight.
  ScriptedBrain s(std::move(script));
  s.feed(user_input("go"));
  return s;
}

// Capabilities get op ids in the order of the tool calls; results may come back in any order, and
// the model resumes as op 3 only after the last one.
TEST(BrainTools, TwoCapabilitiesStartInOrderAndTheModelWaitsForBoth) {
  ScriptedBrain s = brain_awaiting_model();
  auto commands = s.feed(model_done(0, calls_output({call("a", "read"), call("b", "grep")})));
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(as<command::StartCapability>(commands[0]), (command::StartCapability{OpId{1}, "read", Json::object()}));
  EXPECT_EQ(as<command::StartCapability>(commands[1]), (command::StartCapability{OpId{2}, "grep", Json::object()}));

  EXPECT_TRUE(s.feed(capability_done(2, "second")).empty());
  commands = s.feed(capability_done(1, "first"));
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(as<command::StartModelCall>(commands[0]).op, OpId{3});

  const auto results = records_of<record::ToolResult>(s.brain.state().log());
  ASSERT_EQ(results.size(), 2u);
  // Results are logged in arrival order, so call "b", which finished first, comes first.
  EXPECT_EQ(results[0].call_id, "b");
  EXPECT_EQ(results[1].name, "read");
}

// A skill takes op 1 but starts nothing: the log gains its activation, a ToolResult and an
// OpEnded, and the model resumes at once as op 2.
TEST(BrainTools, SkillActivationEndsAtOnceAndResumesTheModel) {
  ScriptedBrain s = brain_awaiting_model();
  s.feed(event::Tick{Timestamp{70}});
  const auto commands = s.feed(model_done(0, calls_output({call("s1", "skill__review", Json{{"ignored", true}})})), 70);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(as<command::StartModelCall>(commands[0]).op, OpId{2});

  const Log& log = s.brain.state().log();
  ASSERT_EQ(log.size(), 6u);
  // Entries 0 to 2 are the user message, op 0's output and its OpEnded; the activation copies the
  // script's descriptor and the model's args are not used.
  EXPECT_EQ(log[3].record, (Record{record::SkillActivated{"review", "Review", "checks", "Look closely.", 12}}));
  EXPECT_EQ(log[4].record,
            (Record{record::ToolResult{OpId{1}, "skill__review", "s1", Json{{"active", true}, {"skill_id", "review"}},
                                       std::nullopt, 0}}));
  // Start and end are both the current time 70, since the skill ends in the same step, and no
  // model is recorded.
  const auto& ended = std::get<record::OpEnded>(log[5].record);
  EXPECT_EQ(ended.op, OpId{1});
  EXPECT_EQ(ended.meta.started_at, Timestamp{70});
  EXPECT_EQ(ended.meta.ended_at, Timestamp{70});
  EXPECT_EQ(ended.meta.model, std::nullopt);
}

// For an object, "agent" and max_depth 1 are added beside the model's own keys, but a max_depth
// the model set is kept; a non-object goes through untouched. "helper" is Fresh, so the seed is
// empty.
TEST(BrainTools, AgentConfigGetsDefaultsUnlessTheModelSetThem) {
  struct Case {
    const char* name;
    Json args;
    Json config;
  };
  const std::vector<Case> cases{
      {"object without defaults", Json{{"task", "look"}},
       Json{{"agent", "helper"}, {"max_depth", 1}, {"task", "look"}}},
      {"model's depth wins", Json{{"max_depth", 3}}, Json{{"agent", "helper"}, {"max_depth", 3}}},
      {"non-object passes unchanged", Json("just text"), Json("just text")},
  };
  for (const auto& c : cases) {
    ScriptedBrain s = brain_awaiting_model();
    const auto commands = s.feed(model_done(0, calls_output({call("a1", "helper", c.args)})));
    ASSERT_EQ(commands.size(), 1u) << c.name;
    const auto& start = as<command::StartAgent>(commands[0]);
    EXPECT_EQ(start.config, c.config) << c.name;
    EXPECT_TRUE(start.seed.empty()) << c.name;
  }
}

// Fresh copies nothing and ForkFull copies all three entries; ForkAt{1} copies up to and including
// seq 1, which is two entries.
TEST(BrainTools, AgentSeedsCopyThePartOfTheLogTheyName) {
  struct Case {
    std::string tool;
    std::size_t entries;
  };
  // The log holds the user message, the model output and its end (seq 0 to 2) when the call begins.
  for (const auto& [tool, entries] : {Case{"helper", 0}, Case{"clone", 3}}) {
    ScriptedBrain s = brain_awaiting_model();
    const auto commands = s.feed(model_done(0, calls_output({call("a1", tool)})));
    EXPECT_EQ(as<command::StartAgent>(commands[0]).seed.size(), entries) << tool;
  }
  PolicyScript script = tool_script();
  script.agents = {{"fork", seed::ForkAt{1}}};
  ScriptedBrain s = brain_awaiting_model(script);
  const auto seed = as<command::StartAgent>(s.feed(model_done(0, calls_output({call("a1", "fork")})))[0]).seed;
  ASSERT_EQ(seed.size(), 2u);
  EXPECT_EQ(seed.back().seq, Seq{1});
}

// Precedence is skill before agent, and an agent never goes through permission even when the tool
// is permissioned.
TEST(BrainTools, SkillWinsOverAgentAndAgentNeverAsksPermission) {
  ScriptedBrain s = brain_awaiting_model();
  // "explore" is a skill, an agent and permissioned: the skill wins.
  s.feed(model_done(0, calls_output({call("e1", "explore")})));
  EXPECT_EQ(records_of<record::SkillActivated>(s.brain.state().log()).size(), 1u);

  PolicyScript script = tool_script();
  script.skills.clear();
  ScriptedBrain agent = brain_awaiting_model(script);
  const auto commands = agent.feed(model_done(0, calls_output({call("e1", "explore")})));
  EXPECT_TRUE(std::holds_alternative<command::StartAgent>(commands.at(0)));
}

// With background cleared, "write" is a plain permissioned capability: the request takes op 1 and,
// on Allow, the capability starts under that same op.
TEST(BrainTools, PermissionGrantStartsTheCapabilityUnderTheSameOperation) {
  PolicyScript script = tool_script();
  script.background.clear();
  ScriptedBrain s = brain_awaiting_model(script);
  auto commands = s.feed(model_done(0, calls_output({call("w1", "write", Json{{"path", "a.md"}})})));
  EXPECT_EQ(
      commands,
      (std::vector<Command>{command::RequestPermission{OpId{1}, PermissionRequest{"write", Json{{"path", "a.md"}}}}}));

  commands = s.feed(event::PermissionDecision{OpId{1}, decision::Allow{}, 5});
  EXPECT_EQ(commands, (std::vector<Command>{command::StartCapability{OpId{1}, "write", Json{{"path", "a.md"}}}}));
  // The three entries are the user message, op 0's output and its OpEnded.
  EXPECT_EQ(s.brain.state().log().size(), 3u) << "a grant appends nothing";

  // Only after the result does the model resume, as op 2, and the result keeps the call id w1.
  commands = s.feed(capability_done(1, "written"));
  EXPECT_EQ(as<command::StartModelCall>(commands.at(0)).op, OpId{2});
  EXPECT_EQ(records_of<record::ToolResult>(s.brain.state().log()).at(0).call_id, "w1");
}

// Here "write" is also background, so the grant starts it and resumes the model as op 2 in the
// same batch.
TEST(BrainTools, GrantOfABackgroundCapabilityResumesTheModel) {
  ScriptedBrain s = brain_awaiting_model();
  s.feed(model_done(0, calls_output({call("w1", "write", Json{{"path", "a.md"}})})));
  const auto commands = s.feed(event::PermissionDecision{OpId{1}, decision::Allow{}, 5});
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<command::StartCapability>(commands[0]));
  EXPECT_EQ(as<command::StartModelCall>(commands[1]).op, OpId{2});
}

// Op 1 is a read that never asked permission and op 9 does not exist; an Allow for either is
// ignored and op 1 stays tracked.
TEST(BrainTools, GrantForAnOperationNotAwaitingPermissionChangesNothing) {
  ScriptedBrain s = brain_awaiting_model();
  s.feed(model_done(0, calls_output({call("r1", "read")})));
  EXPECT_TRUE(s.feed(event::PermissionDecision{OpId{1}, decision::Allow{}, 0}).empty());
  EXPECT_TRUE(s.feed(event::PermissionDecision{OpId{9}, decision::Allow{}, 0}).empty());
  ASSERT_NE(s.brain.state().get_op(OpId{1}), nullptr);
  // The capability's result is still recorded under its own name.
  s.feed(capability_done(1, "text"));
  EXPECT_EQ(records_of<record::ToolResult>(s.brain.state().log()).at(0).name, "read");
}

// A denial ends op 1 with a ToolResult and an OpEnded that hold the same error object; the op
// spans from the call at 10 to the decision at 25, and the model resumes as op 2.
TEST(BrainTools, DenialIsRecordedAsAnErrorResult) {
  ScriptedBrain s = brain_awaiting_model();
  s.feed(model_done(0, calls_output({call("w1", "write")})), 10);
  const auto commands = s.feed(event::PermissionDecision{OpId{1}, decision::Deny{"read-only session"}, 6}, 25);
  EXPECT_EQ(as<command::StartModelCall>(commands.at(0)).op, OpId{2});

  const Json denial{{"error", "permission_denied"}, {"reason", "read-only session"}};
  const Log& log = s.brain.state().log();
  EXPECT_EQ(log[3].record, (Record{record::ToolResult{OpId{1}, "write", "w1", denial, std::nullopt, 6}}));
  const auto& ended = std::get<record::OpEnded>(log[4].record);
  EXPECT_EQ(ended.outcome, (OpOutcome{outcome::Error{denial}}));
  EXPECT_EQ(ended.meta.started_at, Timestamp{10});
  EXPECT_EQ(ended.meta.ended_at, Timestamp{25});
}

// Each kind of answer fills the ToolResult at log[3] with its payload and the original call id,
// and sets the OpEnded outcome at log[4]: errors end in Error, done and answers in Ok.
TEST(BrainTools, ResultKindsAnswerTheCallWithTheirOutcome) {
  struct Case {
    const char* name;
    std::string tool;
    Event event;
    Json result;
    OpOutcome outcome;
  };
  const std::vector<Case> cases{
      {"capability error", "read", event::CapabilityError{OpId{1}, Json{{"error", "gone"}}, std::nullopt, 2},
       Json{{"error", "gone"}}, outcome::Error{Json{{"error", "gone"}}}},
      {"agent done", "helper", event::AgentDone{OpId{1}, Json("found it"), 2}, Json("found it"), outcome::Ok{}},
      {"agent error", "helper", event::AgentError{OpId{1}, Json("lost"), 2}, Json("lost"),
       outcome::Error{Json("lost")}},
      {"user answer", "read", event::UserAnswer{OpId{1}, Json("yes"), 2}, Json("yes"), outcome::Ok{}},
  };
  for (const auto& c : cases) {
    ScriptedBrain s = brain_awaiting_model();
    s.feed(model_done(0, calls_output({call("x1", c.tool)})));
    s.feed(c.event);
    const Log& log = s.brain.state().log();
    const auto& result = std::get<record::ToolResult>(log[3].record);
    EXPECT_EQ(result.result, c.result) << c.name;
    EXPECT_EQ(result.call_id, "x1") << c.name;
    EXPECT_EQ(std::get<record::OpEnded>(log[4].record).outcome, c.outcome) << c.name;
  }
}

// A result for op 42, never started, is logged anyway with name "<unknown>" and an empty call id.
TEST(BrainTools, ResultForAnUnknownOperationIsStillRecorded) {
  ScriptedBrain s;
  s.feed(capability_done(42, "orphan"));
  const auto results = records_of<record::ToolResult>(s.brain.state().log());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].name, "<unknown>");
  EXPECT_EQ(results[0].call_id, "");
}

// With permission and background cleared, writes start at once. Reading a.md stores version v1
// from the result's VersionRef.
TEST(BrainTools, VersionedCallsCarryTheLastObservedVersion) {
  PolicyScript script = tool_script();
  script.permissioned.clear();
  script.background.clear();
  ScriptedBrain s = brain_awaiting_model(script);
  // Reading a.md reports version v1.
  s.feed(model_done(0, calls_output({call("r1", "read", Json{{"path", "a.md"}})})));
  auto commands = s.feed(event::CapabilityDone{OpId{1}, Json("text"), VersionRef{"a.md", "v1"}, 2});

  // The model's own expected value is replaced; an unseen object goes out unchanged.
  commands = s.feed(model_done(2, calls_output({call("w1", "write", Json{{"path", "a.md"}, {"expected", "made-up"}}),
                                                call("w2", "write", Json{{"path", "new.md"}})})));
  ASSERT_EQ(commands.size(), 2u);
  // The "expected" field is overwritten with the last version seen for the object named by "path";
  // new.md has no known version, so its args stay as the model sent them.
  EXPECT_EQ(as<command::StartCapability>(commands[0]).args, (Json{{"path", "a.md"}, {"expected", "v1"}}));
  EXPECT_EQ(as<command::StartCapability>(commands[1]).args, (Json{{"path", "new.md"}}));

  // A conflict names the current version, which the retry then carries.
  s.feed(event::CapabilityError{OpId{4}, Json{{"error", "stale"}}, VersionRef{"a.md", "v2"}, 2});
  commands = s.feed(event::CapabilityDone{OpId{5}, Json("ok"), std::nullopt, 1});
  commands = s.feed(model_done(6, calls_output({call("w3", "write", Json{{"path", "a.md"}, {"expected", "v1"}})})));
  EXPECT_EQ(as<command::StartCapability>(commands.at(0)).args, (Json{{"path", "a.md"}, {"expected", "v2"}}));
}

// "read" names no stamp field, so its args stay as sent even for a known object; a path that is
// the number 7 gets nothing added.
TEST(BrainTools, ReadOnlyVersioningAndNonStringObjectsAreNotStamped) {
  PolicyScript script = tool_script();
  script.permissioned.clear();
  script.background.clear();
  ScriptedBrain s = brain_awaiting_model(script);
  s.feed(model_done(0, calls_output({call("r1", "read", Json{{"path", "a.md"}})})));
  s.feed(event::CapabilityDone{OpId{1}, Json("text"), VersionRef{"a.md", "v1"}, 2});
  const auto commands = s.feed(model_done(
      2, calls_output({call("r2", "read", Json{{"path", "a.md"}}), call("w1", "write", Json{{"path", 7}})})));
  EXPECT_EQ(as<command::StartCapability>(commands.at(0)).args, (Json{{"path", "a.md"}}));
  EXPECT_EQ(as<command::StartCapability>(commands.at(1)).args, (Json{{"path", 7}}));
}

// Abort sends one Cancel per running op, in op order; Done(Cancelled) waits until each is
// acknowledged.
TEST(BrainCancel, AbortWithTwoOperationsEndsOnlyAfterBothAcknowledge) {
  ScriptedBrain s = brain_awaiting_model();
  s.feed(model_done(0, calls_output({call("a", "read"), call("b", "grep")})));
  EXPECT_EQ(s.feed(event::UserAbort{}), (std::vector<Command>{command::Cancel{OpId{1}}, command::Cancel{OpId{2}}}));
  EXPECT_TRUE(s.feed(event::OpCancelled{OpId{1}}).empty());
  EXPECT_EQ(s.feed(event::OpCancelled{OpId{2}}), (std::vector<Command>{command::Done{done::Cancelled{}}}));
  // No tool result is recorded for a cancelled call.
  EXPECT_TRUE(records_of<record::ToolResult>(s.brain.state().log()).empty());
  // Cancelled ops record an OpEnded with a null payload and no ToolResult.
  EXPECT_EQ(std::get<record::OpEnded>(s.brain.state().log().back().record).outcome,
            (OpOutcome{outcome::Cancelled{Json()}}));
}

// With nothing in flight, abort and a stray acknowledgement produce no commands and no records.
TEST(BrainCancel, AbortOnAnIdleBrainDoesNothing) {
  ScriptedBrain s;
  EXPECT_TRUE(s.feed(event::UserAbort{}).empty());
  EXPECT_TRUE(s.feed(event::OpCancelled{OpId{0}}).empty());
  EXPECT_TRUE(s.brain.state().log().empty());
}

// After the repeated abort and acknowledgement there are three OpEnded in all: model op 0 and each
// capability once.
TEST(BrainCancel, RepeatedCancelsAndDuplicateAcknowledgements) {
  ScriptedBrain s = brain_awaiting_model();
  s.feed(model_done(0, calls_output({call("a", "read"), call("b", "grep")})));
  s.feed(event::UserAbort{});
  s.feed(event::OpCancelled{OpId{1}});
  // A second abort cancels only what is still in flight.
  EXPECT_EQ(s.feed(event::UserAbort{}), (std::vector<Command>{command::Cancel{OpId{2}}}));
  EXPECT_TRUE(s.feed(event::OpCancelled{OpId{1}}).empty()) << "a second acknowledgement has no effect";
  EXPECT_EQ(s.feed(event::OpCancelled{OpId{2}}), (std::vector<Command>{command::Done{done::Cancelled{}}}));
  EXPECT_EQ(records_of<record::OpEnded>(s.brain.state().log()).size(), 3u);
}

// The interrupt already cancelled op 0; the abort sends Cancel for it again, yet the
// acknowledgement still starts the resumed call as op 1 instead of ending the turn.
TEST(BrainCancel, AbortDuringInterruptStillResumes) {
  ScriptedBrain s = brain_awaiting_model();
  s.feed(user_input("change of plan", SteerMode::Interrupt));
  EXPECT_EQ(s.feed(event::UserAbort{}), (std::vector<Command>{command::Cancel{OpId{0}}}));
  const auto commands = s.feed(event::OpCancelled{OpId{0}});
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(as<command::StartModelCall>(commands[0]).op, OpId{1});
}

// The interrupt sent Cancel for op 0, but the model's output arrives before the acknowledgement.
TEST(BrainCancel, ResultArrivingBetweenCancelAndAcknowledgementIsRecorded) {
  ScriptedBrain s = brain_awaiting_model();
  s.feed(event::ModelDelta{OpId{0}, delta::Text{"almost"}});
  s.feed(user_input("wait", SteerMode::Interrupt));
  // The model finished before the host could stop it.
  auto commands = s.feed(model_done(0, text_output("finished anyway")));
  // The output is logged and closes the turn as usual.
  EXPECT_EQ(commands, (std::vector<Command>{command::Checkpoint{}, command::Done{done::EndTurn{}}}));
  EXPECT_EQ(records_of<record::ModelOutput>(s.brain.state().log()).size(), 1u);
  // The late acknowledgement is for an op that already ended, so it starts nothing, and the
  // pending resume stays set.
  EXPECT_TRUE(s.feed(event::OpCancelled{OpId{0}}).empty());
  EXPECT_TRUE(s.brain.state().pending_resume()) << "the interrupt's resume stays pending";
}

// An interrupt cancels what runs, here capability op 1; the acknowledgement resumes the model as
// op 2.
TEST(BrainCancel, InterruptWhileCapabilityRunsResumesAfterItIsCancelled) {
  ScriptedBrain s = brain_awaiting_model();
  s.feed(model_done(0, calls_output({call("a", "read")})));
  EXPECT_EQ(s.feed(user_input("stop that", SteerMode::Interrupt)), (std::vector<Command>{command::Cancel{OpId{1}}}));
  const auto commands = s.feed(event::OpCancelled{OpId{1}});
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(as<command::StartModelCall>(commands[0]).op, OpId{2});
}

}  // namespace
}  // namespace zorv::core
