// Resuming a run: a trace of 10,000 events from a random conversation (ticks included), replayed
// into a fresh brain under its recorded policy, and its file read back from bytes in memory.
// Writing the file is measured alongside, for comparison. They measure and print only.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/policy_document.hpp"
#include "random_conversation.hpp"
#include "replay/replay.hpp"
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
