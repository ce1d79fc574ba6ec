/*
 * Reads the system clock as whole milliseconds since the Unix epoch, with any time before the
 * epoch reported as 0.
 */
#include "host/tasks/clock.hpp"

#include <chrono>

namespace zorv::host {

std::uint64_t system_clock_millis() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

}  // namespace zorv::host
