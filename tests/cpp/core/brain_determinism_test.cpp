// Random but valid conversations: a simulated host answers the brain's commands with random
// events. The same events fed to a second fresh brain must give the same log and commands, and
// every log must keep its invariants.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "core/brain.hpp"
#include "core/routing_policy.hpp"
#include "core/static_policy.hpp"

namespace zorv::core {
namespace {

constexpr std::uint64_t kBudgetTokens = 400;  // small, so automatic compaction happens often

std::unique_ptr<TurnPolicy> conversation_policy() {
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
  policy.context_budget_tokens = TokenBudget{kBudgetTokens};
  // Routed as the engine routes: tiers change with failures, keywords and pressure.
  return std::make_unique<RoutingPolicy>(std::move(policy));
}

enum class HostOp { Model, Capability, Permission, Agent };

struct Outstanding {
  HostOp kind;
  bool cancel_requested = false;
};

// Plays the host: keeps track of what the brain asked for and answers with random valid events.
class SimulatedHost {
 public:
  explicit SimulatedHost(std::uint64_t seed) : rng_(seed) {}

  void absorb(const std::vector<Command>& commands) {
    for (const Command& command : commands) {
      if (const auto* c = std::get_if<command::StartModelCall>(&command)) outstanding_[c->op] = {HostOp::Model};
      if (const auto* c = std::get_if<command::StartCapability>(&command)) outstanding_[c->op] = {HostOp::Capability};
      if (const auto* c = std::get_if<command::StartAgent>(&command)) outstanding_[c->op] = {HostOp::Agent};
      if (const auto* c = std::get_if<command::RequestPermission>(&command)) outstanding_[c->op] = {HostOp::Permission};
      if (const auto* c = std::get_if<command::Cancel>(&command)) {
        if (auto it = outstanding_.find(c->op); it != outstanding_.end()) it->second.cancel_requested = true;
      }
    }
  }

  Event next() {
    const int roll = pick(100);
    if (outstanding_.empty() || roll < 12) return outside_event();
    auto it = outstanding_.begin();
    std::advance(it, pick(static_cast<int>(outstanding_.size())));
    return answer(it);
  }

  std::uint64_t advance_clock() { return now_ += static_cast<std::uint64_t>(pick(5)); }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  Event outside_event() {
    static const std::vector<std::string> kTexts{"hello", "Name this file", "explain the architecture", "go on"};
    switch (pick(10)) {
      case 0: return event::UserAbort{};
      case 1: return event::CompactContext{};
      case 2: return event::ModelOverride{pick(2) == 0 ? std::optional(ModelSelector::named("big")) : std::nullopt};
      case 3: return event::PlanAccepted{"plan " + std::to_string(pick(9)), 3};
      case 4: return event::TodoUpdated{{TodoItem{"a", pick(2) == 0}, TodoItem{"b", false}}, 4};
      case 5: return event::HookFired{HookPhase::PreTool, "audit", Json{{"n", pick(9)}}, 2};
      default: {
        const auto mode = static_cast<SteerMode>(pick(3));
        const std::string& text = kTexts[static_cast<std::size_t>(pick(static_cast<int>(kTexts.size())))];
        return event::UserInput{Json(text), mode, static_cast<std::uint32_t>(5 + pick(60))};
      }
    }
  }

  Event answer(std::map<OpId, Outstanding>::iterator it) {
    const OpId op = it->first;
    const Outstanding pending = it->second;
    if (pending.cancel_requested && pick(10) < 7) {
      outstanding_.erase(it);
      return event::OpCancelled{op};
    }
    switch (pending.kind) {
      case HostOp::Model: return answer_model(it);
      case HostOp::Capability: return finish(it, capability_result(op));
      case HostOp::Agent:
        return finish(it, pick(4) == 0 ? Event{event::AgentError{op, Json("agent failed"), 2}}
                                       : Event{event::AgentDone{op, Json("agent answer"), 3}});
      case HostOp::Permission:
        if (pick(3) == 0) return finish(it, event::PermissionDecision{op, decision::Deny{"no"}, 2});
        // A grant turns the wait into a capability under the same id.
        outstanding_.erase(it);
        return event::PermissionDecision{op, decision::Allow{}, 0};
    }
    return event::Tick{Timestamp{now_}};
  }

  Event answer_model(std::map<OpId, Outstanding>::iterator it) {
    const OpId op = it->first;
    const int roll = pick(100);
    if (roll < 30) return event::ModelDelta{op, delta::Text{"chunk" + std::to_string(pick(9)) + " "}};
    if (roll < 38) return event::ModelDelta{op, delta::Reasoning{"thinking"}};
    if (roll < 42) return finish(it, event::ModelError{op, Json{{"message", "overloaded"}}});
    return finish(it, event::ModelDone{op, random_output(), Usage{static_cast<std::uint64_t>(pick(500)), 20, Json()},
                                       static_cast<std::uint32_t>(10 + pick(80))});
  }

  Event capability_result(OpId op) {
    const std::string object = "doc" + std::to_string(pick(3)) + ".md";
    if (pick(5) == 0) {
      return event::CapabilityError{op, Json{{"error", "conflict"}}, VersionRef{object, "v" + std::to_string(pick(50))}, 4};
    }
    std::optional<VersionRef> version;
    if (pick(2) == 0) version = VersionRef{object, "v" + std::to_string(pick(50))};
    return event::CapabilityDone{op, Json{{"content", "text " + std::to_string(pick(99))}}, version,
                                 static_cast<std::uint32_t>(5 + pick(90))};
  }

  ModelOutput random_output() {
    static const std::vector<std::string> kTools{"read", "write", "watch", "explore", "helper", "skill__review", "mystery"};
    ModelOutput output{"answer " + std::to_string(pick(99)), std::nullopt, {}, stop::EndTurn{}};
    const int calls = pick(10) < 6 ? 0 : 1 + pick(3);
    for (int i = 0; i < calls; ++i) {
      const std::string& name = kTools[static_cast<std::size_t>(pick(static_cast<int>(kTools.size())))];
      Json args{{"path", "doc" + std::to_string(pick(3)) + ".md"}, {"expected", "stale"}};
      output.tool_calls.push_back(ToolCall{"call_" + std::to_string(next_call_++), name, std::move(args)});
    }
    if (calls > 0) output.stop = stop::ToolUse{};
    return output;
  }

  Event finish(std::map<OpId, Outstanding>::iterator it, Event event) {
    outstanding_.erase(it);
    return event;
  }

  std::mt19937_64 rng_;
  std::map<OpId, Outstanding> outstanding_;
  std::uint64_t now_ = 1'700'000'000'000;
  int next_call_ = 0;
};

struct Conversation {
  std::vector<Event> events;
  std::vector<std::vector<Command>> commands;  // per submitted event
  Log log;
};

Conversation run_random_conversation(std::uint64_t seed, int steps) {
  SimulatedHost host(seed);
  Brain brain(conversation_policy());
  Conversation conversation;
  for (int step = 0; step < steps; ++step) {
    for (Event event : {Event{event::Tick{Timestamp{host.advance_clock()}}}, host.next()}) {
      conversation.events.push_back(event);
      brain.submit(std::move(event));
      auto commands = brain.poll();
      host.absorb(commands);
      if (std::ranges::any_of(commands, [](const Command& c) {
            const auto* done = std::get_if<command::Done>(&c);
            return done != nullptr && std::holds_alternative<done::Cancelled>(done->reason);
          })) {
        EXPECT_FALSE(brain.state().is_busy()) << "Done(Cancelled) with operations still in flight";
      }
      conversation.commands.push_back(std::move(commands));
    }
  }
  conversation.log = brain.state().log();
  return conversation;
}

std::set<OpId> started_operations(const Conversation& conversation) {
  std::set<OpId> started;
  for (const auto& batch : conversation.commands) {
    for (const Command& command : batch) {
      std::visit([&](const auto& c) {
        if constexpr (requires { c.op; }) started.insert(c.op);
      }, command);
    }
  }
  // A skill activation ends at once without a command: its result follows the activation record.
  for (std::size_t i = 1; i < conversation.log.size(); ++i) {
    if (std::holds_alternative<record::SkillActivated>(conversation.log[i - 1].record)) {
      started.insert(std::get<record::ToolResult>(conversation.log[i].record).op);
    }
  }
  return started;
}

void expect_log_invariants(const Conversation& conversation) {
  const Log& log = conversation.log;
  const std::set<OpId> started = started_operations(conversation);
  std::set<OpId> ended;
  for (std::size_t i = 0; i < log.size(); ++i) {
    ASSERT_EQ(log[i].seq, Seq{i}) << "sequence numbers must be contiguous from 0";
    if (i > 0) {
      ASSERT_LE(log[i - 1].at, log[i].at) << "time went backwards at seq " << i;
    }
    if (const auto* end = std::get_if<record::OpEnded>(&log[i].record)) {
      ASSERT_TRUE(started.contains(end->op)) << to_string(end->op) << " ended without being started";
      ASSERT_TRUE(ended.insert(end->op).second) << to_string(end->op) << " ended twice";
      ASSERT_LE(end->meta.started_at, end->meta.ended_at);
    }
  }
}

TEST(BrainDeterminism, SameEventsGiveSameLogAndCommands) {
  std::size_t total_entries = 0;
  std::set<std::size_t> record_kinds_seen;
  for (std::uint64_t seed = 1; seed <= 150; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Conversation first = run_random_conversation(seed, 120);
    expect_log_invariants(first);

    Brain replayed(conversation_policy());
    for (std::size_t i = 0; i < first.events.size(); ++i) {
      replayed.submit(first.events[i]);
      ASSERT_EQ(replayed.poll(), first.commands[i]) << "commands differ after event " << i;
    }
    ASSERT_EQ(replayed.state().log(), first.log);
    total_entries += first.log.size();
    for (const auto& entry : first.log) record_kinds_seen.insert(entry.record.index());
  }
  // The generator must actually reach every record kind, or the test proves little.
  EXPECT_EQ(record_kinds_seen.size(), std::variant_size_v<Record>);
  EXPECT_GT(total_entries, 1000u);
}

TEST(BrainDeterminism, RebuiltStateContinuesTheCounters) {
  for (std::uint64_t seed = 200; seed < 220; ++seed) {
    const Conversation conversation = run_random_conversation(seed, 60);
    BrainState rebuilt = BrainState::from_log(conversation.log);
    if (conversation.log.empty()) continue;
    EXPECT_EQ(rebuilt.alloc_seq(), Seq{conversation.log.size()});
    EXPECT_EQ(rebuilt.now(), conversation.log.back().at);
  }
}

}  // namespace
}  // namespace zorv::core
