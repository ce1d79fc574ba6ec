#pragma once
// Replay: a fresh brain fed a trace's events, under the trace's policy, rebuilds the recorded
// log, operations in flight and commands, because the brain is deterministic.

#include <memory>
#include <span>
#include <vector>

#include "core/brain.hpp"
#include "core/command.hpp"
#include "core/event.hpp"
#include "core/policy/turn.hpp"
#include "replay/trace.hpp"

namespace zorv::replay {

// The trace's policy document decoded; the default routing policy when the trace has none or
// the document does not decode. Never fails.
std::unique_ptr<core::TurnPolicy> policy_from_trace(const Trace& trace);

// Submits a copy of each event in order, collecting what `poll` returns after each one, and
// polls once more at the end. Nothing is executed: the commands are data.
std::vector<core::Command> drive(core::Brain& brain, std::span<const core::Event> events);

}  // namespace zorv::replay
