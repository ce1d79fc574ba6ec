/*
 * Keeps the events fed to a brain, decides from a cadence whether a checkpoint is due, and cancels
 * operations a crash left in flight. Reconciliation records each event before submitting it, so a
 * replay of the trace feeds the brain the same sequence.
 */
#include "host/recorder.hpp"

#include <algorithm>

#include "base/overloaded.hpp"

namespace zorv::host {

Recorder Recorder::seed(std::vector<core::Event> events, std::optional<std::uint64_t> created_at) {
  Recorder recorder;
  recorder.events_ = std::move(events);
  recorder.created_at_ = created_at;
  return recorder;
}

void Recorder::record(const core::Event& event) {
  // Only an unset creation time is filled, so a recorder seeded with one keeps it.
  if (!created_at_) {
    if (const auto* tick = std::get_if<core::event::Tick>(&event)) created_at_ = tick->now.millis;
  }
  events_.push_back(event);
}

bool due_after_event(const CheckpointCadence& cadence, std::size_t events_since_checkpoint) {
  return std::visit(overloaded{
                        [](const cadence::OnCommand&) { return false; },
                        [](const cadence::EveryEvent&) { return true; },
                        [&](const cadence::EveryNEvents& every) {
                          // A count of 0 is treated as 1, making it behave like EveryEvent; with
                          // count 3, it is due at 3 or more events.
                          return events_since_checkpoint >= std::max<std::size_t>(every.count, 1);
                        },
                    },
                    cadence);
}

void reconcile_crashed_ops(core::Brain& brain, Recorder& recorder, CrashResumePolicy policy, const Clock& clock) {
  switch (policy) {
    case CrashResumePolicy::CancelInflight: {
      std::vector<core::OpId> open;
      // The ids are copied out first so the loop never walks the in-flight map while submissions
      // may change it.
      for (const auto& [op, inflight] : brain.state().inflight()) open.push_back(op);
      for (const core::OpId op : open) {
        // Each cancellation gets its own tick, read from the clock just before it.
        for (core::Event event :
             {core::Event{core::event::Tick{core::Timestamp{clock()}}}, core::Event{core::event::OpCancelled{op}}}) {
          recorder.record(event);
          // The recorder takes its copy first, because the event is then moved into the brain.
          brain.submit(std::move(event));
        }
      }
      return;
    }
  }
}

}  // namespace zorv::host
