// Policy documents: written forms, reading with defaults and positional forms, and decoding.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/policy/document.hpp"

namespace zorv::core {
namespace {

// The smallest static policy document: every required member and nothing else.
constexpr const char* kMinimalStatic =
    R"({"model": {"Named": "m"}, "tools": [], "permissioned": [], "background": [], "params": {}})";

// Checks how policy documents are written to JSON and read back by read_static_policy,
// read_routing_policy, read_agent_seed and read_skill_descriptor, and how decode_policy picks a
// concrete policy kind. Helpers build a minimal static document, variants of it with one member
// changed, and a StaticPolicy with every written member set. expect_round_trip writes a policy,
// turns it into a key-sorted dynamic value, and reads it back twice: once directly and once
// through reparsed text. The write cases pin exact compact text, including member order and float
// widening. The read cases pin the accepted forms (object, positional array, unknown members
// ignored) and the exact error chain of each rejection, with the outermost context first.
Json minimal_static() { return Json::parse(kMinimalStatic); }

// The minimal static document with one member replaced, added or removed (`value` discarded).
Json static_with(const char* member, const char* value) {
  // Each call parses afresh, so an edit made for one case never leaks into another.
  Json doc = minimal_static();
  // A null value means remove the member, which is how the missing-member cases are built:
  // static_with("params", nullptr) yields a document with no params at all.
  if (value == nullptr) {
    doc.erase(member);
  } else {
    // This either replaces an existing member or adds a new one, such as an unknown "future" key.
    // The value is JSON text, so a string needs its own quotes, as in R"("Be brief.")".
    doc[member] = Json::parse(value);
  }
  return doc;
}

// Builds a routing document whose base is the minimal static policy, then sets one routing-level
// member. Unlike static_with, it can only set a member, never remove one.
Json routing_with(const char* member, const char* value) {
  Json doc = {{"base", minimal_static()}};
  doc[member] = Json::parse(value);
  return doc;
}

// Sets a non-default value on each member that the written form carries: a tool with versioning
// and one without, all three seed variants, a skill with and one without a summary, a system
// prompt, and a non-default budget, percent and notes flag.
StaticPolicy full_static_policy() {
  ToolSchema versioned{"docs_write", "Writes a document.", Json::parse(R"({"type": "object", "required": ["path"]})"),
                       ToolVersioning{"path", "expected_version"}};
  ToolSchema plain{"docs_read", "Reads a document.", Json::parse(R"({"type": "object"})"), std::nullopt};
  StaticPolicy policy = StaticPolicy{}
                            .with_model(ModelSelector::named("docs"))
                            .with_tools({versioned, plain})
                            .with_permissioned({"docs_write"})
                            .with_background({"indexer", "watcher"})
                            .with_agent("explore", seed::Fresh{})
                            .with_agent("fork", seed::ForkAt{12})
                            .with_agent("clone", seed::ForkFull{})
                            .with_skills({SkillDescriptor{"lint", "Linting", "Checks style.", "Run the linter.", 40},
                                          SkillDescriptor{"plain", "Plain", std::nullopt, "Be plain.", 0}})
                            .with_params(SamplingParams{}.with_temperature(0.2F))
                            .with_system_prompt("You answer from the docs.");
  // max_tokens is written as null by default, so a number here exercises the non-null path.
  policy.params.max_tokens = 2048;
  // 64000, 75 and true differ from the written defaults of 128000, 90 and false, so a reader that
  // silently fell back to a default would fail the equality check.
  policy.context_budget_tokens = TokenBudget{64000};
  policy.compaction_high_water_percent = 75;
  policy.hook_notes_repeat_tool_results = true;
  return policy;
}

// Returns member names in the order items() yields them, which is the order the sorted-key
// assertions compare against.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Writes, stores as a dynamic value (members re-sorted, as in a trace file), and reads back.
template <class Policy, class Read>
void expect_round_trip(const Policy& policy, Read read) {
  // to_dynamic turns the insertion-ordered output into a Json whose members come out in key order,
  // so the reader sees them in a different order than written and must not depend on field order.
  const Json stored = to_dynamic(write_json(policy));
  // `read` returns a result that tests true on success and otherwise carries error(), whose
  // describe() text is printed when the assertion fails.
  auto back = read(stored);
  ASSERT_TRUE(back) << back.error().describe();
  // Whole-policy equality is the round-trip check: any member the writer drops or the reader
  // replaces with a default shows up here.
  EXPECT_EQ(*back, policy);
  // Through the stored text as well, so numbers come back the way a parser gives them.
  auto reparsed = read(Json::parse(compact(stored)));
  ASSERT_TRUE(reparsed) << reparsed.error().describe();
  EXPECT_EQ(*reparsed, policy);
}

// Pins the exact compact text of a written policy. Members appear in declaration order, and tool
// parameters come out with sorted keys ("a" before "b"). Agents are written as [name, seed] pairs
// in the order they were added, and unset optional members are written as null rather than
// omitted.
TEST(PolicyDocumentWrite, StaticPolicyEveryMemberInFieldOrder) {
  StaticPolicy policy = StaticPolicy{}
                            .with_model(ModelSelector::named("m"))
                            .with_tools({ToolSchema{"t", "d", Json::parse(R"({"b": 1, "a": 2})"), std::nullopt}})
                            .with_agent("fork", seed::ForkAt{3})
                            .with_agent("explore", seed::Fresh{})
                            .with_params(SamplingParams{}.with_temperature(0.85F));
  // 0.85F is written through its double value, 0.8500000238418579. Members that were never set
  // show their defaults: a context_budget of 128000, a percent of 90 and a notes flag of false.
  EXPECT_EQ(compact(write_json(policy)),
            R"({"model":{"Named":"m"},"tools":[{"name":"t","description":"d","parameters":{"a":2,"b":1}}],)"
            R"("permissioned":[],"background":[],"agents":[["fork",{"ForkAt":{"seq":3}}],["explore","Fresh"]],)"
            R"("skills":[],"params":{"temperature":0.8500000238418579,"max_tokens":null},"system":null,)"
            R"("context_budget":{"max_tokens":128000},"compaction_high_water_percent":90,)"
            R"("hook_notes_repeat_tool_results":false})");
}

// A routing policy built from a base alone gets small and big named "small" and "big", while
// medium takes the base model "m". The failure threshold is written as 2 and the pressure
// threshold as the widened float 0.85.
TEST(PolicyDocumentWrite, RoutingPolicyWidensTheThresholdAndSortsWhenStored) {
  RoutingPolicy policy(StaticPolicy{}.with_model(ModelSelector::named("m")));
  const OrderedJson written = write_json(policy);
  // The base is nested using the same text that write_json gives for the StaticPolicy on its own.
  EXPECT_EQ(compact(written), R"({"base":)" + compact(write_json(policy.base)) +
                                  R"(,"small":{"Named":"small"},"medium":{"Named":"m"},"big":{"Named":"big"},)"
                                  R"("recent_failure_threshold":2,"context_pressure_threshold":0.8500000238418579})");
  // Stored as a dynamic value, every object's members come out in ascending key order.
  const Json stored = to_dynamic(written);
  // Sorting applies at every depth; here it is checked at the top level and again inside the
  // nested base.
  EXPECT_EQ(keys_of(stored), (std::vector<std::string>{"base", "big", "context_pressure_threshold", "medium",
                                                       "recent_failure_threshold", "small"}));
  EXPECT_EQ(keys_of(stored.at("base")),
            (std::vector<std::string>{"agents", "background", "compaction_high_water_percent", "context_budget",
                                      "hook_notes_repeat_tool_results", "model", "params", "permissioned", "skills",
                                      "system", "tools"}));
}

// Seeds without data are written as bare strings, and ForkAt as an object holding seq. The largest
// 64-bit seq and the largest 32-bit est_tokens check that neither value is narrowed or turned
// signed; a missing summary is written as null.
TEST(PolicyDocumentWrite, SeedsAndSkills) {
  const std::vector<std::pair<OrderedJson, const char*>> cases = {
      {write_json(AgentSeed{seed::Fresh{}}), R"("Fresh")"},
      {write_json(AgentSeed{seed::ForkFull{}}), R"("ForkFull")"},
      {write_json(AgentSeed{seed::ForkAt{18446744073709551615u}}), R"({"ForkAt":{"seq":18446744073709551615}})"},
      {write_json(SkillDescriptor{"s", "T", std::nullopt, "I", 7}),
       R"({"id":"s","title":"T","summary":null,"instructions":"I","est_tokens":7})"},
      {write_json(SkillDescriptor{"s", "T", "S", "I", 4294967295u}),
       R"({"id":"s","title":"T","summary":"S","instructions":"I","est_tokens":4294967295})"},
  };
  for (const auto& [written, expected] : cases) EXPECT_EQ(compact(written), expected);
}

// A policy holding only defaults must survive writing, sorting and reading unchanged.
TEST(PolicyDocumentRoundTrip, DefaultRoutingPolicy) { expect_round_trip(RoutingPolicy{}, read_routing_policy); }

TEST(PolicyDocumentRoundTrip, FullStaticPolicy) { expect_round_trip(full_static_policy(), read_static_policy); }

// Every routing member is moved off its default. This includes the 32-bit maximum failure
// threshold and 0.1F, which has no exact binary form, so the reparsed text must give back the same
// float.
TEST(PolicyDocumentRoundTrip, RoutingPolicyWithEveryFieldChanged) {
  RoutingPolicy policy(full_static_policy());
  policy.small = ModelSelector::named("mini");
  policy.medium = ModelSelector::named("mid");
  policy.big = ModelSelector::named("max");
  policy.recent_failure_threshold = 4294967295u;
  policy.context_pressure_threshold = 0.1F;
  expect_round_trip(policy, read_routing_policy);
}

// The percent is a byte: 0, 100 and 255 all round-trip, so values above 100 are accepted. Only
// values beyond a byte, such as 256 in the error cases, are refused.
TEST(PolicyDocumentRoundTrip, PercentBounds) {
  for (std::uint8_t percent : {std::uint8_t{0}, std::uint8_t{100}, std::uint8_t{255}}) {
    SCOPED_TRACE(static_cast<int>(percent));
    StaticPolicy policy;
    policy.compaction_high_water_percent = percent;
    expect_round_trip(policy, read_static_policy);
  }
}

// decode_policy returns a pointer to a policy base, and a document without "base" decodes to a
// StaticPolicy, found with dynamic_cast. Every member the document leaves out falls back to its
// default.
TEST(PolicyDocumentDecode, MinimalStaticDocumentTakesDefaults) {
  const auto decoded = decode_policy(minimal_static());
  const auto* policy = dynamic_cast<const StaticPolicy*>(decoded.get());
  ASSERT_NE(policy, nullptr);
  StaticPolicy expected;
  expected.model = ModelSelector::named("m");
  // A document without the member was written before post-tool notes left the result out.
  expected.hook_notes_repeat_tool_results = true;
  EXPECT_EQ(*policy, expected);
  EXPECT_EQ(policy->system, std::nullopt);
  EXPECT_TRUE(policy->agents.empty());
  EXPECT_TRUE(policy->skills.empty());
  EXPECT_EQ(policy->context_budget_tokens.max_tokens, 128000u);
  EXPECT_EQ(policy->compaction_high_water_percent, 90);
}

// With a top-level "base", the document decodes to a RoutingPolicy. Tiers it leaves out take the
// names "small", "medium" and "big", so medium here is "medium", not the base model "m" that the
// constructor gave it in the write case.
TEST(PolicyDocumentDecode, BaseSelectsRoutingWithNamedTiersNotTheBaseModel) {
  const auto decoded = decode_policy(Json{{"base", minimal_static()}});
  const auto* policy = dynamic_cast<const RoutingPolicy*>(decoded.get());
  ASSERT_NE(policy, nullptr);
  EXPECT_EQ(policy->base.model, ModelSelector::named("m"));
  EXPECT_EQ(policy->small, ModelSelector::named("small"));
  EXPECT_EQ(policy->medium, ModelSelector::named("medium"));
  EXPECT_EQ(policy->big, ModelSelector::named("big"));
  EXPECT_EQ(policy->recent_failure_threshold, 2u);
  EXPECT_EQ(policy->context_pressure_threshold, 0.85F);
}

// Written output of each kind, once key-sorted, decodes back to that same kind and compares equal
// to the original.
TEST(PolicyDocumentDecode, WrittenPoliciesDecodeToTheirOwnKind) {
  const RoutingPolicy routing(full_static_policy());
  const auto as_routing = decode_policy(to_dynamic(write_json(routing)));
  ASSERT_NE(dynamic_cast<const RoutingPolicy*>(as_routing.get()), nullptr);
  EXPECT_EQ(*dynamic_cast<const RoutingPolicy*>(as_routing.get()), routing);

  const auto as_static = decode_policy(to_dynamic(write_json(full_static_policy())));
  ASSERT_NE(dynamic_cast<const StaticPolicy*>(as_static.get()), nullptr);
  EXPECT_EQ(*dynamic_cast<const StaticPolicy*>(as_static.get()), full_static_policy());
}

TEST(PolicyDocumentDecode, InvalidBaseFallsBackToTheTopLevel) {
  // A valid static policy that also carries an unreadable "base" is still that static policy.
  Json doc = minimal_static();
  // This base lacks tools, params and the other required members, so it does not read as a routing
  // policy. decode_policy instead reads the whole document as static, ignoring the extra member.
  doc["base"] = Json::parse(R"({"model": {"Named": "other"}})");
  const auto decoded = decode_policy(doc);
  const auto* policy = dynamic_cast<const StaticPolicy*>(decoded.get());
  ASSERT_NE(policy, nullptr);
  EXPECT_EQ(policy->model, ModelSelector::named("m"));
}

// Every case must yield nullptr: wrong JSON types, empty containers, a missing required member, an
// unknown variant or a percent past a byte. The invalid-base case shows the static fallback only
// helps when the top level is itself a complete static policy.
TEST(PolicyDocumentDecode, DocumentsThatDecodeToNothing) {
  const std::vector<std::pair<const char*, Json>> cases = {
      {"missing params", static_with("params", nullptr)},
      {"missing model", static_with("model", nullptr)},
      {"string", Json("policy")},
      {"number", Json(7)},
      {"null", Json()},
      {"empty object", Json::object()},
      {"empty array", Json::array()},
      {"invalid base and no static members", Json{{"base", static_with("tools", nullptr)}}},
      {"unknown selector variant", static_with("model", R"({"Tier": "m"})")},
      {"unknown seed variant", static_with("agents", R"([["a", "Spawn"]])")},
      {"percent above 255", static_with("compaction_high_water_percent", "256")},
      {"routing tier of another variant", routing_with("big", R"({"Tier": "big"})")},
  };
  for (const auto& [label, doc] : cases) {
    SCOPED_TRACE(label);
    EXPECT_EQ(decode_policy(doc), nullptr);
  }
}

// read_agent_seed accepts a bare name for variants without data, and a one-member object for
// ForkAt. The ForkAt fields may be an object, in which extra members are ignored, or a positional
// array such as [5].
TEST(PolicyDocumentRead, AgentSeeds) {
  const std::vector<std::pair<const char*, AgentSeed>> accepted = {
      {R"("Fresh")", seed::Fresh{}},
      {R"("ForkFull")", seed::ForkFull{}},
      {R"({"ForkAt": {"seq": 12}})", seed::ForkAt{12}},
      {R"({"ForkAt": {"seq": 0, "note": "ignored"}})", seed::ForkAt{0}},
      {R"({"ForkAt": [5]})", seed::ForkAt{5}},
  };
  for (const auto& [text, expected] : accepted) {
    SCOPED_TRACE(text);
    auto read = read_agent_seed(Json::parse(text));
    ASSERT_TRUE(read) << read.error().describe();
    EXPECT_EQ(*read, expected);
  }

  // chain holds the error's contexts as chain() returns them, outermost first, ending at the most
  // specific message.
  struct Rejected {
    const char* text;
    std::vector<std::string> chain;
  };
  // The messages tell apart five faults: an unknown name, a data-free variant given data, ForkAt
  // given no data, a ForkAt body of the wrong type, and anything that is neither a string nor a
  // one-member object.
  const std::vector<Rejected> rejected = {
      {R"({"ForkAt": {}})", {R"(AgentSeed: invalid variant "ForkAt")", R"(ForkAt: missing member "seq")"}},
      {R"({"ForkAt": {"seq": -1}})",
       {R"(AgentSeed: invalid variant "ForkAt")", R"(ForkAt: invalid member "seq")", "expected an unsigned integer"}},
      {R"({"ForkAt": 12})", {R"(AgentSeed: invalid variant "ForkAt")", "ForkAt: expected an object"}},
      {R"("Spawn")", {R"(AgentSeed: unknown variant "Spawn", expected "Fresh", "ForkAt" or "ForkFull")"}},
      {R"({"Spawn": {"seq": 1}})", {R"(AgentSeed: unknown variant "Spawn", expected "Fresh", "ForkAt" or "ForkFull")"}},
      {R"("ForkAt")", {R"(AgentSeed: variant "ForkAt" needs its fields, as {"ForkAt": {"seq": N}})"}},
      {R"({"Fresh": null})", {R"(AgentSeed: variant "Fresh" carries no data and is written as its bare name)"}},
      {R"({"ForkAt": {"seq": 1}, "Fresh": null})", {"AgentSeed: expected a variant name or an object with one member"}},
      {R"(3)", {"AgentSeed: expected a variant name or an object with one member"}},
  };
  for (const auto& c : rejected) {
    SCOPED_TRACE(c.text);
    auto read = read_agent_seed(Json::parse(c.text));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().chain(), c.chain);
  }
}

// A missing or null summary reads as none, and a missing est_tokens reads as 0. The positional
// form lists id, title, summary, instructions and est_tokens, and est_tokens may be left off.
TEST(PolicyDocumentRead, SkillDescriptors) {
  const std::vector<std::pair<const char*, SkillDescriptor>> accepted = {
      {R"({"id": "s", "title": "T", "instructions": "I"})", SkillDescriptor{"s", "T", std::nullopt, "I", 0}},
      {R"({"id": "s", "title": "T", "summary": null, "instructions": "I", "est_tokens": 4294967295, "x": 1})",
       SkillDescriptor{"s", "T", std::nullopt, "I", 4294967295u}},
      {R"(["s", "T", "S", "I"])", SkillDescriptor{"s", "T", "S", "I", 0}},
      {R"(["s", "T", null, "I", 9])", SkillDescriptor{"s", "T", std::nullopt, "I", 9}},
  };
  for (const auto& [text, expected] : accepted) {
    SCOPED_TRACE(text);
    auto read = read_skill_descriptor(Json::parse(text));
    ASSERT_TRUE(read) << read.error().describe();
    EXPECT_EQ(*read, expected);
  }

  // A three-element array lacks instructions and is reported by member name. est_tokens one past
  // the 32-bit maximum is refused, not wrapped, and a non-string summary is refused even though
  // the member itself is optional.
  const std::vector<std::pair<const char*, std::vector<std::string>>> rejected = {
      {R"(["s", "T", "S"])", {R"(SkillDescriptor: missing member "instructions")"}},
      {R"({"title": "T", "instructions": "I"})", {R"(SkillDescriptor: missing member "id")"}},
      {R"({"id": "s", "title": "T", "instructions": "I", "est_tokens": 4294967296})",
       {R"(SkillDescriptor: invalid member "est_tokens")", "expected an unsigned integer no larger than 4294967295"}},
      {R"({"id": "s", "title": "T", "summary": 1, "instructions": "I"})",
       {R"(SkillDescriptor: invalid member "summary")", "expected a string"}},
  };
  for (const auto& [text, chain] : rejected) {
    SCOPED_TRACE(text);
    auto read = read_skill_descriptor(Json::parse(text));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().chain(), chain);
  }
}

// Reads static policies in object and positional form. Members that may be missing take the values
// held in `defaults`, which the expected policies copy and then change.
TEST(PolicyDocumentRead, StaticPolicyMembersAndPositionalForms) {
  StaticPolicy defaults;
  defaults.model = ModelSelector::named("m");
  // Documents without the member were written before post-tool notes left the result out.
  defaults.hook_notes_repeat_tool_results = true;
  struct Case {
    const char* label;
    Json doc;
    StaticPolicy expected;
  };
  StaticPolicy with_agents = defaults;
  with_agents.agents = {{"explore", seed::Fresh{}}, {"fork", seed::ForkAt{12}}};
  // Every member is given a value other than its default, so each slot of the eleven-element array
  // below must land in the right member for the comparison to pass.
  StaticPolicy full_positional = defaults;
  full_positional.tools = {ToolSchema{"t", "d", Json::object(), std::nullopt}};
  full_positional.permissioned = {"t"};
  full_positional.background = {"b"};
  full_positional.agents = {{"clone", seed::ForkFull{}}};
  full_positional.skills = {SkillDescriptor{"s", "T", std::nullopt, "I", 0}};
  full_positional.params.temperature = 0.5F;
  full_positional.system = "sys";
  full_positional.context_budget_tokens = TokenBudget{1000};
  full_positional.compaction_high_water_percent = 255;
  full_positional.hook_notes_repeat_tool_results = false;
  StaticPolicy with_system = defaults;
  with_system.system = "Be brief.";
  // Differs from `defaults` only in the notes flag, for the document that writes the flag as false
  // explicitly.
  StaticPolicy today = defaults;
  today.hook_notes_repeat_tool_results = false;

  // Positional slots follow the written field order, so reaching params in slot seven needs agents
  // and skills present, even though the object form may omit them. Slots after params may be left
  // off, and an extra trailing element is ignored. Nested values take positional forms too: a tool
  // as [name, description, parameters], params as [temperature] and the budget as [max_tokens].
  const std::vector<Case> cases = {
      {"agents", static_with("agents", R"([["explore", "Fresh"], ["fork", {"ForkAt": {"seq": 12}}]])"), with_agents},
      {"null system is none", static_with("system", "null"), defaults},
      {"system", static_with("system", R"("Be brief.")"), with_system},
      {"unknown members ignored", static_with("future", R"({"anything": [1, 2]})"), defaults},
      {"notes that leave the result out", static_with("hook_notes_repeat_tool_results", "false"), today},
      {"positional, trailing members missing", Json::parse(R"([{"Named": "m"}, [], [], [], [], [], {}])"), defaults},
      {"positional, every member",
       Json::parse(
           R"([{"Named": "m"}, [["t", "d", {}]], ["t"], ["b"], [["clone", "ForkFull"]], [["s", "T", null, "I"]],)"
           R"( [0.5], "sys", [1000], 255, false, "ignored extra"])"),
       full_positional},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto read = read_static_policy(c.doc);
    ASSERT_TRUE(read) << read.error().describe();
    EXPECT_EQ(*read, c.expected);
  }
}

// Each chain starts with the StaticPolicy member that failed. It then adds "element N" for arrays
// and the nested type's own context, and ends with the primitive expectation.
TEST(PolicyDocumentRead, StaticPolicyErrorsNameTheMember) {
  // -1 fails the unsigned check before any range check, so its chain is shorter than the one for
  // 256. The four-element positional array is reported as missing params, the first required slot
  // it lacks.
  const std::vector<std::pair<Json, std::vector<std::string>>> rejected = {
      {static_with("params", nullptr), {R"(StaticPolicy: missing member "params")"}},
      {static_with("permissioned", nullptr), {R"(StaticPolicy: missing member "permissioned")"}},
      {Json::parse(R"([{"Named": "m"}, [], [], []])"), {R"(StaticPolicy: missing member "params")"}},
      {static_with("hook_notes_repeat_tool_results", "1"),
       {R"(StaticPolicy: invalid member "hook_notes_repeat_tool_results")", "expected a boolean"}},
      {static_with("compaction_high_water_percent", "256"),
       {R"(StaticPolicy: invalid member "compaction_high_water_percent")",
        "expected an unsigned integer no larger than 255"}},
      {static_with("compaction_high_water_percent", "-1"),
       {R"(StaticPolicy: invalid member "compaction_high_water_percent")", "expected an unsigned integer"}},
      {static_with("agents", R"([["fork", {"ForkAt": {}}]])"),
       {R"(StaticPolicy: invalid member "agents")", "element 0", R"(invalid seed of agent "fork")",
        R"(AgentSeed: invalid variant "ForkAt")", R"(ForkAt: missing member "seq")"}},
      {static_with("agents", R"([["a", "Fresh"], ["b"]])"),
       {R"(StaticPolicy: invalid member "agents")", "element 1", "expected a two-element array [name, seed]"}},
      {static_with("agents", R"([["a", "Fresh", "extra"]])"),
       {R"(StaticPolicy: invalid member "agents")", "element 0", "expected a two-element array [name, seed]"}},
      {static_with("agents", R"([[1, "Fresh"]])"),
       {R"(StaticPolicy: invalid member "agents")", "element 0", "invalid agent name", "expected a string"}},
      {static_with("model", R"({"Tier": "m"})"),
       {R"(StaticPolicy: invalid member "model")", R"(ModelSelector: unknown variant "Tier", expected "Named")"}},
      {static_with("tools", R"([{"name": "t", "description": "d"}])"),
       {R"(StaticPolicy: invalid member "tools")", "element 0", R"(ToolSchema: missing member "parameters")"}},
      {static_with("system", "5"), {R"(StaticPolicy: invalid member "system")", "expected a string"}},
      // A member that may be missing is not thereby nullable: null is read, and refused.
      {static_with("agents", "null"), {R"(StaticPolicy: invalid member "agents")", "expected an array"}},
      {static_with("context_budget", "null"),
       {R"(StaticPolicy: invalid member "context_budget")", "TokenBudget: expected an object"}},
      {static_with("hook_notes_repeat_tool_results", "null"),
       {R"(StaticPolicy: invalid member "hook_notes_repeat_tool_results")", "expected a boolean"}},
      {static_with("context_budget", "{}"),
       {R"(StaticPolicy: invalid member "context_budget")", R"(TokenBudget: missing member "max_tokens")"}},
      {static_with("params", R"({"temperature": "warm"})"),
       {R"(StaticPolicy: invalid member "params")", R"(SamplingParams: invalid member "temperature")",
        "expected a number"}},
      {Json("policy"), {"StaticPolicy: expected an object"}},
  };
  // These cases have no names, so each failure is labelled with the document's compact text.
  for (const auto& [doc, chain] : rejected) {
    SCOPED_TRACE(compact(doc));
    auto read = read_static_policy(doc);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().chain(), chain);
  }
}

// A routing document is read either as an object or as an array whose first slot is the base and
// second is small. Tiers that are not given default to the names "small", "medium" and "big", and
// the failure threshold defaults to 2.
TEST(PolicyDocumentRead, RoutingPolicyMembersAndErrors) {
  auto positional = read_routing_policy(Json::array({minimal_static(), Json::parse(R"({"Named": "s"})")}));
  ASSERT_TRUE(positional) << positional.error().describe();
  EXPECT_EQ(positional->small, ModelSelector::named("s"));
  EXPECT_EQ(positional->medium, ModelSelector::named("medium"));
  EXPECT_EQ(positional->recent_failure_threshold, 2u);

  // The integer 1 is accepted for the float pressure threshold, and the 32-bit maximum for the
  // failure threshold; the unknown member x is ignored.
  auto set = read_routing_policy(Json::parse(
      R"({"base": )" + std::string(kMinimalStatic) +
      R"(, "medium": {"Named": "mid"}, "recent_failure_threshold": 4294967295, "context_pressure_threshold": 1, "x": 0})"));
  ASSERT_TRUE(set) << set.error().describe();
  EXPECT_EQ(set->medium, ModelSelector::named("mid"));
  EXPECT_EQ(set->big, ModelSelector::named("big"));
  EXPECT_EQ(set->recent_failure_threshold, 4294967295u);
  EXPECT_EQ(set->context_pressure_threshold, 1.0F);

  // 1e39 is a valid JSON number but larger than any 32-bit float, so it is refused with its own
  // message. Tiers accept only the {"Named": ...} object, so both null and a bare string are
  // refused.
  const std::vector<std::pair<Json, std::vector<std::string>>> rejected = {
      {Json::object(), {R"(RoutingPolicy: missing member "base")"}},
      {Json{{"base", static_with("params", nullptr)}},
       {R"(RoutingPolicy: invalid member "base")", R"(StaticPolicy: missing member "params")"}},
      {routing_with("recent_failure_threshold", "4294967296"),
       {R"(RoutingPolicy: invalid member "recent_failure_threshold")",
        "expected an unsigned integer no larger than 4294967295"}},
      {routing_with("context_pressure_threshold", R"("high")"),
       {R"(RoutingPolicy: invalid member "context_pressure_threshold")", "expected a number"}},
      {routing_with("context_pressure_threshold", "1e39"),
       {R"(RoutingPolicy: invalid member "context_pressure_threshold")",
        "expected a number within the range of a 32-bit float"}},
      {routing_with("medium", "null"),
       {R"(RoutingPolicy: invalid member "medium")", R"(ModelSelector: expected an object with one member, "Named")"}},
      {routing_with("small", R"("small")"),
       {R"(RoutingPolicy: invalid member "small")", R"(ModelSelector: expected an object with one member, "Named")"}},
  };
  for (const auto& [doc, chain] : rejected) {
    SCOPED_TRACE(compact(doc));
    auto read = read_routing_policy(doc);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().chain(), chain);
  }
}

}  // namespace
}  // namespace zorv::core
