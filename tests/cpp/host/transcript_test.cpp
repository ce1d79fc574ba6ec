// A whole turn as the terminal shows it: a scripted model streaming its text, a real capability task
// with a long result, the status lines and the footer, compared byte for byte with the transcript a
// user would read. Durations are whatever the scripted work says it took, so nothing depends on
// the real time.
#include <gtest/gtest.h>

#include "capture.hpp"
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/display/stdout_frontend.hpp"
#include "host/engine_builder.hpp"

namespace zorv::host {
namespace {

using namespace zorv::core;
using namespace std::chrono_literals;

using testing::Capture;

// A monotonic clock that moves only when scripted work says it took time. The work advances it on
// a task thread before it reports back; the frontend reads it on the driving thread once the
// report has come through the engine's channel, so each measured duration is the scripted one.
class FakeClock {
 public:
  void advance(std::chrono::milliseconds by) { millis_.fetch_add(by.count()); }
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(millis_.load());
  }

 private:
  std::atomic<std::int64_t> millis_{0};
};

// One scripted model call: the text it streams piece by piece, the tool calls it asks for (streamed
// as deltas too), how long it takes, and its usage; or, with `failure`, the call fails with that
// message (and a cause below it) after streaming its pieces.
struct ModelStep {
  std::vector<std::string> pieces;
  std::vector<ToolCall> tool_calls;
  std::chrono::milliseconds took{};
  Usage usage;
  std::optional<std::string> failure;
};

class ScriptedAdapter final : public ModelAdapter {
 public:
  ScriptedAdapter(std::vector<ModelStep> steps, std::shared_ptr<FakeClock> clock)
      : steps_(steps.begin(), steps.end()), clock_(std::move(clock)) {}

  ModelCallResult call(ModelRequest, ModelSink& sink, std::stop_token) override {
    ModelStep step;
    {
      std::lock_guard lock(mutex_);
      if (steps_.empty()) return std::unexpected(Error("script exhausted"));
      step = std::move(steps_.front());
      steps_.pop_front();
    }
    std::string text;
    for (const std::string& piece : step.pieces) {
      sink.text(piece);
      text += piece;
    }
    for (const ToolCall& call : step.tool_calls) {
      sink.tool_call_start(call.id, call.name);
      const std::string args = call.args.dump();
      const std::size_t half = args.size() / 2;
      sink.tool_call_args(call.id, args.substr(0, half));
      sink.tool_call_args(call.id, args.substr(half));
      sink.tool_call_end(call.id);
    }
    clock_->advance(step.took);
    if (step.failure) return std::unexpected(Error("connection reset by peer").context(*step.failure));
    const StopReason stop = step.tool_calls.empty() ? StopReason{stop::EndTurn{}} : StopReason{stop::ToolUse{}};
    return std::pair{ModelOutput{std::move(text), std::nullopt, std::move(step.tool_calls), stop},
                     std::move(step.usage)};
  }

 private:
  std::mutex mutex_;
  std::deque<ModelStep> steps_;
  std::shared_ptr<FakeClock> clock_;
};

// Reads a document from a fixed set: reports progress as one chunk, takes its scripted time and
// answers with the path and the document's text.
class ReadDocCapability final : public Capability {
 public:
  ReadDocCapability(std::map<std::string, std::string> docs, std::chrono::milliseconds took,
                    std::shared_ptr<FakeClock> clock)
      : docs_(std::move(docs)), took_(took), clock_(std::move(clock)) {}

  std::string_view name() const override { return "read_doc"; }
  ToolSchema schema() const override {
    return ToolSchema{"read_doc", "Reads one document.",
                      Json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}, std::nullopt};
  }
  bool requires_permission() const override { return false; }

  InvokeResult invoke(Json args, ChunkSink& sink, std::stop_token) override {
    const std::string path = args.value("path", "");
    sink.chunk(Json("reading " + path));
    clock_->advance(took_);
    const auto found = docs_.find(path);
    if (found == docs_.end()) return std::unexpected(Json{{"error", "no such document: " + path}});
    return Json{{"path", path}, {"text", found->second}};
  }

 private:
  std::map<std::string, std::string> docs_;
  std::chrono::milliseconds took_;
  std::shared_ptr<FakeClock> clock_;
};

// Eleven lines, two of them empty: with the path and the "text:" header the rendered result has
// thirteen lines, so a short transcript shows eight and hides five.
const std::string kInstallGuide =
    "# Installing\n"
    "\n"
    "You need a C++23 compiler and CMake.\n"
    "\n"
    "1. Download the source archive.\n"
    "2. Unpack it and enter its directory.\n"
    "3. Run `cmake -S . -B build`.\n"
    "4. Run `cmake --build build`.\n"
    "5. Run `cmake --install build`.\n"
    "\n"
    "See troubleshooting.md if a step fails.\n";

Usage usage_with_cost(std::uint64_t in, std::uint64_t out, double cost) {
  return Usage{in, out, Json{{"cost", cost}, {"cost_source", "router"}}};
}

// The first model call of both turns: a sentence in two pieces, then a call of read_doc.
ModelStep look_up_the_guide() {
  return ModelStep{{"Let me check ", "the install guide."},
                   {ToolCall{"call_1", "read_doc", Json{{"path", "install.md"}}}},
                   1500ms,
                   usage_with_cost(1200, 40, 0.0042),
                   std::nullopt};
}

// One engine with a terminal frontend writing plain, short transcripts to memory.
struct Session {
  Capture out;
  Capture err;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::unique_ptr<Engine> engine;

  explicit Session(std::vector<ModelStep> steps) {
    auto adapter = std::make_shared<ScriptedAdapter>(std::move(steps), clock);
    auto frontend = std::make_unique<StdoutFrontend>(out.file(), err.file(), /*color=*/false, /*full_output=*/false,
                                                     [clock = clock] { return clock->now(); });
    // Routing may pick another tier; it is served by the same script and shows in the transcript.
    engine = Engine::builder()
                 .model(ModelSelector::named("docs"), adapter)
                 .model(ModelSelector::named("small"), adapter)
                 .model(ModelSelector::named("big"), adapter)
                 .capability(std::make_shared<ReadDocCapability>(
                     std::map<std::string, std::string>{{"install.md", kInstallGuide}}, 250ms, clock))
                 .frontend(std::move(frontend))
                 .clock([] { return std::uint64_t{1'700'000'000'000}; })
                 .build();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // The engine stops and joins its tasks before the streams it writes to are closed.
  ~Session() { engine.reset(); }
};

// What both scripted turns show first: the first model call, the tool call with its long result cut
// after eight lines, and the start of the second model call.
const std::string kFirstCallAndTool =
    "● model [docs] op:0\n"
    "status: model docs op:0 · tools idle\n"
    "Let me check the install guide.\n"
    "  ↳ $0.004200 · 1200 in / 40 out tokens · 1.50s\n"
    "status: model idle · tools idle\n"
    "⚙ read_doc {\"path\":\"install.md\"} op:1\n"
    "status: model idle · tools read_doc op:1\n"
    "reading install.md\n"
    "  ✓ read_doc → path: install.md\n"
    "    text:\n"
    "    # Installing\n"
    "    \n"
    "    You need a C++23 compiler and CMake.\n"
    "    \n"
    "    1. Download the source archive.\n"
    "    2. Unpack it and enter its directory.\n"
    "    … +5 lines (set ZORV_FULL_OUTPUT=1 to expand)\n"
    "    0.25s\n"
    "status: model idle · tools idle\n"
    "● model [docs] op:2\n"
    "status: model docs op:2 · tools idle\n";

TEST(TranscriptTest, ToolTurnWithLongResultStatusLinesAndFooter) {
  Session s({look_up_the_guide(), ModelStep{{"To install, build ", "with CMake and run ", "`cmake --install build`."},
                                            {},
                                            2250ms,
                                            usage_with_cost(1500, 60, 0.0075),
                                            std::nullopt}});
  s.engine->user_turn("How do I install it?");
  s.engine->session_end();

  const std::string expected = kFirstCallAndTool +
                               "To install, build with CMake and run `cmake --install build`.\n"
                               "  ↳ $0.007500 · 1500 in / 60 out tokens · 2.25s\n"
                               "status: model idle · tools idle\n"
                               "status: model idle · tools idle\n"
                               "Σ 4.00s elapsed · 2700 in / 100 out tokens · $0.0117\n";
  EXPECT_EQ(s.out.text(), expected);
  EXPECT_EQ(s.err.text(), "");
}

TEST(TranscriptTest, FailedModelCallEndsTheTurnOnStandardError) {
  Session s({look_up_the_guide(),
             ModelStep{{"The guide says", " to run"}, {}, 5000ms, Usage{}, std::string("model call failed")}});
  s.engine->user_turn("How do I install it?");
  s.engine->session_end();

  // The partial answer is ended by a line break; the failed call adds neither its five seconds nor
  // anything else to the footer.
  const std::string expected = kFirstCallAndTool +
                               "The guide says to run\n"
                               "Σ 1.75s elapsed · 1200 in / 40 out tokens · $0.004200\n";
  EXPECT_EQ(s.out.text(), expected);
  // The adapter's error reaches the terminal with its cause, as the brain's JSON.
  EXPECT_EQ(s.err.text(), "✗ error: {\"message\":\"model call failed: connection reset by peer\"}\n");
}

}  // namespace
}  // namespace zorv::host
