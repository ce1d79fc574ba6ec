#pragma once
// Every allocation through the global operator new in the docs test program is counted (the
// operators are replaced in allocation_count.cpp), so a test can tell that a stretch of code
// allocates nothing.

#include <cstddef>

namespace zorv::docs::testing {

// The allocations made so far, by every thread.
std::size_t allocation_count();

}  // namespace zorv::docs::testing
