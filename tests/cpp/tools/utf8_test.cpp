/*
 * Checks the UTF-8 helpers: lossy decoding, both in one call and through an incremental
 * Utf8Repair, plus a size cap on that repair, cutting a prefix at a character boundary, Unicode
 * white-space trimming and ASCII-only lowering. Two tests run each decode case. So feeding the
 * repair one byte at a time must give the same text as the single call. That means Utf8Repair must
 * hold a partial sequence across feed calls and flush it in finish.
 */
#include "tools/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorv::docs {
namespace {

// The three-byte UTF-8 encoding of U+FFFD, the replacement character that every expected output
// uses for one invalid subpart.
const std::string kFffd = "\xEF\xBF\xBD";

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::string text;
};

class DecodeLossy : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeLossy, ReplacesEachMaximalInvalidSubpart) {
  EXPECT_EQ(decode_lossy(GetParam().bytes), GetParam().text);
}

TEST_P(DecodeLossy, GivesTheSameTextWhenFedOneByteAtATime) {
  Utf8Repair repair;
  std::string out;
  // Each byte is its own one-byte view, so a sequence split across calls must be held by the
  // repair until its next byte or finish arrives.
  for (const char byte : GetParam().bytes) repair.feed(std::string_view{&byte, 1}, out);
  repair.finish(out);
  EXPECT_EQ(out, GetParam().text);
}

// A cut sequence gives one replacement for its whole valid prefix, so E2 82 gives one. A lead byte
// that cannot take the byte after it gives one replacement per byte, as in C0 80, ED A0 80, E0 80
// 80 and F4 90 80 80.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeLossy,
    ::testing::Values(DecodeCase{"ascii", "plain text", "plain text"},
                      DecodeCase{"two_byte", "h\xC3\xA9llo", "h\xC3\xA9llo"},
                      DecodeCase{"four_byte", "\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
                      DecodeCase{"cut_two_byte_at_end", "ab\xC3", "ab" + kFffd},
                      DecodeCase{"cut_three_byte_is_one_replacement", "\xE2\x82", kFffd},
                      DecodeCase{"cut_sequence_then_ascii", "\xE2\x82" "A", kFffd + "A"},
                      DecodeCase{"overlong_lead", "\xC0\x80", kFffd + kFffd},
                      DecodeCase{"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
                      DecodeCase{"overlong_three_byte", "\xE0\x80\x80", kFffd + kFffd + kFffd},
                      DecodeCase{"above_unicode", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
                      DecodeCase{"stray_continuation", "a\x80" "b", "a" + kFffd + "b"},
                      DecodeCase{"invalid_byte", "\xFF", kFffd},
                      DecodeCase{"cut_four_byte_before_newline", "\xF0\x9F\x98\n", kFffd + "\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// With a cap of 10 and 1000 bytes to feed, the bounds let the output stop anywhere from the cap to
// four bytes past it.
TEST(Utf8Repair, StopsOnceTheCapIsReached) {
  Utf8Repair repair;
  std::string out;
  repair.feed(std::string(1000, 'x'), out, 10);
  EXPECT_GE(out.size(), 10u);
  EXPECT_LE(out.size(), 14u);
}

struct TruncateCase {
  std::string text;
  std::size_t limit;
  std::string prefix;
  bool truncated;
};

class TruncateUtf8Prefix : public ::testing::TestWithParam<TruncateCase> {};

TEST_P(TruncateUtf8Prefix, CutsOnACharacterBoundary) {
  const auto& param = GetParam();
  EXPECT_EQ(truncate_utf8_prefix(param.text, param.limit), (TextPrefix{param.prefix, param.truncated}));
}

INSTANTIATE_TEST_SUITE_P(Cases, TruncateUtf8Prefix,
                         ::testing::Values(TruncateCase{"h\xC3\xA9llo", 2, "h", true},  // byte 2 is inside é
                                           TruncateCase{"h\xC3\xA9llo", 3, "h\xC3\xA9", true},
                                           TruncateCase{"abc", 3, "abc", false},
                                           TruncateCase{"abc", 99, "abc", false},
                                           TruncateCase{"\xE2\x82\xAC", 2, "", true},  // € does not fit at all
                                           TruncateCase{"abc", 0, "", true},
                                           TruncateCase{"", 0, "", false}));

struct TrimCase {
  std::string text;
  std::string both;
  std::string start;
};

class TrimSpace : public ::testing::TestWithParam<TrimCase> {};

// Each case checks both ends trimmed and the start only; an invalid byte such as FF stays because
// it is not white space.
TEST_P(TrimSpace, RemovesUnicodeWhiteSpace) {
  EXPECT_EQ(trim_space(GetParam().text), GetParam().both);
  EXPECT_EQ(trim_space_start(GetParam().text), GetParam().start);
}

INSTANTIATE_TEST_SUITE_P(Cases, TrimSpace,
                         ::testing::Values(TrimCase{"  a b \t\n", "a b", "a b \t\n"},
                                           TrimCase{"\xC2\xA0x\xE3\x80\x80", "x", "x\xE3\x80\x80"},  // no-break and ideographic space
                                           TrimCase{"\xE2\x80\x83" "doc.md\r\n", "doc.md", "doc.md\r\n"},  // em space
                                           TrimCase{"\xFF ", "\xFF", "\xFF "},  // an invalid byte is not white space
                                           TrimCase{"   ", "", ""},
                                           TrimCase{"", "", ""}));

TEST(AsciiLower, LowersOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("FoO \xC3\x89 Bar"), "foo \xC3\x89 bar");
}

}  // namespace
}  // namespace zorv::docs
