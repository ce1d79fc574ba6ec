/*
 * Tests `docs_read_range` and its batch form, which return a window of numbered lines from one
 * document. A window is given by `start_line`, an optional `end_line`, `max_lines` and
 * `max_bytes`. The result reports the first and last line of the window, the file's total line
 * count and whether lines or bytes were left out. Parameterized cases pin the window rules on a
 * five-line file. A randomized test compares the streaming reader with `reference_range`, a direct
 * decode-split-cut definition, on files from a few bytes up to several read chunks. The rest cover
 * line endings, argument errors and the per-element error reporting of `read_range_many_impl`.
 */
#include "tools/read/line_range.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "base/text.hpp"
#include "fixture.hpp"
#include "tools/confinement/doc_files.hpp"

namespace zorv::docs {
namespace {

using testing::DocsTree;
using testing::message_of;

// Derives `bytes_returned` from the content, so cases cannot state a mismatched count.
Json range_doc(const char* path, std::uint64_t start, std::uint64_t end, std::uint64_t total, std::string content,
               bool truncated) {
  const std::size_t bytes = content.size();
  return Json{{"bytes_returned", bytes},
              {"content", std::move(content)},
              {"end_line", end},
              {"is_index", false},
              {"path", path},
              {"start_line", start},
              {"total_lines", total},
              {"truncated", truncated}};
}

struct RangeCase {
  const char* name;
  Json args;  // without "path"
  std::string content;
  std::uint64_t end_line;
  bool truncated;
};

class ReadRangeFiveLines : public DocsTree, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(ReadRangeFiveLines, SelectsTheWindow) {
  write("five.md", "one\ntwo\nthree\nfour\nfive\n");
  Json args = GetParam().args;
  args["path"] = "five.md";
  auto result = read_range_impl(root(), args);
  ASSERT_TRUE(result) << result.error().describe();
  // The expected `start_line` is read back from the arguments, so each case states only the end
  // line, the content and the truncation flag.
  EXPECT_EQ(*result, range_doc("five.md", args["start_line"].get<std::uint64_t>(), GetParam().end_line, 5,
                               GetParam().content, GetParam().truncated));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadRangeFiveLines,
    ::testing::Values(
        RangeCase{"explicit_end", {{"start_line", 2}, {"end_line", 3}}, "two\nthree", 3, false},
        RangeCase{"window_with_lines_after", {{"start_line", 2}, {"max_lines", 2}}, "two\nthree", 3, true},
        RangeCase{"window_to_the_end", {{"start_line", 2}, {"max_lines", 4}}, "two\nthree\nfour\nfive", 5, false},
        RangeCase{"window_exactly_to_the_end", {{"start_line", 5}, {"max_lines", 1}}, "five", 5, false},
        RangeCase{
            "end_beyond_max_lines", {{"start_line", 1}, {"end_line", 5}, {"max_lines", 3}}, "one\ntwo\nthree", 3, true},
        RangeCase{"end_past_the_file", {{"start_line", 4}, {"end_line", 99}}, "four\nfive", 5, false},
        RangeCase{"start_past_the_file", {{"start_line", 9}}, "", 8, false},
        RangeCase{"max_lines_clamped_up", {{"start_line", 1}, {"max_lines", 0}}, "one", 1, true},
        RangeCase{"negative_end_is_absent", {{"start_line", 4}, {"end_line", -1}}, "four\nfive", 5, false},
        RangeCase{"byte_limit", {{"start_line", 1}, {"max_bytes", 5}}, "one\nt", 5, true},
        RangeCase{"huge_start", {{"start_line", UINT64_MAX}, {"end_line", UINT64_MAX}}, "", UINT64_MAX - 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

class ReadRange : public DocsTree {
 protected:
  // Calls `read_range_document` directly with already-validated numbers. Like the search helper,
  // it reports a failure and returns null rather than aborting.
  Json read(const char* path, std::uint64_t start, std::optional<std::uint64_t> end = std::nullopt,
            std::uint64_t max_lines = 200, std::uint64_t max_bytes = 200000) {
    auto result = read_range_document(root(), path, start, end, max_lines, max_bytes);
    if (!result) {
      ADD_FAILURE() << result.error().describe();
      return nullptr;
    }
    return *result;
  }
};

TEST_F(ReadRange, NeverSplitsACharacterAtTheByteLimit) {
  write("e.md", "ab\xC3\xA9z\nnext\n");
  // Unlike `read_utf8_prefix`, which replaces a cut character, the range reader drops the partial
  // character. A limit of 3 yields "ab", and `bytes_returned` is 2.
  EXPECT_EQ(read("e.md", 1, 1, 200, 3), range_doc("e.md", 1, 1, 2, "ab", true));
  EXPECT_EQ(read("e.md", 1, 1, 200, 4), range_doc("e.md", 1, 1, 2, "ab\xC3\xA9", true));
  EXPECT_EQ(read("e.md", 1, 2, 200, 10), range_doc("e.md", 1, 2, 2, "ab\xC3\xA9z\nnext", false));
}

TEST_F(ReadRange, LineEndings) {
  write("crlf.md", "a\r\nb\r\n");
  write("bare-cr.md", "a\r\nb\r");
  write("no-final.md", "x\ny");
  write("empty.md", "");
  write("blank-lines.md", "\n\n");
  write("bad.md", "ok\n\xFF\xC3\n");
  EXPECT_EQ(read("crlf.md", 1), range_doc("crlf.md", 1, 2, 2, "a\nb", false));
  // A "\r\n" ending is removed, but a lone "\r" at the end of the file stays in the last line.
  EXPECT_EQ(read("bare-cr.md", 1), range_doc("bare-cr.md", 1, 2, 2, "a\nb\r", false));
  EXPECT_EQ(read("no-final.md", 2), range_doc("no-final.md", 2, 2, 2, "y", false));
  // An empty file has no lines, so `total_lines` is 0 and `end_line` is start minus 1.
  EXPECT_EQ(read("empty.md", 1), range_doc("empty.md", 1, 0, 0, "", false));
  // "\n\n" holds two empty lines, and joining them gives a single "\n".
  EXPECT_EQ(read("blank-lines.md", 1), range_doc("blank-lines.md", 1, 2, 2, "\n", false));
  // Each of the two invalid bytes becomes its own replacement sequence.
  EXPECT_EQ(read("bad.md", 2), range_doc("bad.md", 2, 2, 2, "\xEF\xBF\xBD\xEF\xBF\xBD", false));
}

// The plain definition: decode the whole file, split it into lines, pick the window, cut it.
Json reference_range(const std::string& bytes, std::uint64_t start, std::optional<std::uint64_t> end,
                     std::uint64_t max_lines, std::uint64_t max_bytes) {
  const std::string text = decode_lossy(bytes);
  const auto lines = split_lines(text);
  const std::uint64_t total = lines.size();
  const std::uint64_t window_end = start + max_lines - 1;
  const std::uint64_t requested = end.value_or(window_end);
  const std::uint64_t capped = std::min(requested, window_end);
  std::string joined;
  // Starts at start minus 1, so a window that reads no line reports `end_line` as start minus 1,
  // matching the streaming reader.
  std::uint64_t last = start - 1;
  for (std::uint64_t number = start; number <= std::min(total, capped); ++number) {
    if (number > start) joined += '\n';
    joined += lines[number - 1];
    last = number;
  }
  // Lines count as cut when an explicit end lay beyond the `max_lines` window, or, with no end,
  // when the file goes on past the window. An end past the file is not a cut.
  const bool line_cut = capped < requested || (!end && capped < total);
  // The byte limit is applied after joining, so the newlines between lines count toward
  // `max_bytes`.
  TextPrefix cut = truncate_utf8_prefix(joined, max_bytes);
  const std::size_t returned = cut.text.size();
  return Json{{"bytes_returned", returned},
              {"content", std::move(cut.text)},
              {"end_line", last},
              {"is_index", false},
              {"path", "r.md"},
              {"start_line", start},
              {"total_lines", total},
              {"truncated", line_cut || cut.truncated}};
}

TEST_F(ReadRange, StreamingMatchesReadingTheWholeFile) {
  // Files of a few bytes up to several read chunks, full of line ends, carriage returns and broken
  // and whole multi-byte characters, so that every kind of byte lands on a chunk boundary.
  const std::string alphabet[] = {"a",        "\r",           "\n",           "\r\n", "\xC3", "\xA9",
                                  "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98", "\xFF", "xyz"};
  std::mt19937 random{12345};
  for (const std::size_t size : {std::size_t{0}, std::size_t{7}, std::size_t{300}, std::size_t{262143},
                                 std::size_t{262146}, std::size_t{700000}}) {
    std::string bytes;
    while (bytes.size() < size) bytes += alphabet[random() % std::size(alphabet)];
    bytes.resize(size);
    write("r.md", bytes);
    // One more than the newline count, used only to place windows near the middle and end. It can
    // exceed the real line count by one when the file ends in a newline.
    const std::uint64_t lines = std::count(bytes.begin(), bytes.end(), '\n') + 1;
    struct Window {
      std::uint64_t start;
      std::optional<std::uint64_t> end;
      std::uint64_t max_lines;
      std::uint64_t max_bytes;
    };
    // Windows start at the first line, in the middle, at the last line and one past the end, with
    // tight and loose byte limits. The reference must match in each case, including `end_line`,
    // `total_lines` and `truncated`.
    for (const Window& w :
         {Window{1, std::nullopt, 200, 200000}, Window{1, std::nullopt, 5000, 1000000}, Window{2, 40, 30, 77},
          Window{lines / 2 + 1, std::nullopt, 5000, 1000000}, Window{lines / 2 + 1, lines, 5000, 1001},
          Window{lines, std::nullopt, 1, 3}, Window{lines + 1, std::nullopt, 10, 10}}) {
      EXPECT_EQ(read("r.md", w.start, w.end, w.max_lines, w.max_bytes),
                reference_range(bytes, w.start, w.end, w.max_lines, w.max_bytes))
          << "size " << size << " start " << w.start;
    }
  }
}

TEST_F(ReadRange, Fails) {
  write("a.md", "x\n");
  mkdir("dir");
  struct Case {
    Json args;
    std::string message;
  };
  // `start_line` is checked before the path, so "missing.md" with 0 fails on the line number.
  // Negative, fractional and string values all count as not an integer, and 0 has its own message.
  // A ".." path fails without naming itself.
  for (const Case& c :
       {Case{{{"start_line", 1}}, "docs_read_range requires string `path`"},
        Case{{{"path", "a.md"}}, "docs_read_range requires integer `start_line`"},
        Case{{{"path", "a.md"}, {"start_line", -1}}, "docs_read_range requires integer `start_line`"},
        Case{{{"path", "a.md"}, {"start_line", 1.5}}, "docs_read_range requires integer `start_line`"},
        Case{{{"path", "a.md"}, {"start_line", "1"}}, "docs_read_range requires integer `start_line`"},
        Case{{{"path", "a.md"}, {"start_line", 0}}, "start_line must be at least 1"},
        Case{{{"path", "missing.md"}, {"start_line", 0}}, "start_line must be at least 1"},
        Case{{{"path", "a.md"}, {"start_line", 3}, {"end_line", 2}}, "end_line must be >= start_line"},
        Case{{{"path", "dir"}, {"start_line", 1}}, "docs_read_range path must be a file"},
        Case{{{"path", "missing.md"}, {"start_line", 1}}, "path does not exist inside docs root: missing.md"},
        Case{{{"path", "../outside/passwd.md"}, {"start_line", 1}}, "path escapes docs root"}}) {
    EXPECT_EQ(message_of(read_range_impl(root(), c.args)), c.message) << c.args;
  }
}

// The errors keep input order. Elements that are not objects or have no string path are echoed
// whole under "range". Later failures carry only the path. The two valid ranges are still read in
// order, each cut to 2 bytes, and the top-level `truncated` stays false.
TEST_F(ReadRange, ManyReportsEachFailingElementAndGoesOn) {
  write("a.md", "one\ntwo\n");
  const Json ranges =
      Json::array({3, Json{{"start_line", 1}}, Json{{"path", "a.md"}}, Json{{"path", "a.md"}, {"start_line", 2}},
                   Json{{"path", "a.md"}, {"start_line", 0}}, Json{{"path", "nope.md"}, {"start_line", 1}},
                   Json{{"path", "a.md"}, {"start_line", 1}, {"max_lines", 1}}});
  auto result = read_range_many_impl(root(), Json{{"ranges", ranges}, {"max_bytes_per_range", 2}});
  ASSERT_TRUE(result) << result.error().describe();
  EXPECT_EQ(
      *result,
      (Json{
          {"documents", Json::array({range_doc("a.md", 2, 2, 2, "tw", true), range_doc("a.md", 1, 1, 2, "on", true)})},
          {"errors",
           Json::array({Json{{"error", "range must be an object"}, {"range", 3}},
                        Json{{"error", "range path must be a string"}, {"range", Json{{"start_line", 1}}}},
                        Json{{"error", "start_line must be an integer"}, {"path", "a.md"}},
                        Json{{"error", "start_line must be at least 1"}, {"path", "a.md"}},
                        Json{{"error", "path does not exist inside docs root: nope.md"}, {"path", "nope.md"}}})},
          {"truncated", false}}));
}

// The default cap is 50 ranges, `max_ranges` 0 acts as 1 and 500 is held to 50. Top-level
// `truncated` is true only when ranges were left unread.
TEST_F(ReadRange, ManyReadsAtMostMaxRanges) {
  write("a.md", "one\n");
  struct Case {
    std::size_t ranges;
    Json max_ranges;
    std::size_t read;
    bool truncated;
  };
  for (const Case& c : {Case{51, nullptr, 50, true}, Case{50, nullptr, 50, false}, Case{3, 1, 1, true},
                        Case{3, 0, 1, true}, Case{60, 500, 50, true}}) {
    Json args{{"ranges", Json::array()}};
    for (std::size_t index = 0; index < c.ranges; ++index)
      args["ranges"].push_back(Json{{"path", "a.md"}, {"start_line", 1}});
    if (!c.max_ranges.is_null()) args["max_ranges"] = c.max_ranges;
    auto result = read_range_many_impl(root(), args);
    ASSERT_TRUE(result) << result.error().describe();
    EXPECT_EQ((*result)["documents"].size(), c.read) << c.ranges << " " << c.max_ranges;
    EXPECT_EQ((*result)["truncated"], c.truncated);
  }
}

TEST_F(ReadRange, ManyFails) {
  struct Case {
    Json args;
    std::string message;
  };
  // Only the shape of `ranges` fails the whole call: an empty array, an object, or arguments that
  // are not an object at all.
  for (const Case& c : {Case{{{"ranges", Json::array()}}, "docs_read_range_many ranges cannot be empty"},
                        Case{{{"ranges", Json::object()}}, "docs_read_range_many requires array `ranges`"},
                        Case{Json::array(), "docs_read_range_many requires array `ranges`"}}) {
    EXPECT_EQ(message_of(read_range_many_impl(root(), c.args)), c.message) << c.args;
  }
}

}  // namespace
}  // namespace zorv::docs
