// Random but valid conversations: a simulated host answers the brain's commands with random
// events. The same events fed to a second fresh brain must give the same log and commands, and
// every log must keep its invariants.
#include <gtest/gtest.h>

#include <set>

#include "core/brain.hpp"
#include "core/policy/routing.hpp"
#include "random_conversation.hpp"

namespace zorv::core {
namespace {

using testing::SimulatedHost;

// Each call builds a new RoutingPolicy, so the replayed brain starts with a policy in the same
// state as the one that produced the recorded run.
std::unique_ptr<TurnPolicy> conversation_policy() {
  return std::make_unique<RoutingPolicy>(testing::conversation_policy());
}

// The result of one run, kept so it can be replayed: commands[i] is what poll returned right after
// events[i] was submitted, so both vectors grow together and always have equal length.
struct Conversation {
  std::vector<Event> events;
  std::vector<std::vector<Command>> commands;  // per submitted event
  Log log;
};

// Each step submits a tick and then the host's next event, polling after each one and handing the
// commands back to the host so its later events answer them; 120 steps give 240 submitted events.
Conversation run_random_conversation(std::uint64_t seed, int steps) {
  SimulatedHost host(seed);
  Brain brain(conversation_policy());
  Conversation conversation;
  for (int step = 0; step < steps; ++step) {
    // The braced list evaluates tick before next, and event is a copy, so the copy pushed into
    // events is untouched by the move into submit.
    for (Event event : {host.tick(), host.next()}) {
      conversation.events.push_back(event);
      brain.submit(std::move(event));
      auto commands = brain.poll();
      host.absorb(commands);
      // A Done whose reason is Cancelled must leave the brain idle; an operation still in flight
      // at that point fails the expectation.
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

// Any command type with an op member counts, through the requires test, so starts and cancels both
// add their OpId; the set absorbs the repeats.
std::set<OpId> started_operations(const Conversation& conversation) {
  std::set<OpId> started;
  for (const auto& batch : conversation.commands) {
    for (const Command& command : batch) {
      std::visit(
          [&](const auto& c) {
            if constexpr (requires { c.op; }) started.insert(c.op);
          },
          command);
    }
  }
  // A skill activation ends at once without a command: its result follows the activation record.
  for (std::size_t i = 1; i < conversation.log.size(); ++i) {
    if (std::holds_alternative<record::SkillActivated>(conversation.log[i - 1].record)) {
      // std::get throws if the entry after an activation is not a ToolResult, which fails the test
      // instead of skipping the check.
      started.insert(std::get<record::ToolResult>(conversation.log[i].record).op);
    }
  }
  return started;
}

// Checks, entry by entry, that seq equals the index, time never decreases, and each OpEnded names
// a started operation, occurs once and has start not after end; the first ASSERT failure returns
// from the function.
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
  // For each of 150 seeds, the recorded events are replayed into a fresh brain; every poll and the
  // final log must match the first run.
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
    // index() gives the variant alternative of each record, so the set counts distinct record
    // kinds.
    for (const auto& entry : first.log) record_kinds_seen.insert(entry.record.index());
  }
  // The generator must actually reach every record kind, or the test proves little.
  EXPECT_EQ(record_kinds_seen.size(), std::variant_size_v<Record>);
  EXPECT_GT(total_entries, 1000u);
}

TEST(BrainDeterminism, RebuiltStateContinuesTheCounters) {
  for (std::uint64_t seed = 200; seed < 220; ++seed) {
    const Conversation conversation = run_random_conversation(seed, 60);
    // from_log must resume counting where the log stops: the next seq equals the log's size and
    // the clock equals the last entry's time.
    BrainState rebuilt = BrainState::from_log(conversation.log);
    if (conversation.log.empty()) continue;
    EXPECT_EQ(rebuilt.alloc_seq(), Seq{conversation.log.size()});
    EXPECT_EQ(rebuilt.now(), conversation.log.back().at);
  }
}

}  // namespace
}  // namespace zorv::core
