// The static turn policy: builders, configuration queries, the high-water mark, and skills as tools.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/policy/static.hpp"
#include "core/state.hpp"

namespace zorv::core {
namespace {

// Only id, title and summary vary; the remaining skill fields stay fixed so that equal arguments
// build equal skills.
SkillDescriptor skill(std::string id, std::string title = "Title", std::optional<std::string> summary = std::nullopt) {
  return SkillDescriptor{std::move(id), std::move(title), std::move(summary), "do the thing", 5};
}

// Every tool gets the same description and an empty object for parameters, and only name and
// versioning vary.
ToolSchema tool(std::string name, std::optional<ToolVersioning> versioning = std::nullopt) {
  return ToolSchema{std::move(name), "a tool", Json::object(), std::move(versioning)};
}

// Letters, digits, '-' and '_' are kept and any other valid character becomes one underscore;
// malformed input becomes one underscore per byte, and an empty id becomes "skill".
TEST(SkillSanitize, ReplacesEachCharacterNotEachByte) {
  struct Case {
    std::string id;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", "skill"},
      {"Ab-9_z", "Ab-9_z"},
      {"code review", "code_review"},
      {"a.b/\xc3\xa7", "a_b__"},           // ç is two bytes, one character
      {"\xe6\x97\xa5\xe6\x9c\xac", "__"},  // two three-byte characters
      {"x\xf0\x9f\x98\x80y", "x_y"},       // one four-byte character
      {"\xff", "_"},                       // a byte that starts nothing
      {"\x80x", "_x"},                     // stray continuation byte
      {"a\xc3", "a_"},                     // sequence cut short at the end
      {"\xe2\x82z", "__z"},                // cut short before an ASCII letter: one per byte
      {"\xc0\xaf", "__"},                  // overlong form of '/'
      {"\xed\xa0\x80", "___"},             // encoded surrogate
      {"\xf4\x90\x80\x80", "____"},        // beyond U+10FFFF
  };
  for (const auto& [id, expected] : cases) {
    // PrintToString renders the id with escapes, so a failing case with raw bytes stays readable.
    EXPECT_EQ(sanitize_skill_id(id), expected) << testing::PrintToString(id);
  }
}

TEST(SkillTool, NameCarriesPrefixAndSanitizedId) {
  // The tool name is "skill__" followed by the sanitized id, so an empty id gives "skill__skill".
  EXPECT_EQ(skill("code review").tool_name(), "skill__code_review");
  EXPECT_EQ(skill("").tool_name(), "skill__skill");
  EXPECT_EQ(skill("a.b/\xc3\xa7").tool_name(), "skill__a_b__");
}

// The title is shown in backticks; a non-empty summary follows a colon, while an empty or absent
// one leaves a sentence ending in a period.
TEST(SkillTool, DescriptionUsesSummaryOnlyWhenNonEmpty) {
  struct Case {
    std::optional<std::string> summary;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Checks a diff for bugs", "Activate the `Code Review` skill: Checks a diff for bugs"},
      {"", "Activate the `Code Review` skill."},
      {std::nullopt, "Activate the `Code Review` skill."},
  };
  for (const auto& [summary, expected] : cases) {
    const ToolSchema schema = skill("review", "Code Review", summary).tool_schema();
    EXPECT_EQ(schema.description, expected);
  }
}

TEST(SkillTool, SchemaAdmitsNoArgumentsAndHasNoVersioning) {
  const ToolSchema schema = skill("code review").tool_schema();
  EXPECT_EQ(schema.name, "skill__code_review");
  // Comparing the compact text pins the exact schema: an object with no properties that rejects
  // any extra property.
  EXPECT_EQ(compact(schema.parameters), R"({"additionalProperties":false,"properties":{},"type":"object"})");
  EXPECT_FALSE(schema.versioning.has_value());
}

// With nothing configured, the 128000-token budget at the default 90 % gives 128000 * 90 / 100 =
// 115200 as the high-water mark.
TEST(StaticPolicy, DefaultsAnswerMediumWithNothingConfigured) {
  const StaticPolicy policy;
  const BrainState state;
  EXPECT_EQ(policy.choose_model(state, RoutingInputs{}), ModelSelector::named("medium"));
  EXPECT_EQ(policy.context_budget(state).max_tokens, 128000u);
  EXPECT_EQ(policy.compaction_high_water(state, policy.context_budget(state)), std::optional<std::uint64_t>(115200));
  EXPECT_TRUE(policy.advertised_tools().empty());
  EXPECT_FALSE(policy.needs_permission("docs_read"));
  EXPECT_FALSE(policy.is_background("docs_read"));
  EXPECT_FALSE(policy.agent_seed("docs_read").has_value());
  EXPECT_FALSE(policy.activate_skill("skill__skill").has_value());
  EXPECT_FALSE(policy.capability_versioning("docs_read").has_value());
  EXPECT_FALSE(policy.system.has_value());
  EXPECT_EQ(policy.explain_model_choice(state, RoutingInputs{}, policy.model), std::vector<std::string>{});
}

// The static policy returns its configured model even when the inputs carry an override, unlike
// the scripted policy, which prefers the override.
TEST(StaticPolicy, ChooseModelIgnoresOverride) {
  const StaticPolicy policy = StaticPolicy{}.with_model(ModelSelector::named("docs"));
  RoutingInputs inputs;
  inputs.override_selector = ModelSelector::named("small");
  EXPECT_EQ(policy.choose_model(BrainState{}, inputs), ModelSelector::named("docs"));
}

// The mark is budget * min(percent, 100) / 100, with a multiply that saturates and a result raised
// to at least 1; a zero percent or zero budget gives nullopt.
TEST(StaticPolicy, HighWaterMarkSaturatesCapsAndFloors) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint8_t percent;
    std::uint64_t budget;
    std::optional<std::uint64_t> expected;
  };
  // For example, 50 at 1 % gives 50 / 100 = 0, raised to 1; kMax at 90 % saturates the product to
  // kMax, and dividing by 100 gives kMax / 100.
  const std::vector<Case> cases = {
      {90, 128000, 115200},
      {0, 128000, std::nullopt},  // compaction switched off
      {90, 0, std::nullopt},      // no window at all
      {250, 1000, 1000},          // capped at 100 %
      {100, 1000, 1000},
      {90, 1, 1},  // floor of 0.9 is 0, raised to 1
      {1, 50, 1},
      {90, kMax, kMax / 100},        // the product saturates instead of wrapping
      {100, kMax / 50, kMax / 100},  // saturated too: kMax / 50 * 100 overflows
  };
  for (const auto& [percent, budget, expected] : cases) {
    // A fresh policy per case keeps one row's percent from leaking into the next.
    StaticPolicy policy;
    policy.compaction_high_water_percent = percent;
    EXPECT_EQ(policy.compaction_high_water(BrainState{}, TokenBudget{budget}), expected)
        << "percent " << int{percent} << ", budget " << budget;
  }
}

// The mark comes from the budget passed in, 2000 * 90 / 100 = 1800, while context_budget still
// answers the configured 1000.
TEST(StaticPolicy, HighWaterUsesTheGivenBudgetNotTheConfiguredOne) {
  StaticPolicy policy;
  policy.context_budget_tokens = TokenBudget{1000};
  EXPECT_EQ(policy.compaction_high_water(BrainState{}, TokenBudget{2000}), std::optional<std::uint64_t>(1800));
  EXPECT_EQ(policy.context_budget(BrainState{}), TokenBudget{1000});
}

// with_agent appends even a repeated name, making three entries, and lookup returns the first pair
// for that name.
TEST(StaticPolicy, WithAgentAccumulatesAndFirstPairWins) {
  const StaticPolicy policy =
      StaticPolicy{}.with_agent("a", seed::Fresh{}).with_agent("b", seed::ForkAt{4}).with_agent("a", seed::ForkFull{});
  ASSERT_EQ(policy.agents.size(), 3u);
  EXPECT_EQ(policy.agent_seed("a"), std::optional<AgentSeed>(seed::Fresh{}));
  EXPECT_EQ(policy.agent_seed("b"), std::optional<AgentSeed>(seed::ForkAt{4}));
  // Lookups are case-sensitive, so "A" does not find the agent "a".
  EXPECT_FALSE(policy.agent_seed("A").has_value());
}

// Unlike with_agent, each of these builders replaces its field, so only the last call of each pair
// survives.
TEST(StaticPolicy, OtherBuildersReplaceTheirField) {
  const StaticPolicy policy = StaticPolicy{}
                                  .with_permissioned({"x"})
                                  .with_permissioned({"y"})
                                  .with_background({"bg1"})
                                  .with_background({"bg2"})
                                  .with_tools({tool("t1")})
                                  .with_tools({tool("t2")})
                                  .with_skills({skill("s1")})
                                  .with_skills({skill("s2")})
                                  .with_model(ModelSelector::named("one"))
                                  .with_model(ModelSelector::named("two"))
                                  .with_params(SamplingParams{}.with_temperature(0.5F))
                                  .with_params(SamplingParams{})
                                  .with_system_prompt("first")
                                  .with_system_prompt("");
  EXPECT_EQ(policy.permissioned, std::vector<std::string>{"y"});
  EXPECT_EQ(policy.background, std::vector<std::string>{"bg2"});
  EXPECT_EQ(policy.tools, std::vector<ToolSchema>{tool("t2")});
  EXPECT_EQ(policy.skills, std::vector<SkillDescriptor>{skill("s2")});
  EXPECT_EQ(policy.model, ModelSelector::named("two"));
  EXPECT_EQ(policy.params, SamplingParams{});
  EXPECT_EQ(policy.system, std::optional<std::string>(""));  // an empty prompt is still a prompt
}

// Names match exactly: another case, a prefix or a name from the other list all miss.
TEST(StaticPolicy, NameQueriesAreExactAndCaseSensitive) {
  const StaticPolicy policy = StaticPolicy{}.with_permissioned({"read"}).with_background({"watch"});
  EXPECT_TRUE(policy.needs_permission("read"));
  EXPECT_FALSE(policy.needs_permission("Read"));
  EXPECT_FALSE(policy.needs_permission("rea"));
  EXPECT_FALSE(policy.needs_permission("watch"));
  EXPECT_TRUE(policy.is_background("watch"));
  EXPECT_FALSE(policy.is_background("read"));
}

// Skills are found by tool name, not by id; both ids sanitize to "skill__code_review", so the one
// listed first is returned.
TEST(StaticPolicy, ActivateSkillMatchesToolNameAndFirstWins) {
  const SkillDescriptor first = skill("code review", "First");
  const SkillDescriptor second = skill("code.review", "Second");  // same tool name
  const StaticPolicy policy = StaticPolicy{}.with_skills({first, second});
  EXPECT_EQ(policy.activate_skill("skill__code_review"), std::optional<SkillDescriptor>(first));
  EXPECT_FALSE(policy.activate_skill("code review").has_value());  // the id is not the tool name
  EXPECT_FALSE(policy.activate_skill("skill__code_revie").has_value());
}

// Declared tools come first in their given order, then one schema per skill in its given order.
TEST(StaticPolicy, AdvertisedToolsAreDeclaredToolsThenSkills) {
  const StaticPolicy policy = StaticPolicy{}.with_tools({tool("b"), tool("a")}).with_skills({skill("z"), skill("y")});
  std::vector<std::string> names;
  for (const ToolSchema& schema : policy.advertised_tools()) names.push_back(schema.name);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "skill__z", "skill__y"}));
  EXPECT_EQ(policy.advertised_tools().back(), skill("y").tool_schema());
}

// Declared tools are searched first and the first with a matching name decides, even when it has
// no versioning; a skill's tool never carries versioning.
TEST(StaticPolicy, CapabilityVersioningPrefersFirstDeclaredTool) {
  const ToolVersioning edit{"path", "expected_version"};
  const ToolVersioning read{"path", std::nullopt};
  const StaticPolicy policy =
      StaticPolicy{}
          .with_tools({tool("skill__notes", edit), tool("docs_read", read), tool("docs_read", edit), tool("plain")})
          .with_skills({skill("notes"), skill("other")});
  struct Case {
    std::string name;
    std::optional<ToolVersioning> expected;
  };
  const std::vector<Case> cases = {
      {"skill__notes", edit},   // a declared tool shadows the skill of the same name
      {"docs_read", read},      // the first declaration wins
      {"plain", std::nullopt},  // declared without versioning
      {"skill__other", std::nullopt},
      {"unknown", std::nullopt},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(policy.capability_versioning(name), expected) << name;
  }
}

// Each change is applied to two fresh policies: the result must differ from the default and equal
// its twin, so every field takes part in equality.
TEST(StaticPolicy, EqualityComparesEveryField) {
  const std::vector<std::function<void(StaticPolicy&)>> changes = {
      [](StaticPolicy& p) { p.model = ModelSelector::named("big"); },
      [](StaticPolicy& p) { p.tools.push_back(tool("t")); },
      [](StaticPolicy& p) { p.permissioned.push_back("t"); },
      [](StaticPolicy& p) { p.background.push_back("t"); },
      [](StaticPolicy& p) { p.agents.emplace_back("t", seed::Fresh{}); },
      [](StaticPolicy& p) { p.skills.push_back(skill("s")); },
      [](StaticPolicy& p) { p.params.max_tokens = 10; },
      [](StaticPolicy& p) { p.system = ""; },
      [](StaticPolicy& p) { p.context_budget_tokens.max_tokens = 10; },
      [](StaticPolicy& p) { p.compaction_high_water_percent = 80; },
  };
  EXPECT_EQ(StaticPolicy{}, StaticPolicy{});
  for (std::size_t i = 0; i < changes.size(); ++i) {
    StaticPolicy changed;
    changes[i](changed);
    StaticPolicy changed_alike;
    changes[i](changed_alike);
    EXPECT_FALSE(changed == StaticPolicy{}) << "change " << i;
    EXPECT_EQ(changed, changed_alike) << "change " << i;
  }
}

}  // namespace
}  // namespace zorv::core
