#pragma once
// ZORV_INVARIANT(condition, message): a fact the code itself guarantees, checked where it arises.
// Builds without NDEBUG (Debug, and so the sanitizer build) print the message with its place and
// abort when it does not hold; release builds evaluate nothing (the condition stays in an
// unevaluated operand, so what it names still counts as used).

#ifdef NDEBUG
#define ZORV_INVARIANT(condition, message) static_cast<void>(sizeof(static_cast<bool>(condition)))
#else
#include <cstdio>
#include <cstdlib>
#define ZORV_INVARIANT(condition, message)                                                                 \
  do {                                                                                                     \
    if (!(condition)) {                                                                                    \
      std::fprintf(stderr, "%s:%d: invariant broken: %s (%s)\n", __FILE__, __LINE__, message, #condition); \
      std::abort();                                                                                        \
    }                                                                                                      \
  } while (false)
#endif
