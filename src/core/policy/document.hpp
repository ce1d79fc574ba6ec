#pragma once
// Turn policies as JSON documents: written into trace files and read back on replay.
//
// Writing follows the vocabulary's `write_json`: the result is an `OrderedJson` holding every
// member in field order, an absent optional as null and an empty list as an empty array; 32-bit
// floats are widened. `to_dynamic` turns it into a `Json`, whose members are sorted by key, which
// is how a document is stored.
//
// Reading accepts an object, or an array holding the member values in field order. Unknown
// members are ignored; a missing member takes its default where it has one, and otherwise makes
// the document invalid. Errors name the structure, the member and the problem.

#include <memory>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/policy/routing.hpp"
#include "core/policy/static.hpp"
#include "core/policy/turn.hpp"

namespace zorv::core {

// "Fresh", "ForkFull", or {"ForkAt": {"seq": N}}.
OrderedJson write_json(const AgentSeed& seed);
// Members "id", "title", "summary", "instructions", "est_tokens".
OrderedJson write_json(const SkillDescriptor& skill);
// Members "model", "tools", "permissioned", "background", "agents" (pairs [name, seed]),
// "skills", "params", "system", "context_budget", "compaction_high_water_percent".
OrderedJson write_json(const StaticPolicy& policy);
// Members "base", "small", "medium", "big", "recent_failure_threshold", "context_pressure_threshold".
OrderedJson write_json(const RoutingPolicy& policy);

Result<AgentSeed> read_agent_seed(const Json& doc);
// A missing "summary" is none, a missing "est_tokens" 0.
Result<SkillDescriptor> read_skill_descriptor(const Json& doc);
// "model", "tools", "permissioned", "background" and "params" are required; the other members
// default to no agents, no skills, no system prompt, the default budget and 90 percent.
Result<StaticPolicy> read_static_policy(const Json& doc);
// "base" is required. Missing tiers are Named("small"), Named("medium") and Named("big") — a
// missing medium tier is not the base's model, unlike `RoutingPolicy(base)` — and missing
// thresholds are 2 failures and 0.85.
Result<RoutingPolicy> read_routing_policy(const Json& doc);

// The policy a document describes: a routing policy if it reads as one, else a static policy if
// it reads as one, else nullptr. Reading errors are dropped; the caller chooses a fallback.
std::unique_ptr<TurnPolicy> decode_policy(const Json& document);

}  // namespace zorv::core
