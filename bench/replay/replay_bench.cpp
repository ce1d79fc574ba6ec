// Resuming a run: a trace of 10,000 events (ticks included), replayed into a fresh brain under its
// recorded policy, and its file read back from bytes in memory. Two shapes of trace: a random
// conversation, where nearly every event changes the log and model calls follow each other
// closely (the worst case: context is projected before every call), and a run shaped like a
// documentation question, where most events are streamed text. Writing the file is measured
// alongside, for comparison. They measure and print only.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/policy/document.hpp"
#include "random_conversation.hpp"
#include "replay/driver.hpp"
#include "replay/trace.hpp"
#include "replay/trace_read.hpp"

namespace {

using namespace zorv;

constexpr std::size_t kEvents = 10'000;

struct Fixture {
  replay::Trace trace;
  std::string bytes;
};

// Built once: recording the conversation costs as much as replaying it.
const Fixture& fixture() {
  static const Fixture made = [] {
    auto conversation = core::testing::run_random_conversation(1, kEvents);
    auto trace = replay::Trace(std::move(conversation.events), std::move(conversation.log), 1'700'000'000'000)
                     .with_policy(to_dynamic(core::write_json(core::testing::conversation_policy())));
    auto bytes = trace.to_json();
    if (!bytes) throw std::runtime_error(bytes.error().message());
    return Fixture{std::move(trace), std::move(*bytes)};
  }();
  return made;
}

void set_counters(benchmark::State& state) {
  const Fixture& f = fixture();
  state.counters["events"] = static_cast<double>(f.trace.events.size());
  state.counters["log_entries"] = static_cast<double>(f.trace.log.size());
  state.counters["file_bytes"] = static_cast<double>(f.bytes.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * f.trace.events.size()));
}

// A documentation run's shape: each model call streams its text in small pieces, then either asks
// for two reads or answers; the next question follows the answer.
class RunShapedHost {
 public:
  explicit RunShapedHost(core::Brain& brain) : brain_(brain) {}

  std::vector<core::Event> record(std::size_t count) {
    submit(question());
    while (events_.size() < count) {
      auto commands = brain_.poll();
      for (auto& command : commands) answer(command);
      if (commands.empty()) submit(question());
    }
    return std::move(events_);
  }

 private:
  static constexpr int kPiecesPerCall = 120;
  static constexpr int kCallsPerQuestion = 4;

  core::Event question() {
    return core::event::UserInput{Json("How do I configure the server?"), core::SteerMode::Queue, 8};
  }

  void answer(const core::Command& command) {
    if (const auto* call = std::get_if<core::command::StartModelCall>(&command)) return stream_model(call->op);
    if (const auto* tool = std::get_if<core::command::StartCapability>(&command)) {
      Json result{{"path", "guide/config.md"}, {"content", std::string(2000, 'x')}};
      submit(core::event::CapabilityDone{tool->op, std::move(result), std::nullopt, 520});
    }
  }

  void stream_model(core::OpId op) {
    std::string text;
    for (int piece = 0; piece < kPiecesPerCall; ++piece) {
      text += "word ";
      submit(core::event::ModelDelta{op, core::delta::Text{"word "}});
    }
    core::ModelOutput output{text, std::nullopt, {}, core::stop::EndTurn{}};
    if (++calls_ % kCallsPerQuestion != 0) {
      output.tool_calls = {core::ToolCall{"a" + std::to_string(calls_), "read", Json{{"path", "a.md"}}},
                           core::ToolCall{"b" + std::to_string(calls_), "read", Json{{"path", "b.md"}}}};
      output.stop = core::stop::ToolUse{};
    }
    submit(core::event::ModelDone{op, std::move(output), core::Usage{1000, 120, Json()}, 150});
  }

  void submit(core::Event event) {
    for (core::Event each : {core::Event{core::event::Tick{core::Timestamp{now_++}}}, std::move(event)}) {
      events_.push_back(each);
      brain_.submit(std::move(each));
    }
  }

  core::Brain& brain_;
  std::vector<core::Event> events_;
  std::uint64_t now_ = 1'700'000'000'000;
  int calls_ = 0;
};

core::RoutingPolicy run_policy() {
  core::ToolSchema read{"read", "reads", Json::object(), std::nullopt};
  return core::RoutingPolicy(core::StaticPolicy{}.with_tools({read}).with_system_prompt("Answer from the docs."));
}

const replay::Trace& run_shaped_trace() {
  static const replay::Trace made = [] {
    core::Brain brain(std::make_unique<core::RoutingPolicy>(run_policy()));
    auto events = RunShapedHost(brain).record(kEvents);
    return replay::Trace(std::move(events), brain.state().log(), 1'700'000'000'000)
        .with_policy(to_dynamic(core::write_json(run_policy())));
  }();
  return made;
}

void BM_ReplayRunShapedTrace(benchmark::State& state) {
  const replay::Trace& trace = run_shaped_trace();
  for (auto _ : state) {
    core::Brain brain(replay::policy_from_trace(trace));
    auto commands = replay::drive(brain, trace.events);
    benchmark::DoNotOptimize(commands.data());
    if (brain.state().log() != trace.log) {
      state.SkipWithError("replay rebuilt a different log");
      break;
    }
  }
  state.counters["events"] = static_cast<double>(trace.events.size());
  state.counters["log_entries"] = static_cast<double>(trace.log.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * trace.events.size()));
}
BENCHMARK(BM_ReplayRunShapedTrace)->Unit(benchmark::kMillisecond);

// A fresh brain under the trace's policy, every event driven through it.
void BM_ReplayTrace(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    core::Brain brain(replay::policy_from_trace(f.trace));
    auto commands = replay::drive(brain, f.trace.events);
    benchmark::DoNotOptimize(commands.data());
    if (brain.state().log().size() != f.trace.log.size()) {
      state.SkipWithError("replay rebuilt a different log");
      break;
    }
  }
  set_counters(state);
}
BENCHMARK(BM_ReplayTrace)->Unit(benchmark::kMillisecond);

// The file's bytes parsed and every event and log entry read back.
void BM_ReadTrace(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto trace = replay::read_trace(f.bytes);
    if (!trace) {
      state.SkipWithError(trace.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(trace->events.data());
  }
  set_counters(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes.size()));
}
BENCHMARK(BM_ReadTrace)->Unit(benchmark::kMillisecond);

// The file form written from the trace in memory.
void BM_WriteTrace(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto bytes = f.trace.to_json();
    if (!bytes) {
      state.SkipWithError(bytes.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(bytes->data());
  }
  set_counters(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes.size()));
}
BENCHMARK(BM_WriteTrace)->Unit(benchmark::kMillisecond);

}  // namespace
