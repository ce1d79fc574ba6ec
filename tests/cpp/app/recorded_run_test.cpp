// A question answered over HTTP with the run recorded: the trace file it leaves replays to the
// run's own log, and a trace that cannot be written fails the run after the answer is known.
#include <gtest/gtest.h>

#include <fstream>

#include "app/run.hpp"
#include "core/brain.hpp"
#include "fixture.hpp"
#include "host/tasks/runtime.hpp"
#include "replay/driver.hpp"
#include "replay/trace_read.hpp"
#include "scripted_server.hpp"
#include "stream_events.hpp"

namespace zorv::docs {
namespace {

using providers::testing::event_stream;
using providers::testing::ScriptedServer;
using testing::text_event;
using testing::tool_call_event;
using testing::usage_event;

// Shared setup: one install page, and a server scripted for two model calls, first a docs_read of
// that page and then the final answer, each with its own usage chunk.
struct RecordedRun {
  testing::TempDir dir;
  ScriptedServer server;

  RecordedRun() {
    dir.write("docs/guide/install.md", "# Install\n\nRun `quill setup` once.\n");
    server.push(event_stream(
        {tool_call_event("c1", "docs_read", Json{{"path", "guide/install.md"}}), usage_event(300, 12), "[DONE]"}));
    // The answer JSON is split mid-string across two text events, so the expected "Run quill
    // setup." holds only if the deltas are joined before the answer is parsed.
    server.push(event_stream({text_event(R"({"answer": "Run quill )"),
                              text_event(R"(setup.", "related_documents": ["guide/install.md"]})"),
                              usage_event(400, 30), "[DONE]"}));
  }

  Result<DocsAnswer> run(const std::filesystem::path& trace_path) {
    DocsConfigOptions options;
    options.api_key = "test-key";
    options.base_url = server.base_url();
    options.model = "test/model";
    auto config = DocsConfig::from_options(dir.path() / "docs", options);
    if (!config) return std::unexpected(config.error());
    auto runtime = std::make_shared<host::Runtime>();
    // The last member of the run's options is the trace path; the callers below pass a path inside
    // the temp directory.
    auto answer =
        answer_question(std::move(*config), "How do I install Quill?", {runtime, nullptr, nullptr, trace_path});
    // The runtime is shut down only after answer_question has returned, and the answer or its
    // error is handed back unchanged.
    runtime->shutdown();
    return answer;
  }
};

TEST(RecordedRun, TheTraceFileReplaysToTheRunsLog) {
  RecordedRun run;
  const auto path = run.dir.path() / "traces" / "run.json";
  auto answer = run.run(path);
  ASSERT_TRUE(answer) << answer.error().describe();
  EXPECT_EQ(answer->answer, "Run quill setup.");

  auto trace = replay::load_trace(path);
  ASSERT_TRUE(trace) << trace.error().describe();
  ASSERT_TRUE(trace->policy);
  // A trace must carry a creation time in its meta section as well as the policy that replay
  // needs.
  EXPECT_TRUE(trace->meta.created_at);
  // The secret never reaches the file.
  std::ifstream file(path);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("test-key"), std::string::npos);
  // Offset 4 means "meta" is the first key, right after the opening brace and its indentation.
  EXPECT_EQ(text.find("\"meta\""), 4u);

  // A fresh Brain built from the recorded policy and fed the recorded events must reproduce the
  // recorded log entry for entry and end with no operation still in flight.
  core::Brain rebuilt(replay::policy_from_trace(*trace));
  replay::drive(rebuilt, trace->events);
  ASSERT_EQ(rebuilt.state().log().size(), trace->log.size());
  EXPECT_EQ(rebuilt.state().log(), trace->log);
  EXPECT_TRUE(rebuilt.state().inflight().empty());
}

TEST(RecordedRun, AnUnwritableTraceFailsTheRunAndNamesThePath) {
  RecordedRun run;
  // A plain file named blocker sits where the trace's directory would have to be created, so
  // writing the trace cannot succeed.
  run.dir.write("blocker", "a file where a directory should be");
  const auto path = run.dir.path() / "blocker" / "run.json";
  auto answer = run.run(path);
  ASSERT_FALSE(answer);
  // The message starts with the requested path, then the trace layer's own error prefix; only that
  // prefix is checked, since the rest depends on the filesystem.
  EXPECT_TRUE(answer.error().message().starts_with("saving the trace to " + path.string() + ": trace IO error: "))
      << answer.error().message();
}

}  // namespace
}  // namespace zorv::docs
