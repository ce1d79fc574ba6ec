#pragma once
// The time an engine and its child agents stamp the log with.

#include <cstdint>
#include <functional>

namespace zorv::host {

// Milliseconds since the Unix epoch; callable from any thread.
using Clock = std::function<std::uint64_t()>;

// The current system time in whole milliseconds, or 0 before the epoch.
std::uint64_t system_clock_millis();

}  // namespace zorv::host
