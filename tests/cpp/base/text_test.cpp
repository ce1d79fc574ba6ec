// The shared text toolkit: UTF-8 validation and repair, trimming, line splitting, case folding.
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace zorv {
namespace {

// Three bytes that each repaired expectation uses once for every invalid subpart.
const std::string kBad = "\xEF\xBF\xBD";

// ---- UTF-8 ----

struct Utf8Case {
  const char* name;
  std::string bytes;
  std::string repaired;      // each maximal invalid subpart replaced by U+FFFD
  // Zero marks a first byte that starts no valid sequence; a valid lead byte whose sequence is cut
  // short still gives 1 in the CutTwoByteAtEnd case.
  std::size_t first_length;  // utf8_sequence_length at 0 (0 when none starts there)
};

// gtest uses this overload to print a parameter in failure output, so the case name is shown
// instead of raw bytes.
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class Utf8 : public ::testing::TestWithParam<Utf8Case> {};

// Repairs the whole buffer in one call; the streaming test below must give the same bytes.
TEST_P(Utf8, ReplacesEachMaximalInvalidSubpart) { EXPECT_EQ(decode_lossy(GetParam().bytes), GetParam().repaired); }

// Feeding single bytes means every multi-byte sequence is split across calls, so Utf8Repair must
// hold an unfinished sequence between feeds. finish then writes it out as one replacement, which
// is how "ab" followed by a cut lead byte ends in one replacement.
TEST_P(Utf8, GivesTheSameTextWhenFedOneByteAtATime) {
  Utf8Repair repair;
  std::string out;
  for (const char byte : GetParam().bytes) repair.feed(std::string_view{&byte, 1}, out);
  repair.finish(out);
  EXPECT_EQ(out, GetParam().repaired);
}

// Validity and repair must agree: a text is valid exactly when decode_lossy returns it unchanged.
TEST_P(Utf8, IsValidExactlyWhenNothingNeedsRepair) {
  EXPECT_EQ(is_valid_utf8(GetParam().bytes), GetParam().repaired == GetParam().bytes);
}

TEST_P(Utf8, MeasuresTheFirstSequence) {
  // An empty text has no byte at position 0 to measure.
  if (GetParam().bytes.empty()) GTEST_SKIP() << "no first byte";
  EXPECT_EQ(utf8_sequence_length(GetParam().bytes, 0), GetParam().first_length);
}

// A valid lead byte with fewer continuation bytes than it needs is one subpart, so
// CutThreeByteIsOneReplacement yields a single replacement. A lead that no valid sequence can
// follow, as in the overlong, surrogate and above-the-last cases, is its own subpart, and each
// byte after it is another.
INSTANTIATE_TEST_SUITE_P(
    Sequences, Utf8,
    ::testing::Values(Utf8Case{"Empty", "", "", 0}, Utf8Case{"Ascii", "plain text", "plain text", 1},
                      Utf8Case{"TwoByte", "h\xC3\xA9llo", "h\xC3\xA9llo", 1},
                      Utf8Case{"ValidMultiByte", "é€🌍", "é€🌍", 2},
                      Utf8Case{"FourByte", "\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!", 4},
                      Utf8Case{"LastCodePoint", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", 4},
                      Utf8Case{"CutTwoByteAtEnd", "ab\xC3", "ab" + kBad, 1},
                      Utf8Case{"CutThreeByteIsOneReplacement", "\xE2\x82", kBad, 0},
                      Utf8Case{"CutSequenceThenAscii",
                               "\xE2\x82"
                               "A",
                               kBad + "A", 0},
                      Utf8Case{"TruncatedAtTheEnd", "a\xF0\x9F\x8C", "a" + kBad, 1},
                      Utf8Case{"OverlongLead", "\xC0\x80", kBad + kBad, 0},
                      Utf8Case{"OverlongLeadBytes", "\xC0\xAF", kBad + kBad, 0},
                      Utf8Case{"OverlongThreeByte", "\xE0\x80\x80", kBad + kBad + kBad, 0},
                      Utf8Case{"Surrogate", "\xED\xA0\x80", kBad + kBad + kBad, 0},
                      Utf8Case{"AboveTheLastCodePoint", "\xF4\x90\x80\x80", kBad + kBad + kBad + kBad, 0},
                      Utf8Case{"StrayContinuation",
                               "a\x80"
                               "b",
                               "a" + kBad + "b", 1},
                      Utf8Case{"LoneContinuation", "\x80", kBad, 0}, Utf8Case{"InvalidByte", "\xFF", kBad, 0},
                      Utf8Case{"InvalidLeadBytes", "\xFF\xFE", kBad + kBad, 0},
                      Utf8Case{"CutFourByteBeforeNewline", "\xF0\x9F\x98\n", kBad + "\n", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A cap of 10 bytes over 1000 input bytes gives no more than 14 bytes of output, so feeding stops
// near the cap rather than consuming the whole input.
TEST(Utf8Repair, StopsOnceTheCapIsReached) {
  Utf8Repair repair;
  std::string out;
  repair.feed(std::string(1000, 'x'), out, 10);
  EXPECT_GE(out.size(), 10u);
  EXPECT_LE(out.size(), 14u);
}

// Gives a code point and its byte length, or nullopt and the length of the invalid subpart: a cut
// sequence counts all its bytes, a lead followed by a non-continuation byte counts 1.
TEST(DecodeUtf8At, GivesTheCodePointOrTheInvalidSubpart) {
  struct Case {
    std::string text;
    std::size_t pos;
    std::optional<char32_t> code_point;
    std::size_t length;
  };
  const std::vector<Case> cases = {
      {"a", 0, U'a', 1},
      {"x\xE2\x82\xAC", 1, U'\u20AC', 3},
      {"\xF0\x9F\x8C\x8D", 0, U'\U0001F30D', 4},
      {"\xE2\x82", 0, std::nullopt, 2},  // cut short: both bytes are one invalid subpart
      {"\xE2(", 0, std::nullopt, 1},
      {"\xBF", 0, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    const Utf8Char decoded = decode_utf8_at(c.text, c.pos);
    EXPECT_EQ(decoded.code_point, c.code_point) << c.text;
    EXPECT_EQ(decoded.length, c.length) << c.text;
  }
}

// ---- white space ----

struct AsciiTrimCase {
  std::string text;
  std::string trimmed;
};

class TrimAsciiSpace : public ::testing::TestWithParam<AsciiTrimCase> {};

// Only ASCII white space is trimmed, including \f and \v, and white space inside the text is kept.
TEST_P(TrimAsciiSpace, TrimsBothEnds) { EXPECT_EQ(trim_ascii_space(GetParam().text), GetParam().trimmed); }

INSTANTIATE_TEST_SUITE_P(Cases, TrimAsciiSpace,
                         ::testing::Values(AsciiTrimCase{" \t\r\n x y \f\v", "x y"}, AsciiTrimCase{"   ", ""},
                                           AsciiTrimCase{"", ""}, AsciiTrimCase{"inner  space", "inner  space"},
                                           // Unicode white space is not ASCII white space.
                                           AsciiTrimCase{"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"}));

struct TrimCase {
  std::string text;
  // Expected result of trim_space.
  std::string both;
  // Expected result of trim_space_start.
  std::string start;
  // Expected result of trim_space_end.
  std::string end;
};

class TrimSpace : public ::testing::TestWithParam<TrimCase> {};

// starts_with_space is checked against trim_space_start: it is true exactly when trimming the
// start changes the text.
TEST_P(TrimSpace, RemovesUnicodeWhiteSpace) {
  EXPECT_EQ(trim_space(GetParam().text), GetParam().both);
  EXPECT_EQ(trim_space_start(GetParam().text), GetParam().start);
  EXPECT_EQ(trim_space_end(GetParam().text), GetParam().end);
  EXPECT_EQ(starts_with_space(GetParam().text), GetParam().start != GetParam().text);
}

// Multi-byte white space is trimmed like ASCII white space, while an invalid byte or a cut
// sequence is kept even at an edge; text that is only white space trims to empty.
INSTANTIATE_TEST_SUITE_P(Cases, TrimSpace,
                         ::testing::Values(TrimCase{"  a b \t\n", "a b", "a b \t\n", "  a b"},
                                           // no-break and ideographic space
                                           TrimCase{"\xC2\xA0x\xE3\x80\x80", "x", "x\xE3\x80\x80", "\xC2\xA0x"},
                                           // em space
                                           TrimCase{"\xE2\x80\x83"
                                                    "doc.md\r\n",
                                                    "doc.md", "doc.md\r\n",
                                                    "\xE2\x80\x83"
                                                    "doc.md"},
                                           // an invalid byte is not white space
                                           TrimCase{"\xFF ", "\xFF", "\xFF ", "\xFF"},
                                           // nor is a cut sequence whose bytes would end like one
                                           TrimCase{"a\xE3\x80", "a\xE3\x80", "a\xE3\x80", "a\xE3\x80"},
                                           TrimCase{"   ", "", "", ""}, TrimCase{"", "", "", ""}));

// ---- lines and case ----

struct LinesCase {
  std::string text;
  std::vector<std::string_view> kept;     // FinalCarriageReturn::Kept
  std::vector<std::string_view> dropped;  // FinalCarriageReturn::Dropped
};

class SplitLines : public ::testing::TestWithParam<LinesCase> {};

// A line ends at "\n", and a "\r" just before that "\n" is removed; a final "\n" adds no empty
// line after it. Dropped mode differs only for a lone "\r" at the very end.
TEST_P(SplitLines, SplitsAtLineFeeds) {
  EXPECT_EQ(split_lines(GetParam().text), GetParam().kept);
  EXPECT_EQ(split_lines(GetParam().text, FinalCarriageReturn::Dropped), GetParam().dropped);
}

// The cursor must yield the same lines as split_lines in its default mode and keep returning
// nothing once the text is used up.
TEST_P(SplitLines, TheCursorGivesTheSameLines) {
  std::vector<std::string_view> lines;
  LineCursor cursor(GetParam().text);
  while (const auto line = cursor.next()) lines.push_back(*line);
  EXPECT_EQ(lines, GetParam().kept);
  EXPECT_FALSE(cursor.next().has_value());
}

using Lines = std::vector<std::string_view>;

// "\n" alone is one empty line, not two, while "\r" alone is a line in the default mode and an
// empty line in Dropped mode.
INSTANTIATE_TEST_SUITE_P(Cases, SplitLines,
                         ::testing::Values(LinesCase{"", Lines{}, Lines{}}, LinesCase{"a", Lines{"a"}, Lines{"a"}},
                                           LinesCase{"a\n", Lines{"a"}, Lines{"a"}},
                                           LinesCase{"a\n\nb", Lines{"a", "", "b"}, Lines{"a", "", "b"}},
                                           LinesCase{"a\r\nb\n\n", Lines{"a", "b", ""}, Lines{"a", "b", ""}},
                                           LinesCase{"\n", Lines{""}, Lines{""}},
                                           // A carriage return alone ends no line.
                                           LinesCase{"a\rb\r\n", Lines{"a\rb"}, Lines{"a\rb"}},
                                           // The one place the two modes differ: a final lone "\r".
                                           LinesCase{"a\nb\r", Lines{"a", "b\r"}, Lines{"a", "b"}},
                                           LinesCase{"\r", Lines{"\r"}, Lines{""}}));

// Only A to Z change; '@', '[', '`' and '{', which sit just outside the letter ranges, and the
// non-ASCII bytes stay as they are.
TEST(AsciiLower, LowersOnlyAsciiLetters) { EXPECT_EQ(ascii_lower("FoO \xC3\x89 Bar@[`{"), "foo \xC3\x89 bar@[`{"); }

}  // namespace
}  // namespace zorv
