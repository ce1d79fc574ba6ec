// Redaction of secrets.
#include <gtest/gtest.h>

#include "providers/text.hpp"

namespace zorv::providers {
namespace {

// Back-to-back matches such as "sk-1sk-1" give two replacements, and an empty secret leaves the
// text unchanged.
TEST(Redact, ReplacesEveryOccurrence) {
  EXPECT_EQ(redact("key sk-1 and sk-1sk-1", "sk-1"), "key [redacted] and [redacted][redacted]");
  EXPECT_EQ(redact("nothing", ""), "nothing");
}

}  // namespace
}  // namespace zorv::providers
