// Recording, checkpoints and resuming: what an engine keeps, when it writes it, and how a saved run
// goes on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stop_token>

#include "core/policy/document.hpp"
#include "engine_fixture.hpp"
#include "host/recorder.hpp"
#include "replay/driver.hpp"
#include "replay/trace_read.hpp"
#include "temp_dir.hpp"

namespace zorv::host {
namespace {

using namespace zorv::core;
using namespace zorv::host::testing;
namespace fs = std::filesystem;
using zorv::testing::TempDir;

// Wraps a time in milliseconds in a Tick event, the event that precedes every other submitted
// event in a trace.
Event tick(std::uint64_t now) { return event::Tick{Timestamp{now}}; }

// Collects the text after the "notice " prefix of each captured line and skips lines without it,
// keeping capture order. The 7 passed to substr is that prefix's length, so "notice checkpoint
// failed" yields "checkpoint failed".
std::vector<std::string> notices(const std::vector<std::string>& lines) {
  std::vector<std::string> found;
  for (const auto& line : lines) {
    if (line.starts_with("notice ")) found.push_back(line.substr(7));
  }
  return found;
}

// Maps each cadence and event count to whether due_after_event reports a checkpoint due. OnCommand
// never is and EveryEvent always is. EveryNEvents{n} is due once the count reaches n, and counts
// past it (4 for n = 3) stay due until the count is reset. EveryNEvents{0} is due from a count of
// one but not at zero.
TEST(CheckpointCadence, DueAfterEvent) {
  struct Case {
    CheckpointCadence cadence;
    std::size_t count;
    bool due;
  };
  const Case cases[] = {
      {cadence::OnCommand{}, 0, false},    {cadence::OnCommand{}, 1000, false},  {cadence::EveryEvent{}, 0, true},
      {cadence::EveryEvent{}, 1, true},    {cadence::EveryNEvents{0}, 0, false}, {cadence::EveryNEvents{0}, 1, true},
      {cadence::EveryNEvents{1}, 1, true}, {cadence::EveryNEvents{3}, 2, false}, {cadence::EveryNEvents{3}, 3, true},
      {cadence::EveryNEvents{3}, 4, true},
  };
  for (const auto& c : cases) {
    // index() is the position of the cadence's alternative, printed so a failing row names its
    // kind.
    EXPECT_EQ(due_after_event(c.cadence, c.count), c.due) << "index " << c.cadence.index() << " count " << c.count;
  }
}

// A fresh recorder takes its creation time from the first Tick it records and ignores earlier
// non-tick events. A seeded recorder keeps the time it is given, and falls back to its first later
// tick only when seeded with nullopt. Seeded events count in events(), but the seeded tick (7)
// never becomes the creation time.
TEST(Recorder, CreationTimeIsTheFirstRecordedTick) {
  Recorder fresh;
  fresh.record(event::UserAbort{});
  // UserAbort is not a tick, so there is no creation time yet.
  EXPECT_EQ(fresh.created_at(), std::nullopt);
  fresh.record(tick(42));
  fresh.record(tick(50));
  EXPECT_EQ(fresh.created_at(), 42u);
  EXPECT_EQ(fresh.events().size(), 3u);

  Recorder seeded = Recorder::seed({tick(7)}, 5);
  seeded.record(tick(60));
  EXPECT_EQ(seeded.created_at(), 5u);  // a seeded time is kept

  Recorder seeded_without = Recorder::seed({tick(7)}, std::nullopt);
  seeded_without.record(tick(60));
  EXPECT_EQ(seeded_without.created_at(), 60u);  // the first tick recorded afterwards
  EXPECT_EQ(seeded_without.events().size(), 2u);
}

// Without .record(true), trace() stays nullopt even after a complete turn.
TEST(Recording, AnEngineWithoutRecordingHasNoTrace) {
  Harness h;
  auto engine = h.builder({answer("hi")}).build();
  engine->user_turn("hello");
  EXPECT_EQ(engine->trace(), std::nullopt);
}

TEST(Recording, TraceHoldsEveryFedEventTheLogAndThePolicy) {
  Harness h;
  // The script is one model step with a single tool call, then an answer.
  auto engine = h.builder({calls({ToolCall{"c1", "echo", Json{{"q", 1}}}}), answer("done")})
                    .capability(std::make_shared<EchoCapability>("echo"))
                    .record(true)
                    .build();
  engine->user_turn("use the tool");
  auto trace = engine->trace();
  ASSERT_TRUE(trace);

  // The trace's log must match the live brain's log entry for entry.
  EXPECT_EQ(trace->log, engine->brain().state().log());
  // Every submission is a tick followed by its event; the first tick's time is the creation time.
  ASSERT_GE(trace->events.size(), 2u);
  EXPECT_EQ(trace->meta.created_at, std::get<event::Tick>(trace->events.front()).now.millis);
  std::size_t ticks = 0;
  // Walks the even positions. Each must be a Tick and the event after it must not be, and ticks *
  // 2 equal to the size shows the pairs cover every event.
  for (std::size_t i = 0; i < trace->events.size(); i += 2) {
    ticks += std::holds_alternative<event::Tick>(trace->events[i]);
    EXPECT_FALSE(std::holds_alternative<event::Tick>(trace->events[i + 1])) << i;
  }
  EXPECT_EQ(ticks * 2, trace->events.size());
  // The stored policy is the routing policy the brain runs with, as a document.
  ASSERT_TRUE(trace->policy);
  // read_routing_policy parses the stored document back. The one tool is the single echo
  // capability. The model "docs" is set nowhere in this test, so it comes from the Harness.
  auto stored = read_routing_policy(*trace->policy);
  ASSERT_TRUE(stored) << stored.error().describe();
  EXPECT_EQ(stored->base.tools.size(), 1u);
  EXPECT_EQ(stored->base.model, ModelSelector::named("docs"));
}

// Scripts two tool calls in one model step (one with a "fail" argument), a second step with one
// call, then an answer. It checkpoints on command to a path whose "runs" directory does not exist
// yet, so the save has to create it. The saved file must load equal to the in-memory trace and
// replay to the same log.
TEST(Recording, ReplayingASavedRunUnderItsStoredPolicyRebuildsTheLog) {
  TempDir dir;
  const fs::path path = dir.path() / "runs" / "trace.json";
  Harness h;
  auto engine = h.builder({calls({ToolCall{"c1", "echo", Json{{"q", 1}}}, ToolCall{"c2", "echo", Json{{"fail", 1}}}}),
                           calls({ToolCall{"c3", "echo", Json{{"q", 2}}}}), answer("done")})
                    .capability(std::make_shared<EchoCapability>("echo"))
                    .system_prompt("be brief")
                    .record(true)
                    .checkpoint(path, cadence::OnCommand{})
                    .build();
  engine->user_turn("use the tool");
  // With the OnCommand cadence this explicit call is what writes the file.
  engine->checkpoint();

  auto loaded = replay::load_trace(path);
  ASSERT_TRUE(loaded) << loaded.error().describe();
  EXPECT_EQ(*loaded, *engine->trace());
  // policy_from_trace rebuilds the routing policy from the trace alone, so the replay needs
  // nothing from the Harness.
  Brain rebuilt(replay::policy_from_trace(*loaded));
  // Feeds every saved event to the fresh brain in order.
  replay::drive(rebuilt, loaded->events);
  // Entry for entry, timestamps included.
  EXPECT_EQ(rebuilt.state().log(), engine->brain().state().log());
}

// Checkpoints with EveryNEvents{2} but without .record(true). Each due attempt fails and is
// reported as a notice rather than thrown, and no file is created.
TEST(Recording, CheckpointWithoutRecordingIsANoticeAndTheCountKeepsGrowing) {
  TempDir dir;
  const fs::path path = dir.path() / "trace.json";
  Harness h;
  auto engine = h.builder({answer("hi")}).checkpoint(path, cadence::EveryNEvents{2}).build();
  engine->user_turn("hello");

  const auto found = notices(*h.lines);
  // A failed checkpoint does not reset the count, so every submission from the second on tries.
  ASSERT_GE(found.size(), 2u);
  // Every notice must match this text exactly, naming the path and the reason.
  for (const auto& notice : found) {
    EXPECT_EQ(notice, "checkpoint failed (" + path.string() +
                          "): trace IO error: engine is not recording; checkpoint requires .record()");
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(Recording, FailedSaveIsANoticeAndTheRunGoesOn) {
  TempDir dir;
  // A regular file where a directory should be: every save fails.
  std::ofstream(dir.path() / "blocker") << "x";
  const fs::path path = dir.path() / "blocker" / "trace.json";
  Harness h;
  // There is no explicit checkpoint() call here, yet at least one failure notice is expected, so
  // the turn itself attempts a save.
  auto engine = h.builder({answer("hi")}).record(true).checkpoint(path, cadence::OnCommand{}).build();
  engine->user_turn("hello");

  const auto found = notices(*h.lines);
  ASSERT_FALSE(found.empty());
  // Only the prefix is fixed by the test; the rest of the message is not checked.
  EXPECT_TRUE(found.front().starts_with("checkpoint failed (" + path.string() + "): trace IO error: "))
      << found.front();
  bool answered = false;
  // Looks for a ModelOutput with the scripted text "hi" to show the turn still finished.
  for (const auto& entry : engine->brain().state().log()) {
    if (const auto* output = std::get_if<record::ModelOutput>(&entry.record)) answered |= output->output.text == "hi";
  }
  EXPECT_TRUE(answered);
}

// Moves into an empty temp directory so that a file written under a relative path would land
// there. With no checkpoint path, checkpoint() must write nothing and report no notice.
TEST(Recording, WithoutACheckpointPathNothingIsWritten) {
  TempDir dir;
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  Harness h;
  auto engine = h.builder({answer("hi")}).record(true).build();
  engine->user_turn("hello");
  engine->checkpoint();
  fs::current_path(previous);
  EXPECT_TRUE(notices(*h.lines).empty());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The events of a recorded run up to the start of its first model call, as a crash would leave them.
std::vector<Event> cut_before_first_model_result(const std::vector<Event>& events) {
  // The first ModelDelta or ModelDone is the first event carrying a result of the model call.
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (std::holds_alternative<event::ModelDelta>(events[i]) || std::holds_alternative<event::ModelDone>(events[i])) {
      // Keeps events [0, i-1), so the tick just before that event goes as well and the cut ends
      // after a whole pair. With a tick at 2 and the first delta at 3, the result is events 0 and
      // 1.
      return {events.begin(), events.begin() + static_cast<std::ptrdiff_t>(i - 1)};  // drop its tick too
    }
  }
  // A run with no model result is returned whole.
  return events;
}

// Cuts a recorded run before any model result, as a crash would leave it, and resumes a new engine
// from the cut. Resuming must cancel the call left in flight before any input arrives and must
// keep the cut's creation time and policy. The new trace must hold the cut events, then a tick and
// OpCancelled for the open op, then the new turn.
TEST(Recording, ResumingCancelsTheModelCallInFlightAndGoesOnToAnAnswer) {
  Harness first;
  auto crashed = first.builder({answer("never seen")}).record(true).build();
  crashed->user_turn("what is up?");
  auto full = crashed->trace();
  ASSERT_TRUE(full);
  // Built from the cut events, an empty second argument and the original creation time; the policy
  // is attached next from the full trace.
  replay::Trace cut(cut_before_first_model_result(full->events), {}, full->meta.created_at);
  // with_policy consumes the trace, hence the move and the reassignment.
  cut = std::move(cut).with_policy(*full->policy);

  // Replayed alone, the cut run has its model call in flight.
  Brain replayed(replay::policy_from_trace(cut));
  replay::drive(replayed, cut.events);
  ASSERT_EQ(replayed.state().inflight().size(), 1u);
  // The op id of the one open call, used later to find its cancellation.
  const OpId open = replayed.state().inflight().begin()->first;

  Harness second;
  // The second harness scripts a different answer, so finding it in the log shows the resumed
  // engine made a new model call.
  auto resumed = second.builder({answer("resumed answer")}).resume(cut).build();
  // Building from the cut has already cancelled the open call, before any user input.
  EXPECT_TRUE(resumed->brain().state().inflight().empty());
  resumed->user_turn("go on");

  auto trace = resumed->trace();
  ASSERT_TRUE(trace);
  // The saved events, then a tick and the cancellation, then what the resumed engine submitted.
  ASSERT_GT(trace->events.size(), cut.events.size() + 2);
  // std::equal over the cut's range checks that the cut events are a prefix; the size assertion
  // above keeps the read in range.
  EXPECT_TRUE(std::equal(cut.events.begin(), cut.events.end(), trace->events.begin()));
  EXPECT_TRUE(std::holds_alternative<event::Tick>(trace->events[cut.events.size()]));
  EXPECT_EQ(trace->events[cut.events.size() + 1], Event{event::OpCancelled{open}});
  EXPECT_EQ(trace->meta.created_at, cut.meta.created_at);
  EXPECT_EQ(trace->policy, cut.policy);

  const Log& log = resumed->brain().state().log();
  bool cancelled = false, answered = false;
  // A cancelled OpEnded for the open op and the new answer must both be in the log.
  for (const auto& entry : log) {
    if (const auto* ended = std::get_if<record::OpEnded>(&entry.record)) {
      cancelled |= ended->op == open && std::holds_alternative<outcome::Cancelled>(ended->outcome);
    }
    if (const auto* output = std::get_if<record::ModelOutput>(&entry.record))
      answered |= output->output.text == "resumed answer";
  }
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(answered);
  // The resumed engine's trace replays to its own log.
  Brain rebuilt(replay::policy_from_trace(*trace));
  replay::drive(rebuilt, trace->events);
  EXPECT_EQ(rebuilt.state().log(), log);
}

}  // namespace
}  // namespace zorv::host
