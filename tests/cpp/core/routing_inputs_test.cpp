// The signals a model choice rests on: phase, tool risk, failure count, pressure and user text.
#include <gtest/gtest.h>

#include "core/policy/context_plan.hpp"
#include "core/policy/routing_inputs.hpp"
#include "core/state.hpp"
#include "log_builder.hpp"

namespace zorv::core {
namespace {

using testing::LogBuilder;

// A result counts as a permission denial when its "error" member is exactly "permission_denied";
// the extra "reason" member shows that the denial still keeps it out of the failure count, where a
// bare "reason" would count.
const Json kDenied{{"error", "permission_denied"}, {"reason", "no"}};
// Any other "error" string makes a result a plain failure.
const Json kFailed{{"error", "file not found"}};
// With neither "error" nor "reason", this result classifies as read-only and never counts as a
// failure.
const Json kFine{{"content", "ok"}};

TEST(RoutingInputs, EmptyLogIsQuiet) {
  const Log empty;
  EXPECT_EQ(next_routing_phase(empty), RoutingPhase::Normal);
  EXPECT_EQ(recent_tool_risk(empty), ToolRisk::None);
  EXPECT_EQ(recent_failure_count(empty), 0u);
  EXPECT_EQ(recent_user_text(empty), std::nullopt);
}

// Operation ends are passed over when choosing the phase: a tool result behind two ends still
// means a follow-up turn, and a log of ends alone leaves nothing to look at, so it stays Normal.
TEST(RoutingInputs, PhaseFollowsTheNewestEntryThatIsNotAnOperationEnd) {
  struct Case {
    const char* name;
    LogBuilder log;
    RoutingPhase expected;
  };
  std::vector<Case> cases{
      {"result then ends", LogBuilder().user("q").result(kFine).ended(outcome::Ok{}).ended(outcome::Ok{}),
       RoutingPhase::ToolFollowup},
      {"user after result", LogBuilder().result(kFine).user("q"), RoutingPhase::Normal},
      {"model output", LogBuilder().user("q").output("a").ended(outcome::Ok{}), RoutingPhase::Normal},
      {"only ends", LogBuilder().ended(outcome::Ok{}), RoutingPhase::Normal},
  };
  for (const auto& c : cases) EXPECT_EQ(next_routing_phase(c.log.log()), c.expected) << c.name;
}

// Plain-string results and Ok ends are skipped, so an older entry decides; Error and Cancelled
// ends classify by payload, a denial payload giving Denied and the others Failed. The window cases
// pin its size: a result followed by 23 filler entries is the 24th newest and still counts, one
// more filler pushes it out.
TEST(RoutingInputs, ToolRiskClassifiesTheNewestClassifiableEntry) {
  struct Case {
    const char* name;
    LogBuilder log;
    ToolRisk expected;
  };
  std::vector<Case> cases{
      {"denied result", LogBuilder().result(kDenied), ToolRisk::Denied},
      {"failed result", LogBuilder().result(kFailed), ToolRisk::Failed},
      {"fine result", LogBuilder().result(kFailed).result(kFine), ToolRisk::ReadOnly},
      {"reason without error is read-only", LogBuilder().result(Json{{"reason", "x"}}), ToolRisk::ReadOnly},
      {"string result is skipped", LogBuilder().result(kFailed).result("plain text"), ToolRisk::Failed},
      {"ok end is skipped", LogBuilder().result(kDenied).ended(outcome::Ok{}), ToolRisk::Denied},
      {"error end", LogBuilder().result(kFine).ended(outcome::Error{Json("boom")}), ToolRisk::Failed},
      {"denied end", LogBuilder().ended(outcome::Error{kDenied}), ToolRisk::Denied},
      {"cancelled end", LogBuilder().result(kFine).ended(outcome::Cancelled{Json()}), ToolRisk::Failed},
      {"outside the window", LogBuilder().result(kFailed).filler(24), ToolRisk::None},
      {"last entry of the window", LogBuilder().result(kFailed).filler(23), ToolRisk::Failed},
  };
  for (const auto& c : cases) EXPECT_EQ(recent_tool_risk(c.log.log()), c.expected) << c.name;
}

// Failure counting differs from risk: a result with only a "reason" is read-only for risk yet
// counts here, denials in results or ends never count, and a cancelled end counts whatever its
// payload.
TEST(RoutingInputs, FailureCountIgnoresDenialsAndOldEntries) {
  struct Case {
    const char* name;
    LogBuilder log;
    std::uint32_t expected;
  };
  std::vector<Case> cases{
      {"two failures", LogBuilder().result(kFailed).ended(outcome::Error{kFailed}), 2},
      {"denial does not count", LogBuilder().result(kDenied).ended(outcome::Error{kDenied}).result(kFailed), 1},
      {"reason counts", LogBuilder().result(Json{{"reason", "odd"}}), 1},
      {"cancellation counts", LogBuilder().ended(outcome::Cancelled{Json("partial")}), 1},
      {"successes do not count", LogBuilder().result(kFine).ended(outcome::Ok{}).result("text"), 0},
      {"25 back is outside", LogBuilder().result(kFailed).filler(24), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(recent_failure_count(c.log.log()), c.expected) << c.name;
}

// Unlike the other signals, the user text is not bounded by the window: the newest message is
// still found behind 40 filler entries.
TEST(RoutingInputs, UserTextIsTheNewestMessageAnywhere) {
  const Log log = LogBuilder().user("first").user("second").filler(40).log();
  EXPECT_EQ(recent_user_text(log), "second");
}

// The match is case-sensitive and needs an object whose "error" member is that string; a bare
// string, or an array holding it, does not qualify.
TEST(RoutingInputs, PermissionDenialNeedsTheExactErrorString) {
  EXPECT_TRUE(is_permission_denied(kDenied));
  EXPECT_FALSE(is_permission_denied(Json{{"error", "Permission_denied"}}));
  EXPECT_FALSE(is_permission_denied(Json("permission_denied")));
  EXPECT_FALSE(is_permission_denied(Json{{"error", Json::array({"permission_denied"})}}));
}

// Sets only the used-token total and the budget, leaving everything else defaulted, so context
// pressure depends on those two numbers alone.
ContextPlan plan_with(std::uint64_t used, std::uint64_t budget) {
  ContextBudgetTotals totals;
  totals.used_tokens = used;
  return ContextPlan::make(TokenBudget{budget}, {}, totals, {}, SamplingParams{});
}

// Pressure is used over budget, snapshotted with six decimals: 121600/128000 gives 0.95 and
// 54000/128000 gives 0.421875; 900/100 is 9 and is clamped to 1, and a zero budget yields 0 rather
// than a division by zero.
TEST(RoutingInputs, PressureIsClampedAndZeroForAnEmptyBudget) {
  const BrainState state;
  struct Case {
    std::uint64_t used, budget;
    const char* snapshot;
  };
  for (const auto& c : {Case{121600, 128000, "0.950000"}, Case{54000, 128000, "0.421875"}, Case{500, 0, "0.000000"},
                        Case{900, 100, "1.000000"}}) {
    const RoutingInputs inputs = RoutingInputs::from_state(state, plan_with(c.used, c.budget), RoutingPhase::Normal);
    EXPECT_EQ(routing_inputs_snapshot(inputs)["context_pressure"], c.snapshot) << c.used << "/" << c.budget;
  }
}

// Failure count and tool risk come from the state's log (two failed results give 2 and Failed),
// pressure is 0 for 0 of 100 tokens, the phase is taken as passed, and no override is set.
TEST(RoutingInputs, FromStateReadsTheStateLogAndLeavesTheOverrideEmpty) {
  const BrainState state = BrainState::from_log(LogBuilder().result(kFailed).result(kFailed).log());
  const RoutingInputs inputs = RoutingInputs::from_state(state, plan_with(0, 100), RoutingPhase::ToolFollowup);
  EXPECT_EQ(inputs, (RoutingInputs{RoutingPhase::ToolFollowup, ToolRisk::Failed, 0.0F, 2, std::nullopt}));
}

// Members come out in alphabetical order, pressure as a string and the override as an object keyed
// by "Named"; clearing the override turns that member into null instead of removing it.
TEST(RoutingInputs, SnapshotHasFiveSortedMembers) {
  RoutingInputs inputs{RoutingPhase::ToolFollowup, ToolRisk::Denied, 0.5F, 3, ModelSelector::named("big")};
  EXPECT_EQ(compact(routing_inputs_snapshot(inputs)),
            R"({"context_pressure":"0.500000","override_selector":{"Named":"big"},"phase":"ToolFollowup",)"
            R"("recent_failures":3,"tool_risk":"Denied"})");
  inputs.override_selector.reset();
  EXPECT_TRUE(routing_inputs_snapshot(inputs)["override_selector"].is_null());
}

}  // namespace
}  // namespace zorv::core
