/*
 * Random conversations come from a SimulatedHost and a brain run under conversation_policy().
 * run_random_conversation alternates a host clock tick with a host event and submits each one to
 * the brain. After each event it polls the commands and passes them back to the host through
 * absorb before the next event, so the host's map of outstanding operations always reflects what
 * the brain has started or asked to cancel. The host answers an outstanding operation, finishes
 * and erases it, or makes an unprompted outside event, with every choice drawn from one seeded
 * mt19937_64. The result holds every event, every command in order and the brain's final log.
 */
#pragma once
// Random but valid conversations with the brain, for tests and benchmarks that want long,
// varied event lists and logs: a simulated host answers the brain's commands with random events
// of every kind, each preceded by a clock tick. The same seed always gives the same conversation.

#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/brain.hpp"
#include "core/policy/routing.hpp"
#include "core/policy/static.hpp"

namespace zorv::core::testing {

// Tools with and without versioned objects, one that needs permission, one that runs in the
// background, two child agents and a skill; a small budget so that compaction happens often;
// model tiers chosen by routing.
inline RoutingPolicy conversation_policy(std::uint64_t budget_tokens = 400) {
  // write's versioning names both "path" and "expected", read's names only "path", and watch has
  // none. random_output gives every tool call both arguments.
  ToolSchema write{"write", "writes", Json::object(), ToolVersioning{"path", "expected"}};
  ToolSchema read{"read", "reads", Json::object(), ToolVersioning{"path", std::nullopt}};
  ToolSchema watch{"watch", "watches", Json::object(), std::nullopt};
  SkillDescriptor review{"review", "Review", "checks work", "Look closely.", 12};
  auto policy = StaticPolicy{}
                    .with_tools({read, write, watch})
                    .with_permissioned({"write"})
                    .with_background({"watch"})
                    .with_agent("explore", seed::ForkAt{3})
                    .with_agent("helper", seed::Fresh{})
                    .with_skills({review})
                    .with_system_prompt("You are tested.");
  // With a default of 400 tokens, the context budget stays small against the 10 to 89 token
  // results that model calls report.
  policy.context_budget_tokens = TokenBudget{budget_tokens};
  return RoutingPolicy(std::move(policy));
}

// Plays the host: keeps track of what the brain asked for and answers with random valid events.
class SimulatedHost {
 public:
  explicit SimulatedHost(std::uint64_t seed) : rng_(seed) {}

  // Each started operation is recorded by id with its kind. A map assignment replaces any earlier
  // entry, so a permission that becomes a capability under the same id changes kind. A Cancel only
  // marks an operation already known; one for an unknown id is ignored.
  void absorb(const std::vector<Command>& commands) {
    for (const Command& command : commands) {
      if (const auto* c = std::get_if<command::StartModelCall>(&command)) outstanding_[c->op] = {Kind::Model};
      if (const auto* c = std::get_if<command::StartCapability>(&command)) outstanding_[c->op] = {Kind::Capability};
      if (const auto* c = std::get_if<command::StartAgent>(&command)) outstanding_[c->op] = {Kind::Agent};
      if (const auto* c = std::get_if<command::RequestPermission>(&command)) outstanding_[c->op] = {Kind::Permission};
      if (const auto* c = std::get_if<command::Cancel>(&command)) {
        if (auto it = outstanding_.find(c->op); it != outstanding_.end()) it->second.cancel_requested = true;
      }
    }
  }

  Event next() {
    // With nothing outstanding, the event is always an outside one; otherwise values 0 to 11 of
    // 100 (12 percent) still give one. Only after that check can pick receive the size of a
    // non-empty map.
    if (outstanding_.empty() || pick(100) < 12) return outside_event();
    auto it = outstanding_.begin();
    // An outstanding operation is chosen uniformly by advancing from the start of the id-ordered
    // map.
    std::advance(it, pick(static_cast<int>(outstanding_.size())));
    return answer(it);
  }

  // The clock moves forward by 0 to 4, so two ticks in a row can carry the same time.
  Event tick() { return event::Tick{Timestamp{now_ += static_cast<std::uint64_t>(pick(5))}}; }

 private:
  enum class Kind { Model, Capability, Permission, Agent };
  struct Outstanding {
    Kind kind;
    bool cancel_requested = false;
  };
  using Iterator = std::map<OpId, Outstanding>::iterator;

  // Returns a uniform value from 0 to n - 1. n must be at least 1, and every call site passes a
  // positive constant or the size of a non-empty container.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::string number(int n) { return std::to_string(pick(n)); }
  std::uint32_t tokens(int base, int spread) { return static_cast<std::uint32_t>(base + pick(spread)); }

  // Dynamic values of every JSON kind, nested, with non-ASCII text and numbers of each sort.
  Json random_value() {
    switch (pick(6)) {
      case 0: return Json("text " + number(99));
      case 1: return Json{{"content", "r\u00e9sum\u00e9 \u2713 " + number(99)}, {"lines", pick(400)}};
      case 2: return Json::array({1, -2, 2.5, nullptr, true, "x"});
      case 3: return Json{{"nested", {{"deep", {{"ratio", 0.1 * pick(10)}, {"negative", -pick(1000)}}}}}};
      case 4: return Json();
      default: return Json{{"z", 1}, {"a", Json::array()}, {"m", Json::object()}};
    }
  }

  Event outside_event() {
    static const std::vector<std::string> kTexts{"hello", "Name this file",           "explain the architecture",
                                                 "go on", "quote \"this\"\nand that", "na\u00efve \u00fcber \u2603"};
    static const std::vector<std::string> kTiers{"small", "medium", "big"};
    // Twelve outcomes: values 0 to 5 each pick one kind of event, and the default branch, values 6
    // to 11, gives user input half of the time.
    switch (pick(12)) {
      case 0: return event::UserAbort{};
      case 1: return event::CompactContext{};
      case 2:
        return event::ModelOverride{pick(2) == 0
                                        ? std::optional(ModelSelector::named(kTiers[static_cast<std::size_t>(pick(3))]))
                                        : std::nullopt};
      case 3: return event::PlanAccepted{"plan " + number(9), tokens(1, 5)};
      case 4: {
        std::vector<TodoItem> items;
        for (int i = pick(3); i > 0; --i) items.push_back(TodoItem{"item " + number(9), pick(2) == 0});
        return event::TodoUpdated{std::move(items), tokens(1, 5)};
      }
      // The values 0 to 4 are cast directly to HookPhase.
      case 5: return event::HookFired{static_cast<HookPhase>(pick(5)), "audit", random_value(), tokens(1, 5)};
      default: {
        const auto mode = static_cast<SteerMode>(pick(3));
        const std::string& text = kTexts[static_cast<std::size_t>(pick(static_cast<int>(kTexts.size())))];
        Json content = pick(4) == 0 ? Json{{"text", text}, {"attachments", Json::array({1, 2.5})}} : Json(text);
        return event::UserInput{std::move(content), mode, tokens(5, 60)};
      }
    }
  }

  Event answer(Iterator it) {
    const OpId op = it->first;
    // The entry is copied because finish erases the map entry that it points to.
    const Outstanding pending = it->second;
    // An operation with a requested cancel is cancelled with 7 in 10 odds; otherwise it is
    // answered as usual.
    if (pending.cancel_requested && pick(10) < 7) return finish(it, event::OpCancelled{op});
    switch (pending.kind) {
      case Kind::Model: return answer_model(it);
      case Kind::Capability: return answer_capability(it);
      case Kind::Agent:
        return finish(it, pick(4) == 0 ? Event{event::AgentError{op, Json("agent failed"), 2}}
                                       : Event{event::AgentDone{op, random_value(), tokens(1, 9)}});
      case Kind::Permission:
        if (pick(3) == 0) return finish(it, event::PermissionDecision{op, decision::Deny{"no " + number(9)}, 2});
        // A grant turns the wait into a capability under the same id, which `absorb` sees start.
        return finish(it, event::PermissionDecision{op, decision::Allow{}, 0});
    }
    // Reached only when the kind matches none of the four cases above.
    return tick();
  }

  // Out of 100: 0 to 24 give a text delta, 25 to 30 reasoning, 31 to 33 a tool call start, 34 to
  // 36 an argument piece and 37 and 38 a tool call end. All of these leave the call outstanding.
  // 39 to 42 give an error and the remaining 57 give a done, and both of those finish the call.
  Event answer_model(Iterator it) {
    const OpId op = it->first;
    // Tool-call deltas reuse the next id without advancing it; only random_output advances
    // next_call_.
    const std::string id = "call_" + std::to_string(next_call_);
    const int roll = pick(100);
    if (roll < 25) return event::ModelDelta{op, delta::Text{"chunk" + number(9) + " "}};
    if (roll < 31) return event::ModelDelta{op, delta::Reasoning{"thinking"}};
    if (roll < 34) return event::ModelDelta{op, delta::ToolCallStart{id, "read"}};
    if (roll < 37) return event::ModelDelta{op, delta::ToolCallArgsDelta{id, "{\"path\": \"do"}};
    if (roll < 39) return event::ModelDelta{op, delta::ToolCallEnd{id}};
    if (roll < 43) {
      Json error = pick(2) == 0 ? Json{{"message", "overloaded"}} : Json("timed out");
      return finish(it, event::ModelError{op, std::move(error)});
    }
    Usage usage{static_cast<std::uint64_t>(pick(500)), static_cast<std::uint64_t>(pick(90)), Json()};
    if (pick(2) == 0) usage.extra = Json{{"cost_micro_usd", 12.75 * pick(9)}, {"cached_tokens", pick(50)}};
    return finish(it, event::ModelDone{op, random_output(), std::move(usage), tokens(10, 80)});
  }

  Event answer_capability(Iterator it) {
    const OpId op = it->first;
    const int roll = pick(10);
    // Out of 10: 0 and 1 stream a chunk, 2 ends the call with a user answer, 3 and 4 give an
    // error, half of the time with a conflicting version, and 5 to 9 give a done, half of the time
    // with a version.
    if (roll < 2) return event::CapabilityChunk{op, random_value()};  // the call goes on
    if (roll < 3) return finish(it, event::UserAnswer{op, Json("yes"), 1});
    const std::string object = "doc" + number(3) + ".md";
    if (roll < 5) {
      std::optional<VersionRef> conflict;
      if (pick(2) == 0) conflict = VersionRef{object, "v" + number(50)};
      return finish(it, event::CapabilityError{op, Json{{"error", "conflict"}}, std::move(conflict), 4});
    }
    std::optional<VersionRef> version;
    if (pick(2) == 0) version = VersionRef{object, "v" + number(50)};
    return finish(it, event::CapabilityDone{op, random_value(), std::move(version), tokens(5, 90)});
  }

  ModelOutput random_output() {
    static const std::vector<std::string> kTools{"read",   "write",         "watch",  "explore",
                                                 "helper", "skill__review", "mystery"};
    ModelOutput output{"answer " + number(99), std::nullopt, {}, stop::EndTurn{}};
    if (pick(3) == 0) output.reasoning = "because " + number(9);
    // 6 in 10 outputs carry no tool calls; the rest carry 1 to 3. The tool names include the
    // agents, the skill and "mystery", a name the policy does not list.
    const int calls = pick(10) < 6 ? 0 : 1 + pick(3);
    for (int i = 0; i < calls; ++i) {
      const std::string& name = kTools[static_cast<std::size_t>(pick(static_cast<int>(kTools.size())))];
      Json args{{"path", "doc" + number(3) + ".md"}, {"expected", "stale"}};
      output.tool_calls.push_back(ToolCall{"call_" + std::to_string(next_call_++), name, std::move(args)});
    }
    // Any tool call sets the stop reason to ToolUse. Without calls, 1 in 5 outputs stop at max
    // tokens or on a named other reason, and the rest keep EndTurn.
    if (calls > 0) {
      output.stop = stop::ToolUse{};
    } else if (pick(5) == 0) {
      output.stop = pick(2) == 0 ? StopReason{stop::MaxTokens{}} : StopReason{stop::Other{"content_filter"}};
    }
    return output;
  }

  Event finish(Iterator it, Event event) {
    // The operation is erased before the event is returned, so it cannot be answered a second
    // time.
    outstanding_.erase(it);
    return event;
  }

  std::mt19937_64 rng_;
  std::map<OpId, Outstanding> outstanding_;
  std::uint64_t now_ = 1'700'000'000'000;
  // Advanced once for each tool call that random_output creates, so call ids are unique within a
  // conversation.
  int next_call_ = 0;
};

struct Conversation {
  std::vector<Event> events;
  std::vector<Command> commands;  // everything the brain emitted, in order
  Log log;
};

// A conversation of `event_count` events (ticks included) under `conversation_policy()`.
inline Conversation run_random_conversation(std::uint64_t seed, std::size_t event_count) {
  SimulatedHost host(seed);
  Brain brain(std::make_unique<RoutingPolicy>(conversation_policy()));
  Conversation conversation;
  conversation.events.reserve(event_count);
  while (conversation.events.size() < event_count) {
    // Even indices are ticks, so the first event is a tick and every host event comes right after
    // one.
    Event event = conversation.events.size() % 2 == 0 ? host.tick() : host.next();
    conversation.events.push_back(event);
    brain.submit(std::move(event));
    auto commands = brain.poll();
    // The new commands are absorbed before the next call to next(), so operations the brain has
    // just started can be answered straight away.
    host.absorb(commands);
    conversation.commands.insert(conversation.commands.end(), std::make_move_iterator(commands.begin()),
                                 std::make_move_iterator(commands.end()));
  }
  conversation.log = brain.state().log();
  return conversation;
}

}  // namespace zorv::core::testing
