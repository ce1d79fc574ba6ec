// Whole runs over HTTP that reach a limit: a model that calls a tool on every turn, a cost cap, a
// last call that fails, and an endpoint that never answers.
#include <gtest/gtest.h>

#include <ostream>

#include "app/prompts.hpp"
#include "app/run.hpp"
#include "fixture.hpp"
#include "host/tasks/runtime.hpp"
#include "scripted_server.hpp"
#include "stream_events.hpp"

namespace zorv::docs {
namespace {

using providers::testing::event_stream;
using providers::testing::plain;
using providers::testing::ScriptedResponse;
using providers::testing::ScriptedServer;
using providers::testing::silent;
using testing::text_event;
using testing::tool_call_event;
using testing::usage_event;

// One streamed turn that calls docs_read on path and reports 300 input and 10 output tokens; the
// call id is "c-" plus the path.
ScriptedResponse reads(const std::string& path) {
  return event_stream(
      {tool_call_event("c-" + path, "docs_read", Json{{"path", path}}), usage_event(300, 10), "[DONE]"});
}

// One streamed turn whose text is the answer, reporting 400 input and 20 output tokens.
ScriptedResponse answers(const std::string& text) {
  return event_stream({text_event(text), usage_event(400, 20), "[DONE]"});
}

struct LimitCase {
  const char* name;
  DocsConfigOptions limits;
  std::vector<ScriptedResponse> script;  // the last repeats
  std::string answer;                    // empty: the run fails
  std::vector<std::string> error;        // the first messages of the failure's chain
  // The number of HTTP requests the server must have received once the run ends.
  std::size_t requests;
  // The cap the answer's metadata must name, or nullopt when the run ended on its own.
  std::optional<std::string> cap;
};

// gtest prints a failing parameter through this, so a failure names the case instead of dumping
// the struct's bytes.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class RunLimits : public ::testing::TestWithParam<LimitCase> {};

const std::string kAnswer = R"({"answer": "Run setup.", "related_documents": ["guide/install.md"]})";
const std::string kGaveNone = ", and its last call, which asked for the answer without tools, gave none";

TEST_P(RunLimits, EndTheRunWithTheLastCallsAnswerOrSayWhy) {
  const LimitCase& c = GetParam();
  testing::TempDir dir;
  dir.write("docs/guide/install.md", "# Install\n\nRun setup.\n");
  ScriptedServer server;
  // The server answers requests in the order the responses were pushed.
  for (const auto& response : c.script) server.push(response);
  DocsConfigOptions options = c.limits;
  options.api_key = "test-key";
  options.base_url = server.base_url();
  options.model = "test/model";
  // $1000 per million input tokens: each scripted call of 300 or 400 input tokens costs $0.3 or $0.4.
  options.input_usd_per_m_tokens = 1000;
  auto config = DocsConfig::from_options(dir.path() / "docs", options);
  ASSERT_TRUE(config.has_value()) << config.error().describe();
  auto runtime = std::make_shared<host::Runtime>();

  // No trace path, so nothing is recorded to disk.
  auto answer = answer_question(std::move(*config), "How do I install it?", {runtime, nullptr, nullptr, std::nullopt});
  runtime->shutdown();

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), c.requests);
  // For a failure, only the first c.error.size() messages of the error chain are compared; any
  // deeper causes may vary.
  if (c.answer.empty()) {
    ASSERT_FALSE(answer.has_value());
    const auto& chain = answer.error().chain();
    ASSERT_GE(chain.size(), c.error.size()) << answer.error().describe();
    EXPECT_EQ(std::vector<std::string>(chain.begin(), chain.begin() + static_cast<long>(c.error.size())), c.error);
    return;
  }
  ASSERT_TRUE(answer.has_value()) << answer.error().describe();
  EXPECT_EQ(answer->answer, c.answer);
  EXPECT_EQ(answer->related_documents, std::vector<std::string>{"guide/install.md"});
  EXPECT_EQ(answer->metadata.cap_reached, c.cap);
  // Each HTTP request is one model call, so the metadata count must equal the request count.
  EXPECT_EQ(answer->metadata.model_calls, c.requests);
  // Every call but a capped run's last offers the tools; the last asks for the answer instead.
  const Json last = Json::parse(requests.back().body);
  // With a cap, the last request carries no tools, and its final message is the user note
  // kLastCallNote; without a cap, that request still offers the tools.
  EXPECT_EQ(last.contains("tools"), !c.cap);
  EXPECT_EQ(last["messages"].back()["role"] == "user" && last["messages"].back()["content"] == kLastCallNote,
            c.cap.has_value());
  // Every request before the last must offer the tools, capped or not.
  for (std::size_t i = 0; i + 1 < requests.size(); ++i)
    EXPECT_TRUE(Json::parse(requests[i].body).contains("tools")) << i;
}

// Each of these helpers sets one limit and leaves every other option at its default.
DocsConfigOptions max_calls(std::uint32_t calls) {
  DocsConfigOptions options;
  options.max_model_calls = calls;
  return options;
}

DocsConfigOptions max_cost(double usd) {
  DocsConfigOptions options;
  options.max_cost_usd = usd;
  return options;
}

DocsConfigOptions stall_after(double seconds) {
  DocsConfigOptions options;
  options.stall_timeout_s = seconds;
  return options;
}

// UnderTheCap answers on the second of three allowed calls. ToolsOnEveryTurnEndAtTheCap reads
// twice, so the third call is the last one and is sent without tools; its answer comes back with
// the calls cap named. TheLastCallFails gets HTTP 400 on its last call, and the error chain holds
// the cap, the answer building and the HTTP failure. TheLastCallStillCallsATool repeats its one
// read, so the last call gives no answer.
INSTANTIATE_TEST_SUITE_P(
    Runs, RunLimits,
    ::testing::Values(
        LimitCase{"UnderTheCap",
                  max_calls(3),
                  {reads("guide/install.md"), answers(kAnswer)},
                  "Run setup.",
                  {},
                  2,
                  std::nullopt},
        LimitCase{"ToolsOnEveryTurnEndAtTheCap",
                  max_calls(3),
                  {reads("guide/install.md"), reads("guide/install.md"), answers(kAnswer)},
                  "Run setup.",
                  {},
                  3,
                  std::string(kCapMaxModelCalls)},
        LimitCase{
            "TheLastCallFails",
            max_calls(2),
            {reads("guide/install.md"), plain(400, "context too long")},
            "",
            {"the run stopped at the cap of 2 model calls after 2 model calls" + kGaveNone,
             "building JSON answer from Zorv session",
             "model did not produce a final answer; model operation op:2 failed: OpenAI returned 400 Bad Request: "
             "context too long"},
            2,
            std::nullopt},
        LimitCase{"TheLastCallStillCallsATool",
                  max_calls(2),
                  {reads("guide/install.md")},
                  "",
                  {"the run stopped at the cap of 2 model calls after 2 model calls" + kGaveNone},
                  2,
                  std::nullopt},
        // $0.3 after the first call, $0.6 after the second: the third is the last.
        LimitCase{"TheCostCap",
                  max_cost(0.5),
                  {reads("guide/install.md"), reads("guide/install.md"), answers(kAnswer)},
                  "Run setup.",
                  {},
                  3,
                  std::string(kCapMaxCostUsd)},
        LimitCase{"AnEndpointThatNeverAnswers",
                  stall_after(0.2),
                  {silent()},
                  "",
                  {"building JSON answer from Zorv session",
                   "model did not produce a final answer; model operation op:0 failed: giving up after 4 attempt(s): "
                   "failed to "
                   "send request to OpenAI: stall timeout: nothing received from the endpoint for 0.2 s"},
                  4,
                  std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorv::docs
