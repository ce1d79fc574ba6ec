/*
 * Reads and writes the written forms of agent seeds, skill descriptors and the two turn policies.
 * Fresh and ForkFull are written as bare name strings, and ForkAt as an object with one member
 * holding its fields. read_agent_seed accepts only those shapes and names every alternative in its
 * errors. The other structures pass straight through wire::write_fields and wire::read_struct.
 * decode_policy turns a document into whichever policy type reads it first.
 */
#include "core/policy/document.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/json_read.hpp"
#include "base/literal.hpp"
#include "core/policy/fields.hpp"
#include "core/wire/field_read.hpp"
#include "core/wire/fields.hpp"
#include "core/wire/json_write.hpp"
#include "core/wire/member_readers.hpp"
#include "core/wire/names.hpp"

namespace zorv::core {

using wire::AgentEntry;

namespace {

// Taken from the wire name table, so messages and comparisons match what write_json emits.
constexpr std::string_view kFresh = wire_name_of<AgentSeed, seed::Fresh>;
constexpr std::string_view kForkAt = wire_name_of<AgentSeed, seed::ForkAt>;
constexpr std::string_view kForkFull = wire_name_of<AgentSeed, seed::ForkFull>;

// "Fresh", "ForkAt" or "ForkFull": every alternative, for errors that list what would do.
std::string seed_alternatives() {
  return quote_literal(kFresh) + ", " + quote_literal(kForkAt) + " or " + quote_literal(kForkFull);
}

std::unexpected<Error> unknown_seed(std::string_view name) {
  return fail("AgentSeed: unknown variant " + quote_literal(name) + ", expected " + seed_alternatives());
}

}  // namespace

// One entry of "agents": [name, seed], exactly two elements.
Result<AgentEntry> wire::ReaderOf<AgentEntry>::read(const Json& value) {
  // Anything else, including a three-element array, is rejected before either element is read.
  if (!value.is_array() || value.size() != 2) return fail("expected a two-element array [name, seed]");
  auto name = read_string(value[0]);
  if (!name) return std::unexpected(std::move(name.error()).context("invalid agent name"));
  auto seed = read_agent_seed(value[1]);
  // The name is read first, so the seed error can say which agent it belongs to.
  if (!seed) return std::unexpected(std::move(seed.error()).context("invalid seed of agent " + quote_literal(*name)));
  return AgentEntry{std::move(*name), *seed};
}

OrderedJson write_json(const AgentSeed& seed) {
  // ForkAt is the only seed with fields, so only it is tagged; every other alternative becomes its
  // name string.
  if (const auto* fork = std::get_if<seed::ForkAt>(&seed)) return tagged(kForkAt, wire::write_fields(*fork));
  return std::string(wire_name(seed));
}

OrderedJson write_json(const SkillDescriptor& skill) { return wire::write_fields(skill); }

OrderedJson write_json(const StaticPolicy& policy) { return wire::write_fields(policy); }

OrderedJson write_json(const RoutingPolicy& policy) { return wire::write_fields(policy); }

Result<AgentSeed> read_agent_seed(const Json& doc) {
  // Variants without data are their bare names; ForkAt is an object with one member.
  if (doc.is_string()) {
    const auto& name = doc.get_ref<const std::string&>();
    if (name == kFresh) return seed::Fresh{};
    if (name == kForkFull) return seed::ForkFull{};
    // A bare "ForkAt" is refused, and the message spells out the expected shape using its first
    // field's name.
    if (name == kForkAt) {
      return fail("AgentSeed: variant " + quote_literal(kForkAt) + " needs its fields, as {" + quote_literal(kForkAt) +
                  ": {" + quote_literal(std::get<0>(wire::FieldsOf<seed::ForkAt>::fields).name) + ": N}}");
    }
    return unknown_seed(name);
  }
  // Null, numbers, arrays and objects with zero or several members all fail here.
  if (!doc.is_object() || doc.size() != 1)
    return fail("AgentSeed: expected a variant name or an object with one member");
  const auto member = doc.begin();
  // Object forms of the data-free seeds are refused, so each seed reads back from exactly one
  // written form.
  if (member.key() == kFresh || member.key() == kForkFull) {
    return fail("AgentSeed: variant " + quote_literal(member.key()) +
                " carries no data and is written as its bare name");
  }
  if (member.key() != kForkAt) return unknown_seed(member.key());
  // Field errors from ForkAt are wrapped with the variant's name as context.
  auto fork = wire::read_struct<seed::ForkAt>(member.value());
  if (!fork) {
    return std::unexpected(std::move(fork.error()).context("AgentSeed: invalid variant " + quote_literal(kForkAt)));
  }
  return *fork;
}

Result<SkillDescriptor> read_skill_descriptor(const Json& doc) { return wire::read_struct<SkillDescriptor>(doc); }

Result<StaticPolicy> read_static_policy(const Json& doc) { return wire::read_struct<StaticPolicy>(doc); }

Result<RoutingPolicy> read_routing_policy(const Json& doc) { return wire::read_struct<RoutingPolicy>(doc); }

std::unique_ptr<TurnPolicy> decode_policy(const Json& document) {
  // Order matters: a document that reads as a routing policy never reaches the static reader, and
  // when both fail their errors are dropped and nullptr is returned.
  if (auto routing = read_routing_policy(document)) return std::make_unique<RoutingPolicy>(std::move(*routing));
  if (auto fixed = read_static_policy(document)) return std::make_unique<StaticPolicy>(std::move(*fixed));
  return nullptr;
}

}  // namespace zorv::core
