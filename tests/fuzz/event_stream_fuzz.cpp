// The event-stream decoder over any body cut into any chunks: it never crashes, and how the body
// is chunked never changes what is decoded (the same deltas, the same output, the same failure).

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/event.hpp"
#include "core/model.hpp"
#include "fuzz_check.hpp"
#include "host/tasks/runtime.hpp"
#include "providers/sse.hpp"

namespace {

using namespace zorv;

struct Decoded {
  std::string deltas;  // every delta sent, as JSON lines
  std::string output;  // the finished output and usage, or the failure
  bool saw_done = false;
  bool saw_data = false;
};

Decoded decode(const std::vector<std::string_view>& chunks) {
  auto [tx, rx] = host::make_channel<core::Event>();
  const host::ModelSink sink{core::OpId{1}, tx};
  providers::Accumulator acc;
  providers::SseDecoder decoder(acc, sink);
  for (const auto chunk : chunks) decoder.feed(chunk);
  decoder.finish();

  Decoded decoded{.saw_done = decoder.saw_done(), .saw_data = decoder.saw_data()};
  if (decoder.failure()) {
    decoded.output = "failed: " + decoder.failure()->describe();
  } else if (!decoder.saw_data()) {
    const auto read = providers::ingest_completion_body(decoder, acc, sink);
    decoded.output = read ? "completion body" : "not a stream: " + read.error().describe();
  } else if (const auto broken = providers::broken_stream_error(decoder, acc)) {
    decoded.output = "broken: " + broken->describe();
  }
  if (decoded.output.empty() || decoded.output == "completion body") {
    auto [output, usage] = std::move(acc).finish(sink);
    decoded.output += compact(core::write_json(output)) + compact(core::write_json(usage));
  }
  while (auto event = rx.try_recv()) decoded.deltas += compact(core::write_json(*event)) + "\n";
  return decoded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  // The last bytes choose the cuts (the provider takes numbers from the end); the rest is the body.
  const auto cut_seed = provider.ConsumeIntegral<std::uint32_t>();
  const std::string body = provider.ConsumeRemainingBytesAsString();

  std::vector<std::string_view> chunks;
  std::uint32_t state = cut_seed | 1;
  for (std::size_t at = 0; at < body.size();) {
    state ^= state << 13, state ^= state >> 17, state ^= state << 5;
    const std::size_t length = 1 + state % 17;
    chunks.push_back(std::string_view(body).substr(at, length));
    at += length;
  }

  const Decoded whole = decode({std::string_view(body)});
  const Decoded cut = decode(chunks);
  FUZZ_CHECK(whole.deltas == cut.deltas, "the chunking changed the deltas sent");
  FUZZ_CHECK(whole.output == cut.output, "the chunking changed the decoded output");
  FUZZ_CHECK(whole.saw_done == cut.saw_done && whole.saw_data == cut.saw_data, "the chunking changed the markers seen");
  return 0;
}
