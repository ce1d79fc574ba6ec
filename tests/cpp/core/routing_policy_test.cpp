/*
 * Checks RoutingPolicy, which picks the small, medium or big model selector for a turn from
 * RoutingInputs and the newest user message, and explain_model_choice, which names the rules
 * behind a given selector. A local LogBuilder writes logs of user messages and tool results, and
 * brain_inputs derives inputs from such a log the way a turn would, so choice and explanation are
 * checked on real logs as well as on hand-made inputs. The cases fix the precedence: an override
 * wins, then a fixed phase, then a short naming or classification prompt, then the escalations to
 * big, and medium otherwise. Further tests cover configurable tiers and thresholds, equality, and
 * the operations that pass through to the wrapped StaticPolicy.
 */
#include "core/policy/routing.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/policy/context_plan.hpp"
#include "core/policy/routing_inputs.hpp"
#include "core/policy/static.hpp"
#include "core/state.hpp"

namespace zorv::core {
namespace {

using Reasons = std::vector<std::string>;

// Shorthand for a selector by name; tiers and expected choices in these tests are all compared as
// such selectors.
ModelSelector named(const char* name) { return ModelSelector::named(name); }

// Builds a log entry by entry, handing out sequence numbers and operation ids in order.
class LogBuilder {
 public:
  // The token estimate is one per four bytes plus one, so "q" gives 1 and a 160-byte prompt gives
  // 41.
  LogBuilder& user(std::string text) {
    const auto tokens = static_cast<std::uint32_t>(text.size() / 4 + 1);
    return push(record::UserMessage{std::move(text), tokens});
  }
  // Each result takes the next operation id and its call id repeats that number, so the results of
  // one log never share ids.
  LogBuilder& tool(Json result) {
    const OpId op{next_op_++};
    return push(
        record::ToolResult{op, "docs_read", "call-" + std::to_string(op.value), std::move(result), std::nullopt, 8});
  }
  // Returns a copy, so the builder can keep growing after a log has been taken.
  Log build() const { return log_; }
  BrainState state() const { return BrainState::from_log(log_); }

 private:
  // The sequence number is the entry's index, starting at 0, and the timestamp is 1000 past it, so
  // both rise by one per entry.
  LogBuilder& push(Record record) {
    const std::uint64_t seq = log_.size();
    log_.push_back(LogEntry{Seq{seq}, Timestamp{1000 + seq}, std::move(record)});
    return *this;
  }
  Log log_;
  // Counted apart from sequence numbers because tool results are the only entries given operation
  // ids.
  std::uint64_t next_op_ = 0;
};

// A state whose log holds one user message, enough for the text rules when the other inputs are
// supplied by hand.
BrainState user_state(const std::string& text) { return LogBuilder().user(text).state(); }

// The inputs the brain computes for its next turn over this log, with `used_tokens` of a
// 128000-token context in use.
RoutingInputs brain_inputs(const BrainState& state, std::uint64_t used_tokens) {
  // Only used tokens are set, so pressure is used_tokens/128000: 121600 gives 0.95 and 108800
  // exactly 0.85.
  ContextBudgetTotals totals;
  totals.used_tokens = used_tokens;
  const ContextPlan plan = ContextPlan::make(TokenBudget{128000}, {}, totals, {}, {});
  // The phase is derived from the log, as it would be for a real turn, not fixed by the caller.
  return RoutingInputs::from_state(state, plan, next_routing_phase(state.log()));
}

// Fields in positional order; the override defaults to none, so most cases leave it out.
RoutingInputs inputs(RoutingPhase phase, ToolRisk risk, float pressure, std::uint32_t failures,
                     std::optional<ModelSelector> override_selector = std::nullopt) {
  return RoutingInputs{phase, risk, pressure, failures, std::move(override_selector)};
}

// `text` padded with 'x' to exactly `bytes` bytes.
std::string padded(std::string text, std::size_t bytes) {
  // resize also cuts a longer text down, so the result is exactly `bytes` long in either
  // direction.
  text.resize(bytes, 'x');
  return text;
}

// Joins `times` copies of `piece`; zero times gives an empty string.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The small signal needs a keyword or a leading summary phrase and at most 160 bytes of text,
// while the big signal has no length limit, as the 5000-byte case shows; both ignore ASCII case,
// and one text can raise both.
TEST(RoutingTextTask, KeywordSignals) {
  struct Case {
    std::string text;
    bool small;
    bool big;
  };
  const std::vector<Case> cases = {
      {"Explain the parser", false, false},
      {"Name this function", true, false},
      {"NAME THIS FUNCTION", true, false},
      {"Give this a session title", true, false},
      {"Please title this chat", true, false},
      {"Classify the error", true, false},
      {"Categorize these pages", true, false},
      {"Yes/No: is it cached?", true, false},
      {"A quick summary please", true, false},
      {"Summarize this page", true, false},
      // The summary phrase counts only at the very start.
      {"Please summarize this page", false, false},
      {" summarize this page", false, false},
      {"Summarize this and migrate it", true, true},
      {"Plan the migration across the repo", false, true},
      {"Plan the migration", false, false},
      {"A REPO-WIDE rename", false, true},
      {"A large refactor of the lexer", false, true},
      {"The request is ambiguous", false, true},
      {"Describe the Architecture", false, true},
      {"Record the design decision", false, true},
      {"This needs hard reasoning", false, true},
      {"", false, false},
      {padded("name this ", 160), true, false},
      {padded("name this ", 161), false, false},
      // The limit counts bytes, not characters: 89 characters, 169 bytes.
      {repeat("\xC3\xA9", 80) + "name this", false, false},
      {padded("architecture ", 5000), false, true},
      {padded("name this architecture ", 161), false, true},
  };
  for (const auto& c : cases) {
    // Long texts are cut to 60 bytes in the trace so failure messages stay readable.
    SCOPED_TRACE(c.text.size() > 60 ? c.text.substr(0, 60) + "..." : c.text);
    EXPECT_EQ(is_small_text_task(c.text), c.small);
    EXPECT_EQ(is_big_text_task(c.text), c.big);
  }
}

// Lower-casing touches only A to Z, so a non-ASCII letter inside a keyword breaks the match, while
// one elsewhere in the text leaves the keyword found.
TEST(RoutingTextTask, LowerCasesAsciiLettersOnly) {
  // U+0130 (capital I with dot above) is not an ASCII letter, so it never becomes "i".
  EXPECT_FALSE(is_big_text_task("ARCH\xC4\xB0TECTURE"));
  EXPECT_FALSE(
      is_small_text_task("CLASS\xC4\xB0"
                         "FY"));
  EXPECT_TRUE(is_big_text_task("\xC3\x89tude: ARCHITECTURE"));
}

// Routing over real logs, with the inputs the brain computes from them.
TEST(RoutingPolicyChoice, RoutesTurnsFromTheLog) {
  struct Case {
    const char* name;
    Log log;
    std::uint64_t used_tokens;
    ModelSelector expected;
    Reasons reasons;
  };
  // An "error" other than permission_denied makes a failure; the denied result never counts as
  // one, and the ok result carries no error at all.
  const Json failed = {{"error", "no such file"}};
  const Json denied = {{"error", "permission_denied"}};
  const Json ok = {{"matches", Json::array()}};
  // In "two failures" the newest result is fine, so risk is ReadOnly and only the count of 2
  // reaches the threshold; with a denial in place of one failure the count is 1 and nothing
  // escalates. A denied newest result stays medium, a failed one picks big, and a plain-string
  // result is passed over so the failure before it still decides. Pressure escalates at
  // 108800/128000 = 0.85 exactly, but not one token below.
  const std::vector<Case> cases = {
      {"default turn",
       LogBuilder().user("Explain the parser").build(),
       0,
       named("medium"),
       {"default interaction tier"}},
      {"naming task",
       LogBuilder().user("Name this function").build(),
       0,
       named("small"),
       {"quick naming/classification task uses small tier"}},
      {"naming task at the limit",
       LogBuilder().user(padded("Name this function ", 160)).build(),
       0,
       named("small"),
       {"quick naming/classification task uses small tier"}},
      {"naming task too long",
       LogBuilder().user(padded("Name this function ", 161)).build(),
       0,
       named("medium"),
       {"default interaction tier"}},
      {"repo-wide plan",
       LogBuilder().user("Plan the migration across the repo").build(),
       0,
       named("big"),
       {"hard repo-wide/architecture prompt"}},
      {"small check comes first",
       LogBuilder().user("Summarize this and migrate it").build(),
       0,
       named("small"),
       {"quick naming/classification task uses small tier"}},
      {"two failures",
       LogBuilder().user("Explain the parser").tool(failed).tool(failed).tool(ok).build(),
       0,
       named("big"),
       {"recent failure count 2 >= threshold 2"}},
      {"a denial is no failure",
       LogBuilder().user("Explain the parser").tool(denied).tool(failed).tool(ok).build(),
       0,
       named("medium"),
       {"default interaction tier"}},
      {"newest result denied",
       LogBuilder().user("Explain the parser").tool(denied).build(),
       0,
       named("medium"),
       {"default interaction tier"}},
      {"newest result failed",
       LogBuilder().user("Explain the parser").tool(failed).build(),
       0,
       named("big"),
       {"recent tool risk is Failed"}},
      {"plain string result skipped",
       LogBuilder().user("Explain the parser").tool(failed).tool("plain text").build(),
       0,
       named("big"),
       {"recent tool risk is Failed"}},
      {"newest user message decides",
       LogBuilder().user("Plan the migration across the repo").tool(ok).user("Explain the parser").build(),
       0,
       named("medium"),
       {"default interaction tier"}},
      {"naming beats failures",
       LogBuilder().user("Name this function").tool(failed).tool(failed).build(),
       0,
       named("small"),
       {"quick naming/classification task uses small tier"}},
      {"pressure 0.95",
       LogBuilder().user("Explain the parser").build(),
       121600,
       named("big"),
       {"context pressure 0.95 >= threshold 0.85"}},
      {"pressure at the threshold",
       LogBuilder().user("Explain the parser").build(),
       108800,
       named("big"),
       {"context pressure 0.85 >= threshold 0.85"}},
      {"pressure just below",
       LogBuilder().user("Explain the parser").build(),
       108799,
       named("medium"),
       {"default interaction tier"}},
      {"no user message", LogBuilder().tool(ok).build(), 0, named("medium"), {"default interaction tier"}},
  };
  const RoutingPolicy policy;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BrainState state = BrainState::from_log(c.log);
    // Inputs come from the same state the policy reads, so risk, failure count and pressure here
    // follow from the log and used_tokens alone.
    const RoutingInputs in = brain_inputs(state, c.used_tokens);
    const ModelSelector chosen = policy.choose_model(state, in);
    EXPECT_EQ(chosen, c.expected);
    // The explanation is asked for the selector just chosen, so it must name the rule that
    // actually fired.
    EXPECT_EQ(policy.explain_model_choice(state, in, chosen), c.reasons);
  }
}

TEST(RoutingPolicyChoice, RoutesFromTheInputs) {
  struct Case {
    const char* name;
    std::string user;
    RoutingInputs in;
    ModelSelector expected;
    Reasons reasons;
  };
  // A NaN pressure compares false against the threshold, so it never escalates.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // When every big signal holds, all are listed in the order failures, tool risk, pressure,
  // prompt, with pressure shown to two decimals; ToolFollowup, Denied and Permissioned add no
  // reason of their own.
  const std::vector<Case> cases = {
      {"every big reason, in order",
       "Revisit the architecture",
       inputs(RoutingPhase::Normal, ToolRisk::Failed, 0.91F, 3),
       named("big"),
       {"recent failure count 3 >= threshold 2", "recent tool risk is Failed",
        "context pressure 0.91 >= threshold 0.85", "hard repo-wide/architecture prompt"}},
      {"follow-up turns route like normal ones",
       "Revisit the architecture",
       inputs(RoutingPhase::ToolFollowup, ToolRisk::ReadOnly, 1.0F, 0),
       named("big"),
       {"context pressure 1.00 >= threshold 0.85", "hard repo-wide/architecture prompt"}},
      {"a NaN pressure does not escalate",
       "Explain the parser",
       inputs(RoutingPhase::Normal, ToolRisk::None, nan, 0),
       named("medium"),
       {"default interaction tier"}},
      {"denied does not escalate",
       "Explain the parser",
       inputs(RoutingPhase::Normal, ToolRisk::Denied, 0.0F, 1),
       named("medium"),
       {"default interaction tier"}},
      {"permissioned does not escalate",
       "Explain the parser",
       inputs(RoutingPhase::ToolFollowup, ToolRisk::Permissioned, 0.5F, 0),
       named("medium"),
       {"default interaction tier"}},
  };
  const RoutingPolicy policy;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BrainState state = user_state(c.user);
    const ModelSelector chosen = policy.choose_model(state, c.in);
    EXPECT_EQ(chosen, c.expected);
    EXPECT_EQ(policy.explain_model_choice(state, c.in, chosen), c.reasons);
  }
}

// Each fixed phase picks the configured small field, set to "tiny" here so the test tells that
// field apart from the "small" name.
TEST(RoutingPolicyChoice, FixedPhasesUseTheSmallTier) {
  struct Case {
    RoutingPhase phase;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {RoutingPhase::Compaction, "compaction uses small tier"},
      {RoutingPhase::PermissionJudge, "permission judge uses small tier"},
      {RoutingPhase::SessionTitle, "session title uses small tier"},
      {RoutingPhase::QuickClassification, "quick classification uses small tier"},
  };
  RoutingPolicy policy;
  policy.small = named("tiny");
  // Every escalation signal at once: the phase still wins.
  const BrainState state = user_state("Plan the migration across the repo");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.phase)));
    const RoutingInputs in = inputs(c.phase, ToolRisk::Failed, 1.0F, 9);
    EXPECT_EQ(policy.choose_model(state, in), named("tiny"));
    // The phase explains the choice whatever the selector.
    for (const ModelSelector& chosen : {named("tiny"), named("big"), named("medium")}) {
      EXPECT_EQ(policy.explain_model_choice(state, in, chosen), Reasons{c.reason});
    }
  }
}

// An override is returned as given, even a name matching no tier, and it takes precedence over
// failure escalation and over a fixed phase; the explanation then names only the override.
TEST(RoutingPolicyChoice, OverrideIsUsedAndExplained) {
  struct Case {
    const char* name;
    RoutingInputs in;
    ModelSelector expected;
  };
  const std::vector<Case> cases = {
      {"small in a normal turn", inputs(RoutingPhase::Normal, ToolRisk::None, 0.0F, 0, named("small")), named("small")},
      {"beats the failure escalation", inputs(RoutingPhase::ToolFollowup, ToolRisk::Failed, 0.99F, 5, named("medium")),
       named("medium")},
      {"beats a fixed phase", inputs(RoutingPhase::Compaction, ToolRisk::None, 0.0F, 0, named("custom")),
       named("custom")},
  };
  const RoutingPolicy policy;
  const BrainState state = user_state("Plan the migration across the repo");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ModelSelector chosen = policy.choose_model(state, c.in);
    EXPECT_EQ(chosen, c.expected);
    EXPECT_EQ(policy.explain_model_choice(state, c.in, chosen), Reasons{"manual per-turn tier override"});
  }
}

// The override is the reason only when the chosen selector equals it; otherwise the explanation
// falls to the rule the chosen selector matches, here the default tier and then the session-title
// phase.
TEST(RoutingPolicyChoice, OverrideThatWasNotChosenIsNotTheReason) {
  const RoutingPolicy policy;
  const BrainState state = user_state("Explain the parser");
  EXPECT_EQ(policy.explain_model_choice(state, inputs(RoutingPhase::Normal, ToolRisk::None, 0.0F, 0, named("small")),
                                        named("medium")),
            Reasons{"default interaction tier"});
  EXPECT_EQ(policy.explain_model_choice(
                state, inputs(RoutingPhase::SessionTitle, ToolRisk::None, 0.0F, 0, named("big")), named("small")),
            Reasons{"session title uses small tier"});
}

// A selector the policy would not have chosen is still explained by the rule it matches.
TEST(RoutingPolicyChoice, ExplainsAnySelector) {
  struct Case {
    std::string user;
    RoutingInputs in;
    ModelSelector chosen;
    Reasons reasons;
  };
  const RoutingInputs quiet = inputs(RoutingPhase::Normal, ToolRisk::None, 0.0F, 0);
  // "small" on a plain prompt gets the generic small reason but on a naming prompt the naming
  // reason; a selector equal to no tier is explained as the default tier even when the text is a
  // naming task.
  const std::vector<Case> cases = {
      {"Explain the parser", quiet, named("small"), {"small tier selected by routing policy"}},
      {"Name this function", quiet, named("small"), {"quick naming/classification task uses small tier"}},
      {"Explain the parser", quiet, named("big"), {"big tier selected by routing policy"}},
      {"Explain the parser", quiet, named("other"), {"default interaction tier"}},
      {"Name this function", quiet, named("other"), {"default interaction tier"}},
  };
  const RoutingPolicy policy;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + " / " + c.chosen.name);
    EXPECT_EQ(policy.explain_model_choice(user_state(c.user), c.in, c.chosen), c.reasons);
  }
}

// When two tiers hold one selector, the explanation names small over big and big over the default:
// a quiet turn that picks medium is explained as small or big when medium equals them, and two
// failures that pick big are explained as small when big equals small.
TEST(RoutingPolicyChoice, EqualTiersAreExplainedByTheFirstMatchingRule) {
  struct Case {
    const char* name;
    std::function<void(RoutingPolicy&)> configure;
    RoutingInputs in;
    ModelSelector expected;
    Reasons reasons;
  };
  const RoutingInputs quiet = inputs(RoutingPhase::Normal, ToolRisk::None, 0.0F, 0);
  const std::vector<Case> cases = {
      {"medium equal to small",
       [](RoutingPolicy& p) { p.medium = p.small; },
       quiet,
       named("small"),
       {"small tier selected by routing policy"}},
      {"medium equal to big",
       [](RoutingPolicy& p) { p.medium = p.big; },
       quiet,
       named("big"),
       {"big tier selected by routing policy"}},
      {"small equal to big",
       [](RoutingPolicy& p) { p.small = p.big = named("one"); },
       inputs(RoutingPhase::Normal, ToolRisk::None, 0.0F, 2),
       named("one"),
       {"small tier selected by routing policy"}},
  };
  const BrainState state = user_state("Explain the parser");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoutingPolicy policy;
    c.configure(policy);
    const ModelSelector chosen = policy.choose_model(state, c.in);
    EXPECT_EQ(chosen, c.expected);
    EXPECT_EQ(policy.explain_model_choice(state, c.in, chosen), c.reasons);
  }
}

// Both comparisons are inclusive: with the failure threshold at 3, two failures stay medium and
// three pick big, pressure 0.6 passes 0.5, and the reason text shows the configured thresholds.
TEST(RoutingPolicyChoice, ThresholdsAreConfigurable) {
  RoutingPolicy policy;
  policy.recent_failure_threshold = 3;
  policy.context_pressure_threshold = 0.5F;
  const BrainState state = user_state("Explain the parser");

  const RoutingInputs two_failures = inputs(RoutingPhase::Normal, ToolRisk::ReadOnly, 0.0F, 2);
  EXPECT_EQ(policy.choose_model(state, two_failures), named("medium"));

  const RoutingInputs three_failures = inputs(RoutingPhase::Normal, ToolRisk::ReadOnly, 0.0F, 3);
  EXPECT_EQ(policy.choose_model(state, three_failures), named("big"));
  EXPECT_EQ(policy.explain_model_choice(state, three_failures, named("big")),
            Reasons{"recent failure count 3 >= threshold 3"});

  const RoutingInputs pressured = inputs(RoutingPhase::Normal, ToolRisk::None, 0.6F, 0);
  EXPECT_EQ(policy.choose_model(state, pressured), named("big"));
  EXPECT_EQ(policy.explain_model_choice(state, pressured, named("big")),
            Reasons{"context pressure 0.60 >= threshold 0.50"});
}

// The free functions give the default tier names and thresholds, and a default policy equals one
// built from a default StaticPolicy.
TEST(RoutingPolicyConstruction, DefaultsAndTheBaseModel) {
  EXPECT_EQ(small_selector(), named("small"));
  EXPECT_EQ(medium_selector(), named("medium"));
  EXPECT_EQ(big_selector(), named("big"));
  EXPECT_EQ(default_failure_threshold(), 2U);
  EXPECT_EQ(default_context_pressure_threshold(), 0.85F);

  const RoutingPolicy defaults;
  EXPECT_EQ(defaults.base, StaticPolicy{});
  EXPECT_EQ(defaults.small, named("small"));
  EXPECT_EQ(defaults.medium, named("medium"));
  EXPECT_EQ(defaults.big, named("big"));
  EXPECT_EQ(defaults.recent_failure_threshold, 2U);
  EXPECT_EQ(defaults.context_pressure_threshold, 0.85F);
  EXPECT_EQ(defaults, RoutingPolicy(StaticPolicy{}));

  // The medium tier is the base's model, not the "medium" name.
  const RoutingPolicy docs(StaticPolicy{}.with_model(named("docs")).with_system_prompt("Answer."));
  // The base model "docs" becomes the medium tier, so a quiet turn picks it, while small and big
  // keep their default names.
  EXPECT_EQ(docs.medium, named("docs"));
  EXPECT_EQ(docs.base.model, named("docs"));
  EXPECT_EQ(docs.base.system, std::optional<std::string>("Answer."));
  EXPECT_EQ(docs.small, named("small"));
  EXPECT_EQ(docs.big, named("big"));
  EXPECT_EQ(docs.choose_model(user_state("Explain the parser"), inputs(RoutingPhase::Normal, ToolRisk::None, 0.0F, 0)),
            named("docs"));
}

// Each change is applied to two fresh policies: differing from a default shows the field is
// compared, and the two matching shows equality goes by value.
TEST(RoutingPolicyConstruction, EqualityComparesEveryField) {
  const std::vector<std::pair<const char*, std::function<void(RoutingPolicy&)>>> changes = {
      {"base", [](RoutingPolicy& p) { p.base.permissioned = {"docs_write"}; }},
      {"small", [](RoutingPolicy& p) { p.small = named("tiny"); }},
      {"medium", [](RoutingPolicy& p) { p.medium = named("docs"); }},
      {"big", [](RoutingPolicy& p) { p.big = named("huge"); }},
      {"failure threshold", [](RoutingPolicy& p) { p.recent_failure_threshold = 3; }},
      {"pressure threshold", [](RoutingPolicy& p) { p.context_pressure_threshold = 0.9F; }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    RoutingPolicy changed;
    change(changed);
    RoutingPolicy changed_alike;
    change(changed_alike);
    EXPECT_FALSE(changed == RoutingPolicy{});
    EXPECT_TRUE(changed == changed_alike);
  }
}

// Everything but model choice comes from the wrapped policy, whatever the tiers say.
TEST(RoutingPolicyDelegation, OtherOperationsAnswerAsTheBase) {
  // The skill, the versioned write tool and the agent give the base distinct answers for distinct
  // names.
  SkillDescriptor review{"review", "Code review", std::string("Reviews a change"), "Look closely.", 12};
  ToolSchema write{"docs_write", "Writes a document", Json::object(), ToolVersioning{"path", std::string("version")}};
  ToolSchema read{"docs_read", "Reads a document", Json::object(), std::nullopt};
  StaticPolicy base = StaticPolicy{}
                          .with_model(named("docs"))
                          .with_tools({read, write})
                          .with_permissioned({"docs_write"})
                          .with_background({"docs_index"})
                          .with_agent("helper", seed::ForkAt{3})
                          .with_skills({review})
                          .with_system_prompt("Answer from the documents.");
  // A 100-token budget with a 50 percent high-water mark gives a high-water value of 50, checked
  // below.
  base.context_budget_tokens = TokenBudget{100};
  base.compaction_high_water_percent = 50;

  RoutingPolicy routing(base);
  routing.small = named("tiny");
  routing.big = named("huge");
  // Calls go through the TurnPolicy reference, so they use the interface the routing policy
  // presents rather than its concrete type.
  const TurnPolicy& policy = routing;

  // The fixture gives the base different answers for different names, so a delegation that
  // ignored its argument would show.
  ASSERT_TRUE(base.needs_permission("docs_write"));
  ASSERT_TRUE(base.is_background("docs_index"));
  ASSERT_TRUE(base.agent_seed("helper").has_value());
  ASSERT_TRUE(base.activate_skill("skill__review").has_value());
  ASSERT_TRUE(base.capability_versioning("docs_write").has_value());
  // "unknown" matches nothing in the base, so its answers check the negative path as well.
  for (const char* name : {"docs_read", "docs_write", "docs_index", "helper", "skill__review", "unknown"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(policy.needs_permission(name), base.needs_permission(name));
    EXPECT_EQ(policy.is_background(name), base.is_background(name));
    EXPECT_EQ(policy.agent_seed(name), base.agent_seed(name));
    EXPECT_EQ(policy.activate_skill(name), base.activate_skill(name));
    EXPECT_EQ(policy.capability_versioning(name), base.capability_versioning(name));
  }

  // Each message is padded to 160 bytes, an estimate of 41 tokens, so the three total 123 tokens
  // against a 100-token budget.
  const Log log = LogBuilder()
                      .user(padded("First question ", 160))
                      .user(padded("Second question ", 160))
                      .user(padded("Third question ", 160))
                      .build();
  const BrainState state = BrainState::from_log(log);
  EXPECT_EQ(policy.context_budget(state), TokenBudget{100});
  // A zero budget is checked alongside the base budget and a large one.
  for (const TokenBudget budget : {TokenBudget{100}, TokenBudget{0}, TokenBudget{128000}}) {
    SCOPED_TRACE(budget.max_tokens);
    EXPECT_EQ(policy.compaction_high_water(state, budget), base.compaction_high_water(state, budget));
  }
  EXPECT_EQ(policy.compaction_high_water(state, TokenBudget{100}), std::optional<std::uint64_t>(50));

  // The base's plan and compaction span are the expected values; the span must exist so the
  // comparison covers a real target.
  const ContextPlan plan = base.project_context(log, TokenBudget{100});
  EXPECT_EQ(policy.project_context(log, TokenBudget{100}), plan);
  const auto target = base.select_compaction_span(log, plan);
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(policy.select_compaction_span(log, plan), target);
}

}  // namespace
}  // namespace zorv::core
