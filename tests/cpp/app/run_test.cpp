// The run's engine with a scripted model: turns that routing sends to another tier are served by
// the run's one adapter, and the log still records the tier routing chose and why.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "app/answer.hpp"
#include "app/prompts.hpp"
#include "app/run.hpp"
#include "fixture.hpp"

namespace zorv::docs {
namespace {

using namespace zorv::core;

// A model adapter that hands back the scripted outputs in order, each with usage of 100 input and
// 10 output tokens, and fails with "script exhausted" once they run out. Each request is recorded
// under the mutex; the tests read requests only after the turn has returned.
class ScriptedModel final : public host::ModelAdapter {
 public:
  explicit ScriptedModel(std::vector<ModelOutput> outputs) : outputs_(outputs.begin(), outputs.end()) {}
  host::ModelCallResult call(ModelRequest request, host::ModelSink&, std::stop_token) override {
    std::lock_guard lock(mutex_);
    requests.push_back(std::move(request));
    if (outputs_.empty()) return fail("script exhausted");
    ModelOutput output = outputs_.front();
    outputs_.pop_front();
    return std::pair{output, Usage{100, 10, Json()}};
  }
  std::vector<ModelRequest> requests;

 private:
  std::mutex mutex_;
  std::deque<ModelOutput> outputs_;
};

// A final answer: text only, no reasoning and no tool calls, stopping at the end of the turn.
ModelOutput final_text(std::string text) { return ModelOutput{std::move(text), std::nullopt, {}, stop::EndTurn{}}; }

// Collects, in log order, the routing decision of every ended operation that has one, which is
// where the tier chosen for a model call is recorded.
std::vector<RoutingDecision> model_routing(const Log& log) {
  std::vector<RoutingDecision> decisions;
  for (const auto& entry : log) {
    const auto* ended = std::get_if<record::OpEnded>(&entry.record);
    if (ended != nullptr && ended->meta.routing) decisions.push_back(*ended->meta.routing);
  }
  return decisions;
}

// tiers lists the expected selector names of the routed calls in order; escalation_reason must
// appear among the reasons of the last decision.
struct RunCase {
  const char* name;
  std::string question;
  std::vector<ModelOutput> script;
  std::vector<std::string> tiers;
  std::string escalation_reason;
};

TEST(DocsRun, EscalatedTurnsAreAnsweredAndTheirRoutingIsRecorded) {
  testing::TempDir dir;
  dir.write("guide/install.md", "# Install\n\nRun setup.\n");
  auto root = DocsRoot::make(dir.path());
  ASSERT_TRUE(root.has_value());

  // missing.md is not written to the temp directory, so this read fails; the first case expects
  // the second call to be routed to "big" because of recent failures.
  const ToolCall missing{"c1", "docs_read", Json{{"path", "missing.md"}}};
  const std::vector<RunCase> cases{
      {"a failed tool call",
       "How do I install it?",
       {ModelOutput{"", std::nullopt, {missing}, stop::ToolUse{}}, final_text("Run setup.")},
       {"docs", "big"},
       "recent failure count 2 >= threshold 2"},
      {"an architecture question",
       "Describe the architecture",
       {final_text("It has parts.")},
       {"big"},
       "hard repo-wide/architecture prompt"},
  };
  // Each case gets a new model, runtime and engine, so neither requests nor log entries carry over
  // between cases.
  for (const auto& c : cases) {
    auto model = std::make_shared<ScriptedModel>(c.script);
    auto runtime = std::make_shared<host::Runtime>();
    auto engine = build_run_engine(*root, model, DocsConfig{}, {runtime, nullptr, nullptr, std::nullopt});
    engine->user_turn(user_prompt(c.question));

    const Log& log = engine->brain().state().log();
    const auto decisions = model_routing(log);
    std::vector<std::string> tiers;
    for (const auto& decision : decisions) tiers.push_back(decision.selector.name);
    EXPECT_EQ(tiers, c.tiers) << c.name;
    // Asserted before decisions.back() is read.
    ASSERT_FALSE(decisions.empty()) << c.name;
    const auto& reasons = decisions.back().reasons;
    EXPECT_NE(std::ranges::find(reasons, c.escalation_reason), reasons.end()) << c.name;
    // Every call reached the one adapter, and the run has its answer.
    EXPECT_EQ(model->requests.size(), c.script.size()) << c.name;
    DocsConfig config;
    EXPECT_TRUE(build_answer(log, config, std::chrono::milliseconds(1)).has_value()) << c.name;
  }
}

TEST(DocsRun, FirstRequestCarriesPromptsTemperatureAndTheSevenTools) {
  testing::TempDir dir;
  dir.write("a.md", "# A\n");
  auto root = DocsRoot::make(dir.path());
  ASSERT_TRUE(root.has_value());
  auto model = std::make_shared<ScriptedModel>(std::vector<ModelOutput>{final_text("done")});
  auto engine =
      build_run_engine(*root, model, DocsConfig{}, {std::make_shared<host::Runtime>(), nullptr, nullptr, std::nullopt});
  engine->user_turn(user_prompt("What is A?"));

  ASSERT_EQ(model->requests.size(), 1u);
  const ModelRequest& request = model->requests[0];
  // The first content item of the first block must be the system prompt text.
  EXPECT_EQ(std::get<content::Text>(request.blocks.at(0).content.at(0)).text, kSystemPrompt);
  EXPECT_EQ(request.params.temperature, 0.0F);
  std::vector<std::string> tools;
  for (const auto& tool : request.tools) tools.push_back(tool.name);
  // Sorted so the check holds whatever order the tools are registered in.
  std::ranges::sort(tools);
  EXPECT_EQ(tools, (std::vector<std::string>{"docs_list", "docs_outline", "docs_read", "docs_read_many",
                                             "docs_read_range", "docs_read_range_many", "docs_search"}));
}

}  // namespace
}  // namespace zorv::docs
