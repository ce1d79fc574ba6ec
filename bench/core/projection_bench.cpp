// Projecting the context over logs of 1,000 and 10,000 entries. The projection runs before every
// model call over the whole log, so its time per entry should stay flat as the log grows, however
// many summaries the log holds and however many results share a call id.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/policy/static.hpp"

namespace {

using namespace zorv::core;
using zorv::Json;

class LogMaker {
 public:
  void add(Record record) {
    const std::uint64_t seq = log_.size();
    log_.push_back(LogEntry{Seq{seq}, Timestamp{1000 + seq}, std::move(record)});
  }
  std::size_t size() const { return log_.size(); }
  Log take() && { return std::move(log_); }

 private:
  Log log_;
};

ToolCall read_call(std::string id, std::uint64_t n) {
  return ToolCall{std::move(id), "docs_read", Json{{"path", "guide/part" + std::to_string(n) + ".md"}}};
}

record::ModelOutput output(std::string text, std::vector<ToolCall> calls) {
  return record::ModelOutput{
      OpId{1}, ModelOutput{std::move(text), "weighing the sources", std::move(calls), stop::ToolUse{}}, 40};
}

record::ToolResult result(std::string call_id, std::uint64_t n) {
  return record::ToolResult{OpId{2},
                            "docs_read",
                            std::move(call_id),
                            Json{{"text", "Part " + std::to_string(n) + " of the guide explains the setting."}},
                            std::nullopt,
                            60};
}

record::OpEnded op_ended(std::uint64_t op) { return record::OpEnded{OpId{op}, outcome::Ok{}, OpMeta{}}; }

// Turns of a question, a model output with two calls, their results (each answering its call,
// with operation ends between), and a closing answer. Every `spacing`-th entry is a complete
// summary of an older span of `spacing` entries, as compaction leaves them.
Log mixed_log(std::size_t entries, std::uint64_t spacing) {
  LogMaker log;
  std::uint64_t turn = 0;
  auto push = [&](Record record) {
    if (log.size() >= entries) return;
    const std::uint64_t position = log.size();
    if (position >= 2 * spacing && position % spacing == 0) {
      log.add(record::Summary{OpId{3}, "The user asked about the guide; parts were read and explained.",
                              SeqRange{Seq{position - 2 * spacing + 1}, Seq{position - spacing}}, coverage::Complete{},
                              ModelSelector::named("small"), 4000, 120});
      if (log.size() >= entries) return;
    }
    log.add(std::move(record));
  };
  while (log.size() < entries) {
    const std::string a = "call-" + std::to_string(turn) + "-a";
    const std::string b = "call-" + std::to_string(turn) + "-b";
    push(record::UserMessage{"Where does the guide describe setting " + std::to_string(turn) + "?", 12});
    push(output("Let me look.", {read_call(a, turn), read_call(b, turn + 1)}));
    push(op_ended(1));
    push(result(b, turn + 1));
    push(op_ended(2));
    push(result(a, turn));
    push(op_ended(2));
    push(output("It is described in part " + std::to_string(turn) + ".", {}));
    push(op_ended(1));
    ++turn;
  }
  return std::move(log).take();
}

// Every call uses the same id, so one id has a result per turn.
Log repeated_call_id_log(std::size_t entries) {
  LogMaker log;
  for (std::uint64_t turn = 0; log.size() < entries; ++turn) {
    log.add(output("", {read_call("call", turn)}));
    if (log.size() < entries) log.add(result("call", turn));
  }
  return std::move(log).take();
}

StaticPolicy policy() { return StaticPolicy{}.with_system_prompt("You answer questions about the documentation."); }

void run(benchmark::State& state, const Log& log) {
  const StaticPolicy p = policy();
  for (auto _ : state) {
    ContextPlan plan = p.project_context(log, TokenBudget{200000});
    benchmark::DoNotOptimize(plan);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(log.size()));
}

// Arguments: entries, summary spacing.
void BM_ProjectMixedLog(benchmark::State& state) {
  run(state, mixed_log(static_cast<std::size_t>(state.range(0)), static_cast<std::uint64_t>(state.range(1))));
}
void BM_ProjectRepeatedCallId(benchmark::State& state) {
  run(state, repeated_call_id_log(static_cast<std::size_t>(state.range(0))));
}

BENCHMARK(BM_ProjectMixedLog)
    ->Args({1000, 100})
    ->Args({10000, 100})
    ->Args({1000, 10})
    ->Args({10000, 10})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProjectRepeatedCallId)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
