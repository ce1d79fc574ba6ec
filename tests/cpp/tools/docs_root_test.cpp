/*
 * Tests `DocsRoot`, which canonicalizes a docs directory and confines relative paths to it,
 * together with the file helpers that decide what counts as a document and read a bounded UTF-8
 * prefix. `make` builds the root. `resolve_existing` turns a caller's relative text into a
 * canonical path inside the root. `rel_path` maps a canonical path back to root-relative text. The
 * `DocsTree` fixture supplies a root whose sibling "docs-secret" shares its name prefix, so the
 * tests can check that confinement compares path components rather than string prefixes.
 */
#include "tools/confinement/docs_root.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fixture.hpp"
#include "tools/confinement/doc_files.hpp"

namespace zorv::docs {
namespace {

using testing::DocsTree;
using testing::message_of;
using testing::TempDir;
namespace fs = std::filesystem;

// The trailing "." and empty component and the symlinked parent are all removed, so the stored
// root equals the canonical real directory.
TEST(DocsRootMake, CanonicalizesTheRootThroughLinks) {
  TempDir tmp;
  tmp.mkdir("real/docs");
  tmp.link("alias", "real/docs");
  auto root = DocsRoot::make(tmp.path() / "alias" / "." / "");
  ASSERT_TRUE(root) << root.error().describe();
  EXPECT_EQ(root->root(), fs::canonical(tmp.path() / "real/docs"));
}

TEST(DocsRootMake, RefusesAMissingPathWithThePathAsGiven) {
  TempDir tmp;
  const fs::path missing = tmp.path() / "nope";
  auto root = DocsRoot::make(missing);
  ASSERT_FALSE(root);
  // The message quotes the path as the caller gave it, since no canonical form exists. The chain
  // length of 2 is the outer message plus the operating-system cause.
  EXPECT_EQ(root.error().message(), "canonicalizing docs root " + missing.string());
  EXPECT_EQ(root.error().chain().size(), 2u);  // the operating-system error stays attached
}

TEST(DocsRootMake, RefusesAFileWithItsCanonicalPath) {
  TempDir tmp;
  tmp.write("file.md", "x");
  tmp.link("file-link", "file.md");
  auto root = DocsRoot::make(tmp.path() / "file-link");
  ASSERT_FALSE(root);
  // Here canonicalization succeeds, so the message names the link's target file, not the link.
  EXPECT_EQ(root.error().message(), "docs root is not a directory: " + fs::canonical(tmp.path() / "file.md").string());
}

TEST(DocsRootMake, CopiesShareTheRootPath) {
  TempDir tmp;
  auto root = DocsRoot::make(tmp.path());
  ASSERT_TRUE(root);
  const DocsRoot copy = *root;
  // Equal addresses mean a copy refers to the same stored path object instead of holding its own.
  EXPECT_EQ(&copy.root(), &root->root());
}

struct ResolveCase {
  const char* name;
  // `std::nullopt` stands for an absent argument, which must resolve to the root just like an
  // empty string.
  std::optional<std::string> rel;
  std::string expected;  // a root-relative path on success ("" for the root), else the message
  bool ok;
};

class ResolveExisting : public DocsTree, public ::testing::WithParamInterface<ResolveCase> {
 protected:
  void SetUp() override {
    DocsTree::SetUp();
    write("guide/intro.md", "# Intro\n");
    write("real.md", "real\n");
    link("alias.md", "real.md");
    link("out.md", "../outside/passwd.md");
    // An absolute link into "docs-secret", whose name begins with "docs". A string-prefix check
    // would accept it, so the case expects it to be refused.
    link("sibling.md", tmp_.path() / "docs-secret/secret.md");
  }
};

TEST_P(ResolveExisting, ConfinesToTheRoot) {
  const DocsRoot docs_root = root();
  const auto& param = GetParam();
  auto resolved =
      param.rel ? docs_root.resolve_existing(std::string_view{*param.rel}) : docs_root.resolve_existing(std::nullopt);
  if (param.ok) {
    ASSERT_TRUE(resolved) << resolved.error().describe();
    EXPECT_EQ(*resolved, param.expected.empty() ? docs_root.root() : docs_root.root() / param.expected);
  } else {
    EXPECT_EQ(message_of(resolved), param.expected);
  }
}

// Whitespace, including a trailing newline, is trimmed before every check, so "  /etc/hosts" is
// still absolute. Any ".." component is refused even when the result would stay inside the root
// ("guide/../real.md"), and that message names no path. Escapes through links and missing paths do
// name the trimmed path. "real.md/x" counts as missing rather than as a type error.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveExisting,
    ::testing::Values(
        ResolveCase{"absent", std::nullopt, "", true}, ResolveCase{"empty", "", "", true},
        ResolveCase{"blanks", "   ", "", true}, ResolveCase{"dot", ".", "", true},
        ResolveCase{"padded", "  guide/intro.md \n", "guide/intro.md", true},
        ResolveCase{"dot_slash", "./guide//intro.md", "guide/intro.md", true},
        ResolveCase{"link_inside", "alias.md", "real.md", true},
        ResolveCase{"absolute", "/etc/hosts", "path must be relative to docs root", false},
        ResolveCase{"absolute_after_trim", "  /etc/hosts", "path must be relative to docs root", false},
        ResolveCase{"parent", "../x", "path escapes docs root", false},
        ResolveCase{"parent_inside", "guide/../real.md", "path escapes docs root", false},
        ResolveCase{"parent_last", "guide/..", "path escapes docs root", false},
        ResolveCase{"link_outside", "out.md", "path escapes docs root: out.md", false},
        ResolveCase{"link_to_prefixed_sibling", " sibling.md", "path escapes docs root: sibling.md", false},
        ResolveCase{"missing", "missing.md", "path does not exist inside docs root: missing.md", false},
        ResolveCase{"file_as_directory", "real.md/x", "path does not exist inside docs root: real.md/x", false}),
    [](const auto& info) { return std::string(info.param.name); });

class RelPath : public DocsTree {};

// The root itself maps to "", and "." components vanish. The sibling shares the root's string
// prefix but not its components, so it is refused with both paths in the message.
TEST_F(RelPath, StripsTheRootComponentWise) {
  const DocsRoot docs_root = root();
  EXPECT_EQ(docs_root.rel_path(docs_root.root()).value(), "");
  EXPECT_EQ(docs_root.rel_path(docs_root.root() / "a/b.md").value(), "a/b.md");
  EXPECT_EQ(docs_root.rel_path(docs_root.root() / "a/./b.md").value(), "a/b.md");
  const fs::path sibling = docs_root.root().parent_path() / "docs-secret/secret.md";
  EXPECT_EQ(message_of(docs_root.rel_path(sibling)),
            "path " + sibling.string() + " is not under docs root " + docs_root.root().string());
  EXPECT_FALSE(docs_root.rel_path("docs/a.md"));  // relative paths are never under the root
}

struct NameCase {
  const char* path;
  bool expected;
};

class LooksTextual : public ::testing::TestWithParam<NameCase> {};

// The cases expect a case-insensitive match on the last extension ("archive.md.gz" fails). A name
// that is only a dot plus an extension (".md", "dir/.md") fails, while "..md" passes. A trailing
// dot or an invalid byte in the extension fails.
TEST_P(LooksTextual, JudgesByExtensionOnly) {
  EXPECT_EQ(looks_textual(GetParam().path), GetParam().expected) << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(Cases, LooksTextual,
                         ::testing::Values(NameCase{"README.MD", true}, NameCase{"notes.Yml", true},
                                           NameCase{"a/b/guide.mdx", true}, NameCase{"x.adoc", true},
                                           NameCase{"x.toml", true}, NameCase{"x.json", true}, NameCase{"x.rst", true},
                                           NameCase{"x.txt", true}, NameCase{"x.yaml", true}, NameCase{"..md", true},
                                           NameCase{"Makefile", false}, NameCase{"image.png", false},
                                           NameCase{"archive.md.gz", false}, NameCase{".md", false},
                                           NameCase{"dir/.md", false}, NameCase{"trailing.", false},
                                           NameCase{"x.m\xFF", false}));

class IsAiIndex : public ::testing::TestWithParam<NameCase> {};

// Unlike `looks_textual`, this match is case-sensitive and checks only the final component, so
// "AI_INDEX.md/other.md" and the empty path are false.
TEST_P(IsAiIndex, MatchesTheLastComponentExactly) {
  EXPECT_EQ(is_ai_index(GetParam().path), GetParam().expected) << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(Cases, IsAiIndex,
                         ::testing::Values(NameCase{"AI_INDEX.md", true}, NameCase{"docs/AI_INDEX.md", true},
                                           NameCase{"AI_INDEX.md.bak", false}, NameCase{"ai_index.md", false},
                                           NameCase{"AI_INDEX.MD", false}, NameCase{"AI_INDEX.md/other.md", false},
                                           NameCase{"", false}));

class ReadUtf8Prefix : public DocsTree {};

TEST_F(ReadUtf8Prefix, CutsAtTheLimitAndRepairsTheCut) {
  const DocsRoot docs_root = root();
  // Canonicalized because `read_utf8_prefix` takes a resolved path, as `resolve_existing` would
  // return it.
  const fs::path file = fs::canonical(write("e.md", "ab\xC3\xA9z"));  // 5 bytes
  struct Case {
    std::uint64_t limit;
    std::string text;
    bool truncated;
  };
  // Limit 3 ends inside the multi-byte character, and the partial bytes come back as a replacement
  // sequence. Limit 4 keeps the character whole. `truncated` is set only when bytes remain past
  // the limit, so limits of 5 and 6 both give false, and limit 0 gives empty text that is still
  // truncated.
  for (const Case& c : {Case{3, "ab\xEF\xBF\xBD", true}, Case{4, "ab\xC3\xA9", true}, Case{5, "ab\xC3\xA9z", false},
                        Case{6, "ab\xC3\xA9z", false}, Case{0, "", true}}) {
    auto prefix = read_utf8_prefix(docs_root, file, c.limit);
    ASSERT_TRUE(prefix) << prefix.error().describe();
    EXPECT_EQ(*prefix, (TextPrefix{c.text, c.truncated})) << "limit " << c.limit;
  }
}

TEST_F(ReadUtf8Prefix, FailsWithReadingAndThePath) {
  const DocsRoot docs_root = root();
  const fs::path gone = docs_root.root() / "gone.md";
  // A missing file and a directory both fail with the same "reading <path>" message, which names
  // the path passed in.
  EXPECT_EQ(message_of(read_utf8_prefix(docs_root, gone, 10)), "reading " + gone.string());
  const fs::path dir = mkdir("dir");
  EXPECT_EQ(message_of(read_utf8_prefix(docs_root, dir, 10)), "reading " + dir.string());
}

}  // namespace
}  // namespace zorv::docs
