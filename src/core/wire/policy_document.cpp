/*
 * Reads and writes policy documents: the static policy, the routing policy that holds one as its
 * base, and the agent seeds and skill descriptors inside them. Each reader opens its object with
 * StructReader and the list of member names it accepts. It then reads the members one by one with
 * read_required, read_nullable or read_or (which gives a default when the member is absent), and
 * returns at the first failure, sometimes with added context. The writers emit the member names
 * that the readers accept. decode_policy tries the routing form first and falls back to the static
 * form.
 */
#include "core/wire/policy_document.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/json_read.hpp"
#include "base/literal.hpp"
#include "base/overloaded.hpp"
#include "core/wire/json_write.hpp"

namespace zorv::core {

namespace {

using AgentEntry = std::pair<std::string, AgentSeed>;

// Reads the object inside {"ForkAt": ...}; its one listed member, seq, is required and read as an
// unsigned number.
Result<seed::ForkAt> read_fork_at(const Json& fields) {
  auto reader = StructReader::open(fields, "ForkAt", {"seq"});
  if (!reader) return std::unexpected(reader.error());
  auto seq = read_required(*reader, "seq", [](const Json& v) { return read_unsigned(v); });
  if (!seq) return std::unexpected(seq.error());
  return seed::ForkAt{*seq};
}

// One entry of "agents": [name, seed], exactly two elements.
Result<AgentEntry> read_agent_entry(const Json& value) {
  // An object, or an array of one or three elements, fails here before either element is read, so
  // value[0] and value[1] below are always in range.
  if (!value.is_array() || value.size() != 2) return fail("expected a two-element array [name, seed]");
  auto name = read_string(value[0]);
  // Failures gain context; a bad seed is reported with the agent's quoted name, so the faulty
  // entry can be found in a long list.
  if (!name) return std::unexpected(std::move(name.error()).context("invalid agent name"));
  auto seed = read_agent_seed(value[1]);
  if (!seed) return std::unexpected(std::move(seed.error()).context("invalid seed of agent " + quote_literal(*name)));
  return AgentEntry{std::move(*name), *seed};
}

// Adapters that turn read_list over one element reader into single-argument readers for read_or
// and read_required.
Result<std::vector<AgentEntry>> read_agents(const Json& value) { return read_list(value, read_agent_entry); }
Result<std::vector<ToolSchema>> read_tools(const Json& value) { return read_list(value, read_tool_schema); }
Result<std::vector<SkillDescriptor>> read_skills(const Json& value) { return read_list(value, read_skill_descriptor); }

}  // namespace

// The mirror of read_agent_seed: Fresh and ForkFull are written as bare strings, and ForkAt as
// {"ForkAt": {"seq": N}}.
OrderedJson write_json(const AgentSeed& seed) {
  return std::visit(overloaded{
                        [](const seed::Fresh&) { return OrderedJson("Fresh"); },
                        [](const seed::ForkAt& s) {
                          return tagged("ForkAt", {{"seq", s.seq}});
                        },
                        [](const seed::ForkFull&) { return OrderedJson("ForkFull"); },
                    },
                    seed);
}

// An absent summary is written as null, which read_nullable accepts back. est_tokens is always
// written, although the reader defaults it to 0.
OrderedJson write_json(const SkillDescriptor& skill) {
  return {
      {"id", skill.id},
      {"title", skill.title},
      {"summary", nullable(skill.summary)},
      {"instructions", skill.instructions},
      {"est_tokens", skill.est_tokens},
  };
}

OrderedJson write_json(const StaticPolicy& policy) {
  // Agents are written as an array of [name, seed] pairs in the policy's own order, which is the
  // two-element shape read_agent_entry requires.
  OrderedJson agents = OrderedJson::array();
  for (const auto& [name, seed] : policy.agents) agents.push_back(OrderedJson::array({name, write_json(seed)}));
  // The keys follow the order of the StructReader list in read_static_policy; the field
  // context_budget_tokens is written under the name "context_budget".
  return {
      {"model", write_json(policy.model)},
      {"tools", write_list(policy.tools)},
      {"permissioned", write_list(policy.permissioned)},
      {"background", write_list(policy.background)},
      {"agents", std::move(agents)},
      {"skills", write_list(policy.skills)},
      {"params", write_json(policy.params)},
      {"system", nullable(policy.system)},
      {"context_budget", write_json(policy.context_budget_tokens)},
      {"compaction_high_water_percent", policy.compaction_high_water_percent},
      {"hook_notes_repeat_tool_results", policy.hook_notes_repeat_tool_results},
  };
}

// The base is written as a complete static policy object, so a routing document nests one under
// "base".
OrderedJson write_json(const RoutingPolicy& policy) {
  return {
      {"base", write_json(policy.base)},
      {"small", write_json(policy.small)},
      {"medium", write_json(policy.medium)},
      {"big", write_json(policy.big)},
      {"recent_failure_threshold", policy.recent_failure_threshold},
      {"context_pressure_threshold", widen(policy.context_pressure_threshold)},
  };
}

// Each variant has exactly one accepted shape: "Fresh" gives Fresh, "ForkFull" gives ForkFull, and
// {"ForkAt": {"seq": 3}} gives ForkAt{3}.
Result<AgentSeed> read_agent_seed(const Json& doc) {
  // Variants without data are their bare names; ForkAt is an object with one member.
  if (doc.is_string()) {
    const auto& name = doc.get_ref<const std::string&>();
    if (name == "Fresh") return seed::Fresh{};
    if (name == "ForkFull") return seed::ForkFull{};
    // A bare "ForkAt" is rejected with the required form in the message; seq is never given a
    // default.
    if (name == "ForkAt") return fail(R"(AgentSeed: variant "ForkAt" needs its fields, as {"ForkAt": {"seq": N}})");
    return fail("AgentSeed: unknown variant " + quote_literal(name) + R"(, expected "Fresh", "ForkAt" or "ForkFull")");
  }
  // An empty object or one with two members fails here, so for the rest of the function begin()
  // names the single member.
  if (!doc.is_object() || doc.size() != 1)
    return fail("AgentSeed: expected a variant name or an object with one member");
  const auto member = doc.begin();
  // A data-less variant wrapped in an object, such as {"Fresh": {}}, is rejected, so each seed
  // keeps a single written form.
  if (member.key() == "Fresh" || member.key() == "ForkFull") {
    return fail("AgentSeed: variant " + quote_literal(member.key()) +
                " carries no data and is written as its bare name");
  }
  if (member.key() != "ForkAt") {
    return fail("AgentSeed: unknown variant " + quote_literal(member.key()) +
                R"(, expected "Fresh", "ForkAt" or "ForkFull")");
  }
  auto fork = read_fork_at(member.value());
  // The context names the variant, so an error from a bad seq reads as belonging to the AgentSeed.
  if (!fork) return std::unexpected(std::move(fork.error()).context(R"(AgentSeed: invalid variant "ForkAt")"));
  return *fork;
}

// id, title and instructions are required strings, summary may be null, and est_tokens is 0 when
// absent.
Result<SkillDescriptor> read_skill_descriptor(const Json& doc) {
  auto reader = StructReader::open(doc, "SkillDescriptor", {"id", "title", "summary", "instructions", "est_tokens"});
  if (!reader) return std::unexpected(reader.error());
  auto id = read_required(*reader, "id", read_string);
  if (!id) return std::unexpected(id.error());
  auto title = read_required(*reader, "title", read_string);
  if (!title) return std::unexpected(title.error());
  auto summary = read_nullable(*reader, "summary", read_string);
  if (!summary) return std::unexpected(summary.error());
  auto instructions = read_required(*reader, "instructions", read_string);
  if (!instructions) return std::unexpected(instructions.error());
  auto est_tokens = read_or(*reader, "est_tokens", read_u32, std::uint32_t{0});
  if (!est_tokens) return std::unexpected(est_tokens.error());
  return SkillDescriptor{std::move(*id), std::move(*title), std::move(*summary), std::move(*instructions), *est_tokens};
}

// model, tools, permissioned, background and params are required. agents and skills default to
// empty lists, context_budget defaults to TokenBudget{}, and the percent defaults to
// kDefaultCompactionHighWaterPercent.
Result<StaticPolicy> read_static_policy(const Json& doc) {
  auto reader =
      StructReader::open(doc, "StaticPolicy",
                         {"model", "tools", "permissioned", "background", "agents", "skills", "params", "system",
                          "context_budget", "compaction_high_water_percent", "hook_notes_repeat_tool_results"});
  if (!reader) return std::unexpected(reader.error());
  auto model = read_required(*reader, "model", read_model_selector);
  if (!model) return std::unexpected(model.error());
  auto tools = read_required(*reader, "tools", read_tools);
  if (!tools) return std::unexpected(tools.error());
  auto permissioned = read_required(*reader, "permissioned", read_string_list);
  if (!permissioned) return std::unexpected(permissioned.error());
  auto background = read_required(*reader, "background", read_string_list);
  if (!background) return std::unexpected(background.error());
  auto agents = read_or(*reader, "agents", read_agents, std::vector<AgentEntry>{});
  if (!agents) return std::unexpected(agents.error());
  auto skills = read_or(*reader, "skills", read_skills, std::vector<SkillDescriptor>{});
  if (!skills) return std::unexpected(skills.error());
  auto params = read_required(*reader, "params", read_sampling_params);
  if (!params) return std::unexpected(params.error());
  auto system = read_nullable(*reader, "system", read_string);
  if (!system) return std::unexpected(system.error());
  auto budget = read_or(*reader, "context_budget", read_token_budget, TokenBudget{});
  if (!budget) return std::unexpected(budget.error());
  auto percent = read_or(*reader, "compaction_high_water_percent", read_u8, kDefaultCompactionHighWaterPercent);
  if (!percent) return std::unexpected(percent.error());
  // Documents written before the member existed recorded runs whose notes repeated the results.
  auto repeat_results = read_or(*reader, "hook_notes_repeat_tool_results", read_bool, true);
  if (!repeat_results) return std::unexpected(repeat_results.error());

  // The policy is built only after every member has been read, so a failure never returns a partly
  // filled policy.
  StaticPolicy policy;
  policy.model = std::move(*model);
  policy.tools = std::move(*tools);
  policy.permissioned = std::move(*permissioned);
  policy.background = std::move(*background);
  policy.agents = std::move(*agents);
  policy.skills = std::move(*skills);
  policy.params = *params;
  policy.system = std::move(*system);
  policy.context_budget_tokens = *budget;
  policy.compaction_high_water_percent = *percent;
  policy.hook_notes_repeat_tool_results = *repeat_results;
  return policy;
}

// base is required and read as a whole static policy. The three tiers default to small_selector(),
// medium_selector() and big_selector(), and the two thresholds to their default functions.
Result<RoutingPolicy> read_routing_policy(const Json& doc) {
  auto reader =
      StructReader::open(doc, "RoutingPolicy",
                         {"base", "small", "medium", "big", "recent_failure_threshold", "context_pressure_threshold"});
  if (!reader) return std::unexpected(reader.error());
  auto base = read_required(*reader, "base", read_static_policy);
  if (!base) return std::unexpected(base.error());
  auto small = read_or(*reader, "small", read_model_selector, small_selector());
  if (!small) return std::unexpected(small.error());
  auto medium = read_or(*reader, "medium", read_model_selector, medium_selector());
  if (!medium) return std::unexpected(medium.error());
  auto big = read_or(*reader, "big", read_model_selector, big_selector());
  if (!big) return std::unexpected(big.error());
  auto failures = read_or(*reader, "recent_failure_threshold", read_u32, default_failure_threshold());
  if (!failures) return std::unexpected(failures.error());
  auto pressure = read_or(*reader, "context_pressure_threshold", read_f32, default_context_pressure_threshold());
  if (!pressure) return std::unexpected(pressure.error());

  // The base goes to the constructor, and each tier and threshold is then assigned, so the values
  // read, or their defaults, replace whatever the constructor set.
  RoutingPolicy policy(std::move(*base));
  policy.small = std::move(*small);
  // Set explicitly: the constructor would take the base's model as the medium tier.
  policy.medium = std::move(*medium);
  policy.big = std::move(*big);
  policy.recent_failure_threshold = *failures;
  policy.context_pressure_threshold = *pressure;
  return policy;
}

// The order matters, and the two forms exclude each other. A static document has no "base", so the
// routing read fails and the static read runs. A routing document has no top-level "model", so
// only the routing read can succeed. When both fail, both errors are dropped and nullptr is
// returned.
std::unique_ptr<TurnPolicy> decode_policy(const Json& document) {
  if (auto routing = read_routing_policy(document)) return std::make_unique<RoutingPolicy>(std::move(*routing));
  if (auto fixed = read_static_policy(document)) return std::make_unique<StaticPolicy>(std::move(*fixed));
  return nullptr;
}

}  // namespace zorv::core
