// The context plan: totals by disposition and the request built from it.
#include <gtest/gtest.h>

#include "core/policy/context_plan.hpp"

namespace zorv::core {
namespace {

// A block holding a single text piece, so equal arguments build equal blocks for the comparisons
// below.
ContextBlock text_block(Role role, std::string text) { return ContextBlock{role, {content::Text{std::move(text)}}}; }

TEST(ContextPlan, TotalsCountEachDispositionAndUsedExceptOmitted) {
  ContextBudgetTotals totals;
  totals.add(disposition::Included{text_block(Role::User, "a")}, 10);
  totals.add(disposition::Referenced{text_block(Role::User, "b")}, 1);
  totals.add(disposition::Summarized{text_block(Role::Assistant, "c")}, 7);
  totals.add(disposition::Omitted{}, 30);
  // The expected totals start with the used sum, 10 + 1 + 7 = 18, which leaves out the omitted 30.
  // They then list the included, referenced, summarised and omitted sums in that order.
  EXPECT_EQ(totals, (ContextBudgetTotals{18, 10, 1, 7, 30}));
}

TEST(ContextPlan, RequestTakesNonOmittedBlocksInEntryOrder) {
  const ToolSchema tool{"docs_read", "reads", Json::object(), std::nullopt};
  std::vector<ContextPlanEntry> entries{
      {source::System{}, 0, disposition::Included{text_block(Role::System, "sys")}, "r"},
      {source::LogEntry{Seq{0}}, 3, disposition::Omitted{}, "r"},
      {source::LogEntry{Seq{1}}, 1, disposition::Referenced{text_block(Role::User, "ref")}, "r"},
      {source::LogEntry{Seq{2}}, 2, disposition::Summarized{text_block(Role::Assistant, "sum")}, "r"},
  };
  // with_extra is applied to the plan returned by make, and its value must reach the request
  // unchanged.
  const ContextPlan plan =
      ContextPlan::make(TokenBudget{}, entries, {}, {tool}, SamplingParams{}.with_temperature(0.0F))
          .with_extra(Json{{"kind", "x"}});
  const ModelRequest request = plan.to_model_request();
  // The omitted seq 0 entry drops out. The others keep the order of the entry list, whatever their
  // disposition.
  EXPECT_EQ(request.blocks, (std::vector<ContextBlock>{text_block(Role::System, "sys"), text_block(Role::User, "ref"),
                                                       text_block(Role::Assistant, "sum")}));
  EXPECT_EQ(request.tools, std::vector<ToolSchema>{tool});
  EXPECT_EQ(request.params.temperature, 0.0F);
  EXPECT_EQ(request.extra, (Json{{"kind", "x"}}));
  EXPECT_TRUE(plan.cache_hints.empty());
}

TEST(ContextPlan, AllOmittedStillCarriesToolsAndParams) {
  const ToolSchema tool{"t", "d", Json::object(), std::nullopt};
  const ContextPlan plan =
      ContextPlan::make(TokenBudget{}, {{source::LogEntry{Seq{0}}, 5, disposition::Omitted{}, "r"}}, {}, {tool},
                        SamplingParams{std::nullopt, 64});
  const ModelRequest request = plan.to_model_request();
  EXPECT_TRUE(request.blocks.empty());
  EXPECT_EQ(request.tools.size(), 1u);
  EXPECT_EQ(request.params.max_tokens, 64u);
  // Without with_extra, the request's extra is null.
  EXPECT_TRUE(request.extra.is_null());
}

TEST(ContextPlan, OnlyOmittedHasNoRequestBlock) {
  // Omitted yields a null pointer. Any other disposition yields a pointer to the block it carries,
  // checked here by its role.
  EXPECT_EQ(as_request_block(disposition::Omitted{}), nullptr);
  const ContextDisposition included = disposition::Included{text_block(Role::Tool, "x")};
  ASSERT_NE(as_request_block(included), nullptr);
  EXPECT_EQ(as_request_block(included)->role, Role::Tool);
}

}  // namespace
}  // namespace zorv::core
