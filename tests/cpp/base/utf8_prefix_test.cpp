// Prefix cuts on character boundaries.
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorv {
namespace {

struct TruncateCase {
  std::string text;
  std::size_t limit;
  std::string prefix;
  // True when the prefix is shorter than the text.
  bool truncated;
};

class TruncateUtf8Prefix : public ::testing::TestWithParam<TruncateCase> {};

// The prefix is at most limit bytes and never ends inside a character; truncated tells whether any
// byte was dropped.
TEST_P(TruncateUtf8Prefix, CutsOnACharacterBoundary) {
  const auto& param = GetParam();
  EXPECT_EQ(truncate_utf8_prefix(param.text, param.limit), (TextPrefix{param.prefix, param.truncated}));
}

// A limit that falls inside a character moves the cut back to that character's start. A limit of 0
// on a non-empty text gives an empty, truncated prefix, while an empty text is never truncated.
INSTANTIATE_TEST_SUITE_P(Cases, TruncateUtf8Prefix,
                         ::testing::Values(TruncateCase{"h\xC3\xA9llo", 2, "h", true},  // byte 2 is inside é
                                           TruncateCase{"h\xC3\xA9llo", 3, "h\xC3\xA9", true},
                                           TruncateCase{"abc", 3, "abc", false}, TruncateCase{"abc", 99, "abc", false},
                                           TruncateCase{"\xE2\x82\xAC", 2, "", true},  // € does not fit at all
                                           TruncateCase{"abc", 0, "", true}, TruncateCase{"", 0, "", false}));

}  // namespace
}  // namespace zorv
