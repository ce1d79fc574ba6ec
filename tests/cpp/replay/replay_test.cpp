// Replay: the policy a trace carries, and driving a fresh brain with recorded events.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/policy/routing.hpp"
#include "core/policy/static.hpp"
#include "core/policy/document.hpp"
#include "random_conversation.hpp"
#include "replay/driver.hpp"
#include "replay/trace.hpp"
#include "replay/trace_read.hpp"

namespace zorv::replay {
namespace {

using core::Brain;
using core::Event;

// Writes the test routing policy to its JSON document form and turns it into a dynamic Json, the
// form a trace's policy member holds, so policy_from_trace can rebuild that same routing policy.
Json conversation_policy_document() { return to_dynamic(core::write_json(core::testing::conversation_policy())); }

// Written to its file form and read back, so replay starts from what a crashed run leaves.
Trace through_file(const Trace& trace) {
  // Each step returns a value-or-error result; an error from either step is thrown as
  // std::runtime_error, which fails the calling test with that step's message.
  auto bytes = trace.to_json();
  if (!bytes) throw std::runtime_error(bytes.error().message());
  auto back = read_trace(*bytes);
  if (!back) throw std::runtime_error(back.error().message());
  return std::move(*back);
}

// Each case sets only the trace's policy member. A missing policy, a JSON null and a document
// whose "kind" is not recognised all give a default RoutingPolicy. A routing document gives a
// RoutingPolicy equal to the one written, and a static document gives an equal StaticPolicy.
TEST(ReplayPolicy, FromTheTraceOrTheDefaultRoutingPolicy) {
  const auto static_policy = core::StaticPolicy{}.with_system_prompt("Be brief.").with_background({"watch"});
  struct PolicyCase {
    const char* label;
    std::optional<Json> document;
    std::function<bool(const core::TurnPolicy&)> expected;
  };
  // Builds a predicate that holds the wanted policy by value. dynamic_cast tells a RoutingPolicy
  // from other TurnPolicy types, and a failed cast makes the predicate false before any comparison
  // is made.
  auto is_routing = [](core::RoutingPolicy wanted) {
    return [wanted](const core::TurnPolicy& policy) {
      const auto* routing = dynamic_cast<const core::RoutingPolicy*>(&policy);
      return routing != nullptr && *routing == wanted;
    };
  };
  auto is_static = [](core::StaticPolicy wanted) {
    return [wanted](const core::TurnPolicy& policy) {
      const auto* fixed = dynamic_cast<const core::StaticPolicy*>(&policy);
      return fixed != nullptr && *fixed == wanted;
    };
  };
  const std::vector<PolicyCase> cases = {
      {"no policy", std::nullopt, is_routing(core::RoutingPolicy{})},
      {"null policy", Json(), is_routing(core::RoutingPolicy{})},
      {"a document naming no known policy", Json{{"kind", "magic"}}, is_routing(core::RoutingPolicy{})},
      {"a routing document", conversation_policy_document(), is_routing(core::testing::conversation_policy())},
      {"a static document", to_dynamic(core::write_json(static_policy)), is_static(static_policy)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Empty events and log and no creation time, so the policy member is the only input that
    // changes between cases.
    Trace trace({}, {}, std::nullopt);
    trace.policy = c.document;
    const auto policy = policy_from_trace(trace);
    // ASSERT_NE returns from the whole test on a null result, so the dereference below never sees
    // null.
    ASSERT_NE(policy, nullptr);
    EXPECT_TRUE(c.expected(*policy));
  }
}

TEST(ReplayDrive, EmptyEventListChangesNothing) {
  Brain brain(std::make_unique<core::RoutingPolicy>());
  const core::BrainState before = brain.state();
  // With no events, drive returns no commands, and the brain state still equals its starting
  // state.
  EXPECT_TRUE(drive(brain, {}).empty());
  EXPECT_EQ(brain.state(), before);
}

// The expected list comes from a second brain that is polled after each submitted event. drive
// must give the same commands in the same order and leave an equal state. The events are a tick at
// 100, one user input, then a text delta and a done for operation 0.
TEST(ReplayDrive, CollectsEveryCommandInOrder) {
  const std::vector<Event> events = {
      core::event::Tick{core::Timestamp{100}},
      core::event::UserInput{Json("hello"), core::SteerMode::Queue, 2},
      core::event::ModelDelta{core::OpId{0}, core::delta::Text{"Hi"}},
      core::event::ModelDone{core::OpId{0}, core::ModelOutput{"Hi", std::nullopt, {}, core::stop::EndTurn{}},
                             core::Usage{10, 1, Json()}, 1},
  };
  Brain recorded(std::make_unique<core::RoutingPolicy>());
  std::vector<core::Command> expected;
  for (const Event& event : events) {
    recorded.submit(event);
    for (auto& command : recorded.poll()) expected.push_back(std::move(command));
  }
  ASSERT_GE(expected.size(), 4u);  // start, text, checkpoint, done

  Brain replayed(std::make_unique<core::RoutingPolicy>());
  EXPECT_EQ(drive(replayed, events), expected);
  EXPECT_EQ(replayed.state(), recorded.state());
}

TEST(ReplayDrive, RecordedConversationRebuildsItsLogEntryForEntry) {
  for (std::uint64_t seed : {11u, 12u, 13u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // run_random_conversation records under conversation_policy(), the same policy the attached
    // document describes, so the replay should match it entry for entry.
    const auto conversation = core::testing::run_random_conversation(seed, 1000);
    const Trace trace = through_file(
        Trace(conversation.events, conversation.log, 1700000000000).with_policy(conversation_policy_document()));

    Brain replayed(policy_from_trace(trace));
    const auto commands = drive(replayed, trace.events);
    const core::Log& log = replayed.state().log();
    // Sizes are checked first so that trace.log[i] stays in range in the loop. Entries are
    // compared one at a time, so a failure names the first differing index with both JSON forms.
    ASSERT_EQ(log.size(), trace.log.size());
    for (std::size_t i = 0; i < log.size(); ++i) {
      ASSERT_EQ(log[i], trace.log[i]) << "entry " << i << ": " << compact(core::write_json(log[i]))
                                      << "\nrecorded: " << compact(core::write_json(trace.log[i]));
    }
    EXPECT_EQ(commands, conversation.commands);

    // The recorded policy matters: under the default one the same events give another log.
    Brain with_default(std::make_unique<core::RoutingPolicy>());
    // The returned commands are not needed here; only the resulting log is compared.
    drive(with_default, trace.events);
    EXPECT_NE(with_default.state().log(), trace.log);
  }
}

// The events stop partway through a model call. Operation 0 must stay in flight with its start
// time of 100, the tick before the input. Its text must be the two deltas joined, "Hel" + "lo" =
// "Hello". The clock must read 130, the last tick, so the deltas after that tick did not move it.
TEST(ReplayDrive, ModelCallCutOffStaysInFlight) {
  const std::vector<Event> events = {
      core::event::Tick{core::Timestamp{100}},
      core::event::UserInput{Json("hello"), core::SteerMode::Queue, 2},
      core::event::Tick{core::Timestamp{130}},
      core::event::ModelDelta{core::OpId{0}, core::delta::Text{"Hel"}},
      core::event::ModelDelta{core::OpId{0}, core::delta::Text{"lo"}},
  };
  // The trace has an empty log and a creation time of 100, and it goes through the file form
  // before replay.
  const Trace trace = through_file(Trace(events, {}, 100));
  Brain replayed(policy_from_trace(trace));
  drive(replayed, trace.events);

  const auto& inflight = replayed.state().inflight();
  ASSERT_EQ(inflight.size(), 1u);
  // The in-flight map holds exactly one entry here; it is bound as its operation id and its
  // started record.
  const auto& [op, started] = *inflight.begin();
  EXPECT_EQ(op, core::OpId{0});
  EXPECT_EQ(started.started_at, core::Timestamp{100});
  const auto* model = std::get_if<core::op_kind::Model>(&started.kind);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->text_so_far, "Hello");
  EXPECT_EQ(replayed.state().now(), core::Timestamp{130});
}

TEST(ReplayDrive, RandomTraceCutDuringAModelCallLeavesTheSameOperationsInFlight) {
  const auto conversation = core::testing::run_random_conversation(21, 800);
  // Find a point past the middle where the recording brain had a model call running.
  Brain recording(std::make_unique<core::RoutingPolicy>(core::testing::conversation_policy()));
  std::optional<std::size_t> cut;
  // The loop stops once cut is set, so the recording brain has then taken exactly the first *cut
  // events, and its state is the state at the cut.
  for (std::size_t i = 0; i < conversation.events.size() && !cut; ++i) {
    recording.submit(conversation.events[i]);
    // The commands are drained and dropped; this loop reads only the state.
    recording.poll();
    const bool model_running = std::ranges::any_of(recording.state().inflight(), [](const auto& op) {
      return std::holds_alternative<core::op_kind::Model>(op.second.kind);
    });
    // The cut is placed only at or past the halfway index (with 800 events, i >= 400). cut = i + 1
    // so that the prefix includes the event that left a model call running.
    if (i >= conversation.events.size() / 2 && model_running) cut = i + 1;
  }
  // If seed 21 never has a model call running past the halfway point, the test stops here.
  ASSERT_TRUE(cut.has_value());

  const std::vector<Event> prefix(conversation.events.begin(),
                                  conversation.events.begin() + static_cast<std::ptrdiff_t>(*cut));
  const Trace trace =
      through_file(Trace(prefix, recording.state().log(), std::nullopt).with_policy(conversation_policy_document()));
  Brain replayed(policy_from_trace(trace));
  drive(replayed, trace.events);
  EXPECT_EQ(replayed.state().log(), trace.log);
  // In-flight operations are compared on their own before the whole state, so a mismatch there is
  // reported separately.
  EXPECT_EQ(replayed.state().inflight(), recording.state().inflight());
  EXPECT_EQ(replayed.state(), recording.state());
}

// A documentation run recorded before post-tool hook notes left the tool's result out (search,
// read, a list beside a failed read, answer). Each model call's record carries the context
// pressure its projection had, so replay must project the notes as they were then: the trace's
// policy document has no member for it and decodes to notes that repeat the result.
TEST(ReplayDrive, TraceRecordedWithWholeHookNotesRebuildsItsLogEntryForEntry) {
  // The fixture file is read from the directory named by ZORV_REPLAY_FIXTURES.
  auto trace = load_trace(std::filesystem::path(ZORV_REPLAY_FIXTURES) / "docs_run_with_full_hook_notes.json");
  ASSERT_TRUE(trace) << trace.error().describe();
  // Without a policy member, policy_from_trace would fall back to the default routing policy.
  ASSERT_TRUE(trace->policy);
  const auto policy = policy_from_trace(*trace);
  const auto* routing = dynamic_cast<const core::RoutingPolicy*>(policy.get());
  ASSERT_NE(routing, nullptr);
  EXPECT_TRUE(routing->base.hook_notes_repeat_tool_results);

  // A second decode gives this brain its own policy object; the first one is still read through
  // routing below.
  Brain rebuilt(policy_from_trace(*trace));
  drive(rebuilt, trace->events);
  ASSERT_EQ(rebuilt.state().log().size(), trace->log.size());
  for (std::size_t i = 0; i < trace->log.size(); ++i)
    EXPECT_EQ(rebuilt.state().log()[i], trace->log[i]) << "entry " << i;

  // Today's notes are smaller, so the same events under today's policy record other pressures.
  core::RoutingPolicy trimmed = *routing;
  trimmed.base.hook_notes_repeat_tool_results = false;
  Brain today(std::make_unique<core::RoutingPolicy>(trimmed));
  drive(today, trace->events);
  EXPECT_NE(today.state().log(), trace->log);
}

}  // namespace
}  // namespace zorv::replay
