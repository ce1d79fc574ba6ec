// Caps on model calls and their cost: when the last call goes out, what it asks, and how an
// engine whose model keeps calling tools still ends its turn.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine_fixture.hpp"
#include "host/call_budget.hpp"

namespace zorv::host {
namespace {

using namespace zorv::core;
using namespace zorv::host::testing;

// One call the brain asks for: an answering call or a compaction, after the tokens of the calls
// before it have been added.
struct Step {
  // false stands for a compaction call, which asks for a summary rather than an answer.
  bool answers = true;
  // Tokens fed to add_usage just before this step's admit, so the estimated cost grows step by
  // step.
  std::uint64_t input_tokens_before = 0;
  Admission expected = Admission::AsAsked;
};

// One scenario: the limits, the calls in order, which cap the budget reports as reached at the end
// (nullopt if none), and how many calls it counted.
struct BudgetCase {
  const char* name;
  CallLimits limits;
  std::vector<Step> steps;
  std::optional<Cap> cap;
  std::uint32_t calls;
};

// GoogleTest uses this overload to print a case by its name instead of dumping its bytes.
void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }

class Budget : public ::testing::TestWithParam<BudgetCase> {};

// Usage is added before each admit because the cost cap is judged on what has already been spent
// when the call is asked for.
TEST_P(Budget, AdmitsCallsUpToTheLastOneAndRefusesAfterIt) {
  const BudgetCase& c = GetParam();
  CallBudget budget(c.limits);
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    budget.add_usage(Usage{c.steps[i].input_tokens_before, 0, Json()});
    EXPECT_EQ(budget.admit(c.steps[i].answers), c.steps[i].expected) << "call " << i + 1;
  }
  EXPECT_EQ(budget.cap(), c.cap);
  // calls() counts only admitted calls: in ThirdOfThreeIsTheLast five calls are asked for, two are
  // refused, and the count is 3.
  EXPECT_EQ(budget.calls(), c.calls);
}

constexpr auto kAsAsked = Admission::AsAsked;
constexpr auto kLast = Admission::LastCall;
constexpr auto kRefused = Admission::Refused;

// $1000 per million input tokens: 100 tokens cost $0.1.
constexpr TokenPrices kDearInput{1000, 0};

// CallLimits reads as {call cap, cost cap in dollars, token prices, text for the last call}.
// Worked example for CostReachedBeforeTheFourthCall: spend reaches 0, 0.1, 0.2, then 0.3 against
// 0.25, so the fourth call is let through as the last one and the fifth is refused. Reaching the
// cap exactly (0.1 of 0.1) also makes that call the last. When both caps are reached at once, the
// call cap is the one reported.
INSTANTIATE_TEST_SUITE_P(
    Limits, Budget,
    ::testing::Values(
        BudgetCase{"NoCap", {}, {{true, 0, kAsAsked}, {true, 100, kAsAsked}, {true, 100, kAsAsked}}, std::nullopt, 3},
        BudgetCase{
            "ThirdOfThreeIsTheLast",
            {3, std::nullopt, {}, ""},
            {{true, 0, kAsAsked}, {true, 0, kAsAsked}, {true, 0, kLast}, {true, 0, kRefused}, {false, 0, kRefused}},
            Cap::ModelCalls,
            3},
        BudgetCase{"OneCallOffersNoTools",
                   {1, std::nullopt, {}, ""},
                   {{true, 0, kLast}, {true, 0, kRefused}},
                   Cap::ModelCalls,
                   1},
        // A summary is no answer: a compaction on the last slot goes out, and the answer call after it
        // is the last one, one over the cap.
        BudgetCase{"CompactionOnTheLastSlot",
                   {3, std::nullopt, {}, ""},
                   {{true, 0, kAsAsked}, {true, 0, kAsAsked}, {false, 0, kAsAsked}, {true, 0, kLast}},
                   Cap::ModelCalls,
                   4},
        BudgetCase{"CostReachedBeforeTheFourthCall",
                   {std::nullopt, 0.25, kDearInput, ""},
                   {{true, 0, kAsAsked},
                    {true, 100, kAsAsked},
                    {true, 100, kAsAsked},
                    {true, 100, kLast},
                    {true, 100, kRefused}},
                   Cap::Cost,
                   4},
        BudgetCase{"CostCapExactlyReached",
                   {std::nullopt, 0.1, kDearInput, ""},
                   {{true, 0, kAsAsked}, {true, 100, kLast}},
                   Cap::Cost,
                   2},
        BudgetCase{"CallsWithoutUsageCostNothing",
                   {std::nullopt, 0.1, kDearInput, ""},
                   {{true, 0, kAsAsked}, {true, 0, kAsAsked}, {true, 0, kAsAsked}},
                   std::nullopt,
                   3},
        BudgetCase{
            "BothCapsAtOnceNameTheModelCallCap", {1, 0.05, kDearInput, ""}, {{true, 100, kLast}}, Cap::ModelCalls, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// After two admitted calls the call cap is reached. 600 tokens at $1000 per million is $0.6, over
// the $0.5 cap, and the amount spent is printed with six decimals.
TEST(CallBudgetText, NamesTheCapThatWasReached) {
  CallBudget calls({2, std::nullopt, {}, ""});
  calls.admit(true);
  calls.admit(true);
  EXPECT_EQ(calls.describe_cap(), "the cap of 2 model calls");

  CallBudget cost({std::nullopt, 0.5, kDearInput, ""});
  cost.add_usage(Usage{600, 0, Json()});
  cost.admit(true);
  EXPECT_EQ(cost.describe_cap(), "the cost cap of $0.5 (estimated $0.600000 spent)");
}

// The last request keeps the original blocks and sampling parameters, drops every tool and appends
// one user block holding the given text.
TEST(LastCallRequest, DropsTheToolsAndAsksLast) {
  ModelRequest request;
  request.blocks = {ContextBlock{Role::System, {content::Text{"system"}}},
                    ContextBlock{Role::User, {content::Text{"q"}}}};
  request.tools = {ToolSchema{"echo", "echoes", Json::object(), std::nullopt}};
  request.params = SamplingParams{}.with_temperature(0.0F);

  const ModelRequest last = last_call_request(request, "answer now");

  EXPECT_TRUE(last.tools.empty());
  ASSERT_EQ(last.blocks.size(), 3u);
  EXPECT_EQ(last.blocks[0], request.blocks[0]);
  EXPECT_EQ(last.blocks[1], request.blocks[1]);
  EXPECT_EQ(last.blocks[2], (ContextBlock{Role::User, {content::Text{"answer now"}}}));
  EXPECT_EQ(last.params, request.params);
}

// ----- an engine whose model calls a tool on every turn -----

ModelOutput echo_call(int n) { return calls({ToolCall{"c" + std::to_string(n), "echo", Json{{"n", n}}}}); }

// Builds tool_turns outputs that each call "echo" with ids c0, c1 and so on. An answer follows
// only if final_text is given; without it the script ends on a tool call.
std::vector<ModelOutput> tools_then(std::size_t tool_turns, std::optional<std::string> final_text) {
  std::vector<ModelOutput> outputs;
  for (std::size_t i = 0; i < tool_turns; ++i) outputs.push_back(echo_call(static_cast<int>(i)));
  if (final_text) outputs.push_back(answer(*final_text));
  return outputs;
}

// Scans the log from its end for the latest model output with no tool calls, which is the final
// answer. It returns nullopt if the model never answered.
std::optional<std::string> final_text(const Log& log) {
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    const auto* output = std::get_if<record::ModelOutput>(&it->record);
    if (output != nullptr && output->output.tool_calls.empty()) return output->output.text;
  }
  return std::nullopt;
}

// Returns the first content part of the last block when that block comes from the user, otherwise
// an empty string. std::get throws if that part is not text.
std::string last_user_text(const ModelRequest& request) {
  const ContextBlock& block = request.blocks.back();
  return block.role == Role::User ? std::get<content::Text>(block.content.at(0)).text : "";
}

// The two tool turns use calls 1 and 2. Call 3 is the last one and is built by last_call_request,
// and the script's third output answers it.
TEST(EngineCallCaps, TheLastCallOffersNoToolsAndItsAnswerEndsTheTurn) {
  Harness h;
  // The model would go on calling tools for ten turns; the third call is the last allowed.
  std::vector<ModelOutput> outputs = tools_then(2, std::nullopt);
  outputs.push_back(answer("from what was read"));
  auto engine = h.builder(outputs)
                    .capability(std::make_shared<EchoCapability>("echo"))
                    .call_limits({3, std::nullopt, {}, "no more tools: answer now"})
                    .build();
  engine->user_turn("go");

  const auto requests = h.adapter->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_FALSE(requests[0].tools.empty());
  EXPECT_FALSE(requests[1].tools.empty());
  // Only the third request, the last call, was sent without tools, and it ends with the configured
  // last-call text.
  EXPECT_TRUE(requests[2].tools.empty());
  EXPECT_EQ(last_user_text(requests[2]), "no more tools: answer now");
  EXPECT_EQ(final_text(engine->brain().state().log()), "from what was read");
  EXPECT_EQ(engine->call_budget().cap(), Cap::ModelCalls);
  // Reaching the cap still ends the turn normally, after a notice naming the cap.
  EXPECT_EQ(h.lines->back(), "done EndTurn");
  EXPECT_NE(std::ranges::find(*h.lines,
                              "notice Reached the cap of 3 model calls: the last model call asks for the answer "
                              "without tools."),
            h.lines->end());
}

// The cap is 2, so the second call is the last one. The script still calls a tool there, so the
// tool is not run, no third call is made, and the turn ends with an error and no answer.
TEST(EngineCallCaps, ToolCallsAfterTheLastCallEndTheTurnWithAnError) {
  Harness h;
  auto engine = h.builder(tools_then(10, "never reached"))
                    .capability(std::make_shared<EchoCapability>("echo"))
                    .call_limits({2, std::nullopt, {}, "answer now"})
                    .build();
  engine->user_turn("go");

  EXPECT_EQ(h.adapter->requests().size(), 2u);
  EXPECT_EQ(final_text(engine->brain().state().log()), std::nullopt);
  EXPECT_EQ(h.lines->back(),
            R"(done Error("{\"message\":\"the model called tools after the last call allowed by the cap of 2 model )"
            R"(calls; no further call is made\"}"))");
}

// One tool turn spends $0.1, which reaches the 0.1 cap exactly, so the second call is the last one
// and goes out without tools. Its scripted answer ends the turn.
TEST(EngineCallCaps, TheCostCapMakesTheNextCallTheLast) {
  Harness h;
  // Each scripted call reports 100 input tokens: $0.1 at $1000 per million.
  auto engine = h.builder(tools_then(1, "cheap enough"))
                    .capability(std::make_shared<EchoCapability>("echo"))
                    .call_limits({std::nullopt, 0.1, kDearInput, "answer now"})
                    .build();
  engine->user_turn("go");

  const auto requests = h.adapter->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[1].tools.empty());
  EXPECT_EQ(final_text(engine->brain().state().log()), "cheap enough");
  EXPECT_EQ(engine->call_budget().cap(), Cap::Cost);
}

// With no limits, all 30 tool turns run and the answer comes on request 31, with no cap reported.
TEST(EngineCallCaps, WithoutLimitsTheModelDecidesWhenToStop) {
  Harness h;
  auto engine = h.builder(tools_then(30, "done")).capability(std::make_shared<EchoCapability>("echo")).build();
  engine->user_turn("go");
  EXPECT_EQ(h.adapter->requests().size(), 31u);
  EXPECT_EQ(engine->call_budget().cap(), std::nullopt);
  EXPECT_EQ(final_text(engine->brain().state().log()), "done");
}

}  // namespace
}  // namespace zorv::host
