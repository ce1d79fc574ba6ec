/*
 * Decodes the recorded policy for a replay and feeds a trace's events to a brain, gathering the
 * commands it emits in the order it emits them.
 */
#include "replay/driver.hpp"

#include <iterator>
#include <utility>

#include "core/policy/routing.hpp"
#include "core/policy/document.hpp"

namespace zorv::replay {

std::unique_ptr<core::TurnPolicy> policy_from_trace(const Trace& trace) {
  if (trace.policy) {
    if (auto decoded = core::decode_policy(*trace.policy)) return decoded;
  }
  // A run whose policy cannot be rebuilt replays under default decisions and may diverge.
  return std::make_unique<core::RoutingPolicy>();
}

std::vector<core::Command> drive(core::Brain& brain, std::span<const core::Event> events) {
  std::vector<core::Command> commands;
  auto collect = [&] {
    auto polled = brain.poll();
    // Polled commands are moved, not copied, onto the end of the list, so the order across polls
    // is kept.
    commands.insert(commands.end(), std::make_move_iterator(polled.begin()), std::make_move_iterator(polled.end()));
  };
  for (const core::Event& event : events) {
    brain.submit(event);
    collect();
  }
  // This poll picks up commands still pending after the last event; with no events it is the only
  // poll.
  collect();
  return commands;
}

}  // namespace zorv::replay
