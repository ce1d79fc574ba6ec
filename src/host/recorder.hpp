#pragma once
// Keeping what an engine fed its brain, so that the run can be written out as a trace, replayed
// and resumed; and the decisions around it: when a checkpoint is due, and what a resumed run does
// with the operations its crash left open.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/brain.hpp"
#include "core/event.hpp"
#include "host/engine_config.hpp"

namespace zorv::host {

class Recorder {
 public:
  Recorder() = default;
  // A recorder that goes on from a saved run's events.
  static Recorder seed(std::vector<core::Event> events, std::optional<std::uint64_t> created_at);

  // Appends a copy. The first tick recorded while the creation time is unset sets it.
  void record(const core::Event& event);

  const std::vector<core::Event>& events() const { return events_; }
  // Milliseconds since the Unix epoch of the first recorded tick.
  std::optional<std::uint64_t> created_at() const { return created_at_; }

 private:
  std::vector<core::Event> events_;
  std::optional<std::uint64_t> created_at_;
};

// Whether a checkpoint is due after this many events since the last successful one.
bool due_after_event(const CheckpointCadence& cadence, std::size_t events_since_checkpoint);

// Cancels every operation the brain has in flight, each cancellation preceded by a tick of the
// clock, recording what it feeds the brain. The brain's reactions stay pending for the engine.
void reconcile_crashed_ops(core::Brain& brain, Recorder& recorder, CrashResumePolicy policy, const Clock& clock);

}  // namespace zorv::host
