#pragma once
// Settings an engine carries beyond its registries: clock and checkpoint choices.

#include <cstddef>
#include <variant>

#include "host/tasks/clock.hpp"

namespace zorv::host {

namespace cadence {
// A checkpoint only when the brain asks for one.
struct OnCommand {
  bool operator==(const OnCommand&) const = default;
};
// After every submitted event.
struct EveryEvent {
  bool operator==(const EveryEvent&) const = default;
};
// Once this many events were submitted since the last checkpoint; 0 behaves as 1.
struct EveryNEvents {
  std::size_t count = 1;
  bool operator==(const EveryNEvents&) const = default;
};
}  // namespace cadence

using CheckpointCadence = std::variant<cadence::OnCommand, cadence::EveryEvent, cadence::EveryNEvents>;

// What happens to operations a crash left open when a trace is resumed.
enum class CrashResumePolicy { CancelInflight };

// How much of the log a trace keeps.
enum class TraceCompaction { PreserveFull };

}  // namespace zorv::host
