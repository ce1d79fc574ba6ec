// How fast a large streamed answer is decoded: framing, JSON events, deltas through the sink,
// and the closing of the tool calls. The body arrives in chunks of the given size.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "core/event.hpp"
#include "host/registries/model.hpp"
#include "host/tasks/runtime.hpp"
#include "providers/sse.hpp"

namespace {

using namespace zorv;

// `events` events: mostly text fragments, with reasoning, tool calls whose arguments arrive in
// many fragments, keep-alive comments, then usage and the end marker.
std::string make_stream(int events) {
  std::string body;
  for (int i = 0; i < events; ++i) {
    if (i % 50 == 0) body += ": keep-alive\n\n";
    if (i % 10 == 0) {
      body +=
          R"(data: {"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"reasoning_content":"weighing the sources "}}]})"
          "\n\n";
    } else if (i % 10 == 9) {
      const int call = i / 1000;
      body +=
          R"(data: {"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"tool_calls":[{"index":)" +
          std::to_string(call) + R"(,"id":"call_)" + std::to_string(call) +
          R"(","function":{"name":"docs_read","arguments":"{\"path\":\"guide/part)" + std::to_string(i) +
          R"(.md\"}"}}]}}]})"
          "\n\n";
    } else {
      body +=
          R"(data: {"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"The answer is drawn from the guide, section )" +
          std::to_string(i) +
          R"(. "}}]})"
          "\n\n";
    }
  }
  body += R"(data: {"id":"c","choices":[],"usage":{"prompt_tokens":120000,"completion_tokens":40000,"cost":0.42}})"
          "\n\n";
  body += "data: [DONE]\n\n";
  return body;
}

void BM_DecodeStream(benchmark::State& state) {
  const std::string body = make_stream(static_cast<int>(state.range(0)));
  const auto chunk = static_cast<std::size_t>(state.range(1));
  auto [tx, rx] = host::make_channel<core::Event>();
  const host::ModelSink sink{core::OpId{1}, tx};
  std::size_t deltas = 0;
  for (auto _ : state) {
    providers::Accumulator acc;
    acc.model = "gpt-4o";
    providers::SseDecoder decoder(acc, sink);
    for (std::size_t at = 0; at < body.size(); at += chunk) decoder.feed(std::string_view(body).substr(at, chunk));
    decoder.finish();
    auto result = std::move(acc).finish(sink);
    benchmark::DoNotOptimize(result);
    deltas = 0;
    while (rx.try_recv()) ++deltas;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["body_MiB"] = static_cast<double>(body.size()) / (1024.0 * 1024.0);
  state.counters["deltas"] = static_cast<double>(deltas);
  state.counters["deltas_per_s"] = benchmark::Counter(
      static_cast<double>(deltas) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_DecodeStream)->Args({20000, 16384})->Args({20000, 512})->Args({20000, 7})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
