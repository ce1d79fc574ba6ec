// Lossy UTF-8 decoding, trimming and redaction.
#include <gtest/gtest.h>

#include <ostream>

#include "providers/text.hpp"

namespace zorv::providers {
namespace {

struct Utf8Case {
  const char* name;
  std::string bytes;
  std::string text;
};

void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class LossyUtf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(LossyUtf8, ReplacesEachMaximalInvalidSubpart) {
  EXPECT_EQ(decode_utf8_lossy(GetParam().bytes), GetParam().text);
}

const std::string kBad = "\uFFFD";

INSTANTIATE_TEST_SUITE_P(
    Sequences, LossyUtf8,
    ::testing::Values(Utf8Case{"Ascii", "plain text", "plain text"},
                      Utf8Case{"ValidMultiByte", "é€🌍", "é€🌍"},
                      Utf8Case{"LoneContinuation", "a\x80" "b", "a" + kBad + "b"},
                      Utf8Case{"TruncatedAtTheEnd", "a\xF0\x9F\x8C", "a" + kBad},
                      Utf8Case{"TruncatedBeforeAscii", "\xE2\x82" "x", kBad + "x"},
                      Utf8Case{"OverlongLeadBytes", "\xC0\xAF", kBad + kBad},
                      Utf8Case{"Surrogate", "\xED\xA0\x80", kBad + kBad + kBad},
                      Utf8Case{"AboveTheLastCodePoint", "\xF4\x90\x80\x80", kBad + kBad + kBad + kBad},
                      Utf8Case{"InvalidLeadByte", "\xFF\xFE", kBad + kBad},
                      Utf8Case{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TrimAsciiSpace, TrimsBothEnds) {
  EXPECT_EQ(trim_ascii_space(" \t\r\n x y \f\v"), "x y");
  EXPECT_EQ(trim_ascii_space("   "), "");
}

TEST(Redact, ReplacesEveryOccurrence) {
  EXPECT_EQ(redact("key sk-1 and sk-1sk-1", "sk-1"), "key [redacted] and [redacted][redacted]");
  EXPECT_EQ(redact("nothing", ""), "nothing");
}

}  // namespace
}  // namespace zorv::providers
