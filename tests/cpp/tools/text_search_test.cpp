// The one-pass docs_search against the line-by-line rule it replaces: the substring scan on its
// own, the line rule over single documents (a table of edge cases, then random documents), the
// document reader, and whole searches and outlines over random trees compared with the oracle
// in search_reference.cpp.

#include "tools/search/matching.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "allocation_count.hpp"
#include "fixture.hpp"
#include "search_reference.hpp"
#include "tools/confinement/doc_files.hpp"
#include "tools/outline/body.hpp"
#include "tools/search/body.hpp"
#include "tools/search/files.hpp"

namespace zorv::docs {
namespace {

using namespace std::string_literals;
using testing::DocsTree;
using Lines = std::vector<std::pair<std::uint64_t, std::string>>;

// A seeded generator whose draws do not depend on the standard library's distributions.
class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}
  // The bound must be positive. The remainder of a raw draw gives a value in [0, bound).
  std::size_t below(std::size_t bound) { return static_cast<std::size_t>(engine_() % bound); }
  // True for `percent` of the 100 possible values of `below(100)`.
  bool chance(std::size_t percent) { return below(100) < percent; }
  template <class T>
  const T& pick(const std::vector<T>& items) {
    return items[below(items.size())];
  }

 private:
  // The standard fixes this engine's output for a given seed, so every run draws the same
  // documents on every platform.
  std::mt19937_64 engine_;
};

// Pieces that random documents and needles are made of: letters of both cases, bytes that differ
// from a letter only in the case bit, every kind of line break, invalid and valid UTF-8, U+FFFD,
// and Unicode white space.
const std::vector<std::string>& pieces() {
  // `"\n"` appears twice to make line feeds more common. The `s` suffix on `"\x00"s` keeps the NUL
  // byte; a plain literal would give an empty string.
  static const std::vector<std::string> all{"a",
                                            "b",
                                            "A",
                                            "B",
                                            "z",
                                            "Z",
                                            "x",
                                            "foo",
                                            "FOO",
                                            "Foo",
                                            "bar",
                                            "the ",
                                            " ",
                                            "  ",
                                            "\t",
                                            "\n",
                                            "\n",
                                            "\r",
                                            "\r\n",
                                            "\n\n",
                                            "@",
                                            "`",
                                            "[",
                                            "{",
                                            "^",
                                            "~",
                                            "#",
                                            "# ",
                                            "## ",
                                            "\xC3\xA9",
                                            "\xC3\x89",
                                            "\xE2\x82\xAC",
                                            "\xEF\xBF\xBD",
                                            "\xC3",
                                            "\xA9",
                                            "\xFF",
                                            "\x80",
                                            "\xE2\x82",
                                            "\xC0",
                                            "\xE0",
                                            "\xF0\x9F\x98\x80",
                                            "\xF0\x9F",
                                            "\xC2\xA0",
                                            "\xE2\x80\x83",
                                            "\x00"s,
                                            "1",
                                            "_"};
  return all;
}

// Concatenates `pieces_count` random pieces, so the result's byte length varies with the pieces
// drawn.
std::string random_text(Random& random, std::size_t pieces_count) {
  std::string text;
  for (std::size_t index = 0; index < pieces_count; ++index) text += random.pick(pieces());
  return text;
}

std::string flip_case(Random& random, std::string text) {
  for (char& byte : text) {
    // XOR with 0x20 swaps the case of an ASCII letter. The `unsigned char` cast keeps `isalpha`
    // defined for bytes above 0x7F.
    if (std::isalpha(static_cast<unsigned char>(byte)) && random.chance(50)) byte = static_cast<char>(byte ^ 0x20);
  }
  return text;
}

// A needle for `text`: mostly a piece of it in another case, sometimes made up.
std::string random_needle(Random& random, const std::string& text) {
  // Seventy percent of the time, a slice of the text is used, so matches are likely.
  if (!text.empty() && random.chance(70)) {
    const std::size_t start = random.below(text.size());
    // The length runs from 1 to at most 12 bytes and never past the end. With size 5 and start 3,
    // the bound is min(12, 2), so the length is 1 or 2.
    const std::size_t length = 1 + random.below(std::min<std::size_t>(12, text.size() - start));
    return flip_case(random, text.substr(start, length));
  }
  // Otherwise one to three random pieces, which may not occur in the text at all.
  return random_text(random, 1 + random.below(3));
}

// Runs the one-pass searcher, keeping every match by returning true from the callback, and shapes
// each line with `search_snippet`, as the tool does.
Lines one_pass(std::string_view bytes, std::string_view needle) {
  LineSearcher searcher{needle};
  Lines found;
  searcher.search(bytes, [&](std::uint64_t number, std::string_view line) {
    found.emplace_back(number, search_snippet(line));
    return true;
  });
  return found;
}

// Bytes shown with escapes, for failure messages.
std::string escaped(std::string_view bytes) {
  std::string shown;
  for (const char byte : bytes) {
    const auto value = static_cast<unsigned char>(byte);
    // Printable ASCII stays as it is, except the backslash, so every escape in the output is
    // unambiguous.
    if (value >= 0x20 && value < 0x7F && value != '\\') {
      shown += byte;
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      shown += "\\x";
      // Two lowercase hex digits: 0xC3 becomes `\xc3` and a backslash becomes `\x5c`.
      shown += kHex[value >> 4];
      shown += kHex[value & 15];
    }
  }
  return shown;
}

// JSON shown without failing on invalid UTF-8.
std::string shown(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// --- The substring scan ---------------------------------------------------------------------

std::vector<std::size_t> all_places(const AsciiFoldedFinder& finder, std::string_view haystack) {
  // Collects every start position, stepping one byte past each hit so overlapping matches count.
  // For example, "aa" in "aaa" gives 0 and 1.
  std::vector<std::size_t> places;
  for (std::size_t at = finder.find(haystack, 0); at != std::string_view::npos; at = finder.find(haystack, at + 1)) {
    places.push_back(at);
    // An empty needle matches at the end as well. Stopping there avoids asking for a search past
    // the end, so an empty needle in "ab" gives 0, 1 and 2.
    if (at == haystack.size()) break;
  }
  return places;
}

// The expected positions, from lower-cased copies and `std::string::find`, following the same loop
// and end rule as `all_places`.
std::vector<std::size_t> naive_places(std::string_view haystack, std::string_view needle) {
  const std::string lower_haystack = ascii_lower(haystack);
  const std::string lower_needle = ascii_lower(needle);
  std::vector<std::size_t> places;
  for (std::size_t at = lower_haystack.find(lower_needle); at != std::string::npos;
       at = lower_haystack.find(lower_needle, at + 1)) {
    places.push_back(at);
    if (at == haystack.size()) break;
  }
  return places;
}

TEST(AsciiFoldedFinder, FoldsOnlyAsciiLetters) {
  // The same expectations are run for each kernel available on this machine.
  for (const detail::FindKernel kernel : detail::available_kernels()) {
    const auto find = [kernel](std::string_view needle, std::string_view haystack) {
      return AsciiFoldedFinder{needle, kernel}.find(haystack);
    };
    EXPECT_EQ(find("Foo", "xxfOO"), 2u);
    EXPECT_EQ(find("foo", std::string(100, 'x') + "FOO"), 100u);
    // Bytes one case bit away from a letter, or from each other, are not folded.
    EXPECT_EQ(find("@", std::string(40, '`')), std::string_view::npos);
    EXPECT_EQ(find("[", std::string(40, '{')), std::string_view::npos);
    EXPECT_EQ(find("\xE0", std::string(40, '\xC0')), std::string_view::npos);
    // The first 40 bytes are 'x', É (C3 89) sits at 40 and é (C3 A9) at 42, so only the exact
    // bytes match.
    EXPECT_EQ(find("\xC3\xA9", std::string(40, 'x') + "\xC3\x89\xC3\xA9"), 42u);
    EXPECT_EQ(find("ab", "a"), std::string_view::npos);
    // An empty needle is found at the start. A start position past the end returns npos.
    EXPECT_EQ(find("", "abc"), 0u);
    EXPECT_EQ(AsciiFoldedFinder("x", kernel).find("abc", 4), std::string_view::npos);
  }
}

TEST(AsciiFoldedFinder, FindsWhatANaiveSearchFinds) {
  Random random{17};
  // Haystack sizes around the vector widths, needles up to longer than a vector.
  for (int round = 0; round < 4000; ++round) {
    // Twenty percent of haystacks are one letter in mixed case, up to 139 bytes long, which gives
    // many partial and overlapping candidate matches.
    const std::string haystack = random.chance(20) ? std::string(random.below(140), "aAbB"[random.below(4)])
                                                   : random_text(random, random.below(80));
    std::string needle = random_needle(random, haystack);
    // Now and then, a run of up to 40 'a' characters, which may be longer than the haystack.
    if (random.chance(5)) needle = std::string(1 + random.below(40), 'a');
    const std::vector<std::size_t> expected = naive_places(haystack, needle);
    for (const detail::FindKernel kernel : detail::available_kernels()) {
      ASSERT_EQ(all_places(AsciiFoldedFinder{needle, kernel}, haystack), expected)
          << "kernel " << static_cast<int>(kernel) << " needle " << escaped(needle) << " in " << escaped(haystack);
    }
  }
}

TEST(CountByte, CountsEveryOccurrence) {
  Random random{3};
  // The sizes include zero, values on either side of 16, 32 and 64, multiples of 255 * 32 with
  // offsets, and a large text. Roughly 30 percent of bytes become line feeds.
  for (const std::size_t size : {0, 1, 15, 16, 17, 31, 32, 33, 64, 255 * 32 + 7, 255 * 32 * 3 + 100, 100000}) {
    std::string text(size, 'x');
    for (char& byte : text) {
      if (random.chance(30)) byte = '\n';
    }
    EXPECT_EQ(count_byte(text, '\n'), static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'))) << size;
  }
  // Every byte is the one being counted.
  EXPECT_EQ(count_byte(std::string(100000, '\n'), '\n'), 100000u);
}

// --- The line rule over one document ---------------------------------------------------------

struct LineCase {
  const char* name;
  std::string bytes;
  std::string needle;
  Lines expected;
};

class LineRule : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineRule, MatchesTheLineByLineRule) {
  const LineCase& c = GetParam();
  // The table is checked against the reference too, so a wrong table entry shows up apart from a
  // fault in the one-pass search.
  EXPECT_EQ(reference::matching_lines(c.bytes, c.needle), c.expected) << "the oracle disagrees with the table";
  EXPECT_EQ(one_pass(c.bytes, c.needle), c.expected);
}

// The cases show that only LF and CRLF end a line while a lone CR stays in it. A CR just before LF
// belongs to the line break, and a lone CR at the end of the document is trimmed from the snippet.
// A needle containing LF never matches. Snippets lose surrounding white space, including U+00A0.
// Invalid bytes show as U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, LineRule,
    ::testing::Values(
        LineCase{"Plain", "a\nfoo\nb\n", "foo", {{2, "foo"}}},
        LineCase{"CaseFolded", "FOO\nfOo\n", "Foo", {{1, "FOO"}, {2, "fOo"}}},
        LineCase{"TwiceOnALineIsOneMatch", "foo foo\nfoo\n", "foo", {{1, "foo foo"}, {2, "foo"}}},
        LineCase{"CrLfEndsALine", "x\r\nfoo\r\n", "foo", {{2, "foo"}}},
        LineCase{"LoneCrDoesNotEndALine", "x\rfoo\ry\nfoo\n", "foo", {{1, "x\rfoo\ry"}, {2, "foo"}}},
        LineCase{"NeedleWithCrAcrossLoneCr", "x\rfoo\n", "x\rf", {{1, "x\rfoo"}}},
        LineCase{"NeedleEndingInCrBeforeLf", "foo\r\nfoo\rx\n", "foo\r", {{2, "foo\rx"}}},
        LineCase{"NeedleEndingInCrAtTheEnd", "a\nfoo\r", "foo\r", {{2, "foo"}}},
        LineCase{"NeedleEndingInCrOnlyOnce", "foo\r\nfoo\r\n", "o\r", {}},
        LineCase{"NeedleWithLf", "foo\nbar\n", "foo\nbar", {}},
        LineCase{"NeedleWithCrLf", "foo\r\nbar\n", "foo\r\nbar", {}},
        LineCase{"NoFinalLineFeed", "a\nlast foo", "foo", {{2, "last foo"}}},
        LineCase{"EmptyLinesCount", "\n\n\nfoo\n", "foo", {{4, "foo"}}},
        LineCase{"CrLfLinesCount", "\r\n\r\n\r\nfoo", "foo", {{4, "foo"}}},
        LineCase{"SnippetTrimmed", "  \t foo \xC2\xA0\r\n", "foo", {{1, "foo"}}},
        LineCase{"InvalidUtf8InTheLine",
                 "\xFF"
                 "foo\x80\n",
                 "foo",
                 {{1,
                   "\xEF\xBF\xBD"
                   "foo\xEF\xBF\xBD"}}},
        LineCase{"InvalidUtf8BeforeTheMatch",
                 "\xC3"
                 "foo\n",
                 "foo",
                 {{1,
                   "\xEF\xBF\xBD"
                   "foo"}}},
        LineCase{"ReplacementNeedleMatchesInvalidBytes",
                 "a\xFF"
                 "b\nc\n\xEF\xBF\xBD\n",
                 "\xEF\xBF\xBD",
                 {{1,
                   "a\xEF\xBF\xBD"
                   "b"},
                  {3, "\xEF\xBF\xBD"}}},
        // An invalid needle is compared with the repaired text as it is: a lone lead byte is found
        // inside a character, not where the repair put U+FFFD in its place.
        LineCase{"InvalidNeedleMatchesTheRepairedText", "\xC3\xA9\n\xC3x\n", "\xC3", {{1, "\xC3\xA9"}}},
        LineCase{"InvalidNeedleNeverMatchesAByteTheRepairRemoves",
                 "a\xC0"
                 "b\n",
                 "a\xC0"
                 "b",
                 {}},
        LineCase{"BrokenSequenceIsOneReplacement", "\xE2\x82x\n", "\xEF\xBF\xBDx", {{1, "\xEF\xBF\xBDx"}}},
        LineCase{
            "ValidNeedleNotInsideABrokenSequence", "\xE2\x82\xAC\n\xE2\x82\n", "\xE2\x82\xAC", {{1, "\xE2\x82\xAC"}}},
        LineCase{"CutInsideACharacter", "foo \xC3", "foo", {{1, "foo \xEF\xBF\xBD"}}},
        LineCase{"NonAsciiNotFolded",
                 "\xC3\x89T\xC3\x89\n\xC3\xA9t\xC3\xA9\n",
                 "\xC3\xA9T\xC3\xA9",
                 {{2, "\xC3\xA9t\xC3\xA9"}}},
        LineCase{"NeighbouringByteNotFolded", "`\n@\n", "@", {{2, "@"}}},
        LineCase{"EmptyNeedleMatchesEveryLine", "a\n\nb\n", "", {{1, "a"}, {2, ""}, {3, "b"}}},
        LineCase{"EmptyDocument", "", "foo", {}},
        LineCase{"MatchAtTheVeryEnd", std::string(100, 'x') + "\nfoo", "FOO", {{2, "foo"}}}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string{info.param.name}; });

TEST(LineRule, AgreesWithTheOracleOnRandomDocuments) {
  Random random{2024};
  for (int round = 0; round < 6000; ++round) {
    // Up to 119 pieces, which may be empty.
    std::string bytes = random_text(random, random.below(120));
    // Some documents as a file cut at the byte limit leaves them: inside a character or a CRLF.
    if (random.chance(20) && !bytes.empty()) bytes.resize(random.below(bytes.size()));
    const std::string needle = random_needle(random, bytes);
    // Both full lists of (number, snippet) must be equal, not just the number of matches.
    ASSERT_EQ(one_pass(bytes, needle), reference::matching_lines(bytes, needle))
        << "needle " << escaped(needle) << " in " << escaped(bytes);
  }
}

TEST(LineRule, StopsWhenAskedTo) {
  LineSearcher searcher{"x"};
  std::vector<std::uint64_t> numbers;
  searcher.search("x\nx\nx\n", [&](std::uint64_t number, std::string_view) {
    numbers.push_back(number);
    return numbers.size() < 2;
  });
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{1, 2}));
}

// --- Reading documents -----------------------------------------------------------------------

class TextDocuments : public DocsTree {};

TEST_F(TextDocuments, ReadsEligibleFilesIntoOneBuffer) {
  write("a.md", "hello");
  write("b.png", "hello");
  write("big.md", std::string(11, 'x'));
  write("limit.md", std::string(10, 'y'));
  mkdir("dir.md");
  const OpenedRoot opened = root().open();
  // The first limit is the file size allowed and the second is the number of bytes read. `big.md`
  // at 11 bytes is over the first limit, while `limit.md` at exactly 10 is read whole.
  TextDocumentReader reader{10, 10};
  const auto read = [&](const char* name) { return reader.read(opened, root().root() / name); };

  auto a = read("a.md");
  // The outer result is success and the inner value is present; an empty inner value means the
  // file was left out.
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->bytes, "hello");
  EXPECT_FALSE((*a)->truncated);
  const char* buffer = (*a)->bytes.data();
  auto at_limit = read("limit.md");
  ASSERT_TRUE(at_limit && *at_limit);
  EXPECT_EQ((*at_limit)->bytes, std::string(10, 'y'));
  EXPECT_FALSE((*at_limit)->truncated);
  // The second read uses the same buffer, so a document's bytes hold only until the next read.
  EXPECT_EQ((*at_limit)->bytes.data(), buffer) << "one buffer for every document";
  // A file that is not text, one over the size limit, a directory and a missing file all give
  // success with no document, not an error.
  for (const char* skipped : {"b.png", "big.md", "dir.md", "missing.md"}) {
    auto result = read(skipped);
    ASSERT_TRUE(result) << skipped;
    EXPECT_FALSE(*result) << skipped;
  }
}

TEST_F(TextDocuments, CutsAtTheByteLimitAsReadUtf8PrefixDoes) {
  // A file longer than the read limit but within the size limit: what a file that grows between
  // its metadata and its read looks like.
  write("a.md",
        "ab\xC3\xA9"
        "cd");
  const OpenedRoot opened = root().open();
  // The file is 6 bytes: "ab", é (2 bytes), "cd". Limits from 0 to 7 include a cut inside é at 3,
  // the exact length 6 and one beyond it. The reader returns raw bytes, so they are repaired here
  // before comparison.
  for (std::uint64_t limit = 0; limit <= 7; ++limit) {
    TextDocumentReader reader{100, limit};
    auto document = reader.read(opened, root().root() / "a.md");
    ASSERT_TRUE(document && *document);
    auto prefix = read_utf8_prefix(opened, root().root() / "a.md", limit);
    ASSERT_TRUE(prefix);
    EXPECT_EQ(decode_lossy((*document)->bytes), prefix->text) << limit;
    EXPECT_EQ((*document)->truncated, prefix->truncated) << limit;
  }
}

TEST_F(TextDocuments, LeavesOutWhatCannotBeExamined) {
  write("a.md", "x");
  link("broken.md", "missing-target.md");
  // `via` links to the root, so `via/a.md` passes through a link.
  link("via", ".");
  const OpenedRoot opened = root().open();
  TextDocumentReader reader{100, 100};
  // A broken link, and a path through a link (the tree changed since the walk), cannot be opened
  // nor looked up: left out.
  for (const char* skipped : {"broken.md", "via/a.md"}) {
    auto result = reader.read(opened, root().root() / skipped);
    ASSERT_TRUE(result) << skipped;
    EXPECT_FALSE(*result) << skipped;
  }
}

// Run as root this skips; the unprivileged run of tests/cpp/tools/CMakeLists.txt runs it.
TEST_F(TextDocuments, FailsOnWhatCannotBeRead) {
  // The superuser ignores file permissions, so the lock would have no effect.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  const OpenedRoot opened = root().open();
  TextDocumentReader reader{100, 100};
  // A text document that can be looked up but not opened ends a search with "reading {}".
  const auto locked = write("locked.md", "x");
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  auto result = reader.read(opened, locked);
  EXPECT_EQ(testing::message_of(result), "reading " + locked.string());
  // Not a text document, or too long: left out whether or not it can be opened.
  const auto locked_big = write("locked-big.md", std::string(101, 'x'));
  std::filesystem::permissions(locked_big, std::filesystem::perms::none);
  auto big = reader.read(opened, locked_big);
  ASSERT_TRUE(big);
  EXPECT_FALSE(*big);
}

TEST_F(TextDocuments, SearchingDocumentsWithoutMatchesAllocatesNothing) {
  // The first document is the longest, so the buffers made for it serve every later one.
  std::vector<std::filesystem::path> paths;
  for (int index = 0; index < 30; ++index) {
    std::string text;
    // Each line carries an invalid byte, é and CRLF. Document 0 has 400 lines, and each later one
    // is one line shorter.
    for (int line = 0; line < 400 - index; ++line) text += "Some text \xFF with an invalid byte, \xC3\xA9 and CRLF\r\n";
    const std::string name = "dir/doc" + std::to_string(index) + ".md";
    write(name, text);
    paths.push_back(root().root() / name);
  }
  const OpenedRoot opened = root().open();
  // The second needle is U+FFFD followed by '!'. The repaired text contains U+FFFD on every line
  // but never that pair, so the repair path runs without any match.
  for (const char* needle : {"no such words", "\xEF\xBF\xBD!"}) {
    // A fresh reader and searcher for each needle, so the warm-up read below is repeated for each.
    TextDocumentReader reader{kMaxTextFileBytes, kMaxTextFileBytes};
    LineSearcher searcher{needle};
    std::size_t matched = 0;
    const auto search = [&](const std::filesystem::path& path) {
      auto document = reader.read(opened, path);
      ASSERT_TRUE(document && *document);
      // The callback counts calls, and its return value keeps the search going; `matched` must
      // stay 0.
      searcher.search((*document)->bytes, [&](std::uint64_t, std::string_view) { return ++matched > 0; });
    };
    search(paths.front());
    // Counting starts only after the warm-up, so only reads of the documents that follow are
    // measured.
    const std::size_t before = testing::allocation_count();
    for (const auto& path : paths) search(path);
    EXPECT_EQ(testing::allocation_count() - before, 0u) << escaped(needle);
    EXPECT_EQ(matched, 0u);
  }
}

// --- Whole searches and outlines over random trees -------------------------------------------

class RandomTrees : public DocsTree {
 protected:
  // A tree of a few directories and files with random contents, a few of them at or just over
  // the size limit, some not text documents, and an index document.
  std::vector<std::string> make_tree(Random& random) {
    std::vector<std::string> contents;
    // The empty entry puts a file at the root. The capitalised directory name gives mixed case
    // among the paths.
    const std::vector<std::string> dirs{"", "guide/", "guide/deep/", "api/", "Zeta/"};
    // `.md` appears twice to weight it. Also included are an upper-case extension and types that
    // may not count as text.
    const std::vector<std::string> extensions{".md", ".md", ".txt", ".MD", ".json", ".png", ".rst"};
    const std::size_t files = 3 + random.below(14);
    for (std::size_t index = 0; index < files; ++index) {
      // About one name in ten is `AI_INDEX`, so index documents appear, and since those names lack
      // a number, the same name can be drawn twice.
      std::string name = random.pick(dirs) + (random.chance(10) ? "AI_INDEX" : "doc" + std::to_string(index)) +
                         (random.chance(10) ? ".md" : random.pick(extensions));
      std::string text = random_text(random, random.below(400));
      // About one file in 25 is made exactly `kMaxTextFileBytes` long, or one byte longer.
      if (random.chance(4)) {
        // At the size limit or one byte over, with matches near the end.
        const std::size_t size = kMaxTextFileBytes + (random.chance(50) ? 1 : 0);
        // The tail starts with a 13-byte line holding "Foo", é and CRLF, followed by the random
        // text, and is cut to the target size.
        std::string tail = "\nFoo \xC3\xA9 bar\r\n" + text;
        tail.resize(std::min(tail.size(), size));
        // Padding in front brings the length exactly to the target: 'x' padding makes one very
        // long first line, and '\n' padding makes many empty lines.
        text = std::string(size - tail.size(), random.chance(50) ? 'x' : '\n') + tail;
      }
      write(name, text);
      contents.push_back(std::move(text));
    }
    // A link to `doc0.md` at the root, which dangles when that file was placed in another
    // directory.
    if (random.chance(30)) link("guide/link.md", "../doc0.md");
    if (random.chance(30)) link("loop", ".");
    // The contents of every file are returned, including those that are not text or are over the
    // limit, so some queries come from files that are never searched.
    return contents;
  }

  // The search on one thread and on several gives what the oracle gives.
  void expect_same_search(const Json& args) {
    // The reference result is computed once and compared with each thread count. Errors must agree
    // in their described text.
    auto expected = reference::search_impl(root(), args);
    for (const unsigned threads : {1u, 2u, 3u, 8u}) {
      auto actual = detail::search_with_threads(root(), args, threads);
      ASSERT_EQ(actual.has_value(), expected.has_value()) << shown(args) << " threads " << threads;
      if (!expected) {
        EXPECT_EQ(actual.error().describe(), expected.error().describe());
        continue;
      }
      // JSON equality takes array order into account, so the parallel search must report matches
      // in walk order.
      ASSERT_TRUE(*actual == *expected) << "args " << shown(args) << " threads " << threads << "\nexpected "
                                        << shown(*expected) << "\nactual   " << shown(*actual);
    }
  }

  void expect_same_outline(const Json& args) {
    auto expected = reference::outline_impl(root(), args);
    auto actual = outline_impl(root(), args);
    ASSERT_EQ(actual.has_value(), expected.has_value()) << shown(args);
    if (!expected) {
      EXPECT_EQ(actual.error().describe(), expected.error().describe());
      return;
    }
    ASSERT_TRUE(*actual == *expected) << "args " << shown(args) << "\nexpected " << shown(*expected) << "\nactual   "
                                      << shown(*actual);
  }
};

TEST_F(RandomTrees, SearchAgreesWithTheOracle) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The docs directory is made again for each seed because it is removed at the end of the
    // round.
    tmp_.mkdir("docs");
    Random random{seed};
    const std::vector<std::string> contents = make_tree(random);
    for (int query_index = 0; query_index < 12; ++query_index) {
      std::string query = random_needle(random, random.pick(contents));
      // White space around the query checks that both implementations trim it the same way.
      if (random.chance(20)) query = " " + query + "\t";
      Json args{{"query", query}};
      // Small limits from 1 to 12 make truncation likely.
      if (random.chance(60)) args["max_matches"] = 1 + random.below(12);
      // `doc0.md` may not exist at the root, in which case both implementations must fail with the
      // same error.
      if (random.chance(15)) args["path"] = random.chance(50) ? "guide" : "doc0.md";
      expect_same_search(args);
      // A fatal assertion inside a helper only returns from the helper, so the test stops here
      // itself.
      if (HasFatalFailure()) return;
    }
    // Clears the tree so that the next seed starts empty.
    std::filesystem::remove_all(docs());
  }
}

TEST_F(RandomTrees, ParallelSearchOfAWideTreeKeepsTheWalkOrder) {
  // More documents than the parallel search runs ahead, matches scattered among them.
  Random random{7};
  for (int index = 0; index < 300; ++index) {
    std::string text;
    for (std::size_t line = random.below(30); line > 0; --line)
      text += random.chance(10) ? "a Needle here\n" : "nothing\r\n";
    // `index % 7` spreads consecutive files over seven directories, so the walk order differs from
    // the order of creation. About a tenth of the files are `.png`.
    write("d" + std::to_string(index % 7) + "/f" + std::to_string(index) + (random.chance(90) ? ".md" : ".png"), text);
  }
  for (const int max_matches : {1, 7, 50, 500}) {
    expect_same_search(Json{{"query", "needle"}, {"max_matches", max_matches}});
    if (HasFatalFailure()) return;
  }
  expect_same_search(Json{{"query", "no such text"}});
  // The public search and the one-thread variant must give identical results, errors included.
  EXPECT_EQ(search_impl(root(), Json{{"query", "needle"}, {"max_matches", 500}}),
            detail::search_with_threads(root(), Json{{"query", "needle"}, {"max_matches", 500}}, 1));
}

TEST_F(RandomTrees, OutlineAgreesWithTheOracle) {
  for (std::uint64_t seed = 100; seed <= 130; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    tmp_.mkdir("docs");
    Random random{seed};
    make_tree(random);
    Json args = Json::object();
    if (random.chance(50)) args["max_headings"] = 1 + random.below(20);
    if (random.chance(50)) args["max_documents"] = 1 + random.below(5);
    if (random.chance(15)) args["path"] = random.chance(50) ? "guide" : "doc0.md";
    expect_same_outline(args);
    if (HasFatalFailure()) return;
    std::filesystem::remove_all(docs());
  }
}

// These files cover, in turn: CRLF with a lone CR at the very end, lone CRs, invalid bytes next to
// a real U+FFFD, files at and one byte over the size limit, an index document, and a long first
// line followed by several matches.
TEST_F(RandomTrees, TargetedTreesAgreeWithTheOracle) {
  write("crlf.md", "one\r\ntwo Foo\r\n\r\nthree foo\r");
  write("cr.md", "a\rfoo\rb\n");
  write("bad.md", "\xFF\xFE foo \xC3\n\xEF\xBF\xBD here\n");
  // 4 bytes short of the limit plus "foo\n" is exactly `kMaxTextFileBytes`, so this file is
  // searched.
  write("exact.md", std::string(kMaxTextFileBytes - 4, '\n') + "foo\n");
  // One byte over the limit, so this file is left out even though "foo" is in it.
  write("over.md", std::string(kMaxTextFileBytes - 3, '\n') + "foo\n");
  write("sub/AI_INDEX.md", "Foo index\n");
  write("sub/many.txt", std::string(600, 'F') + "\n" + "foo\nfoo\nfoo\n");
  for (const char* query :
       {"foo", "FOO", "o\rf", "foo\nbar", "two Foo\r", "\xEF\xBF\xBD", "\xFF", " foo ", "f", "\xC3"}) {
    for (const int max_matches : {1, 2, 3, 5, 50})
      expect_same_search(Json{{"query", query}, {"max_matches", max_matches}});
  }
  expect_same_outline(Json::object());
}

}  // namespace
}  // namespace zorv::docs
