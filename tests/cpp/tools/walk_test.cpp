/*
 * Checks walk_files over a temporary docs tree. Files are listed breadth-first, with a directory's
 * own files sorted by raw bytes before its subdirectories, up to a count limit, as canonical paths
 * inside the root. Links inside the root are followed, while links outside, broken links and
 * special files are skipped. Directories reached twice or through a cycle are walked once, and a
 * failure to list is reported as "listing" plus the path.
 */
#include "tools/confinement/walk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fixture.hpp"

namespace zorv::docs {
namespace {

using testing::DocsTree;
using testing::message_of;
namespace fs = std::filesystem;

class WalkFiles : public DocsTree {
 protected:
  // The walk's files as root-relative paths.
  std::vector<std::string> walk(const fs::path& start_rel, std::uint64_t limit) {
    const DocsRoot docs_root = root();
    // The start is given as an absolute path under the root; each file returned is checked to be
    // inside the root and canonical before being made relative.
    auto files = walk_files(docs_root, docs_root.root() / start_rel, limit);
    if (!files) {
      ADD_FAILURE() << files.error().describe();
      return {};
    }
    std::vector<std::string> rel;
    for (const auto& file : *files) {
      EXPECT_TRUE(docs_root.contains(file)) << file;
      EXPECT_EQ(file, fs::canonical(file)) << "not canonical";
      rel.push_back(docs_root.rel_path(file).value());
    }
    return rel;
  }
};

using Paths = std::vector<std::string>;

TEST_F(WalkFiles, ListsOwnFilesByNameThenSubdirectoriesLevelByLevel) {
  write("b.md", "");
  write("a.md", "");
  write("sub/c.md", "");
  EXPECT_EQ(walk("", 1), (Paths{"a.md"}));
  // With three files, a limit of 1 keeps only the first in walk order.
  EXPECT_EQ(walk("", 0), (Paths{"a.md"}));  // a limit of 0 acts as 1
  EXPECT_EQ(walk("", 1000), (Paths{"a.md", "b.md", "sub/c.md"}));
}

TEST_F(WalkFiles, PutsADirectorysFilesBeforeItsSubdirectories) {
  write("zeta.md", "");
  write("alpha/a.md", "");
  write("alpha/deep/z.md", "");
  write("beta/y.md", "");
  // zeta.md comes first because the root's own files precede its subdirectories; alpha/deep/z.md
  // comes last because it is one level deeper than beta/y.md.
  EXPECT_EQ(walk("", 100), (Paths{"zeta.md", "alpha/a.md", "beta/y.md", "alpha/deep/z.md"}));
  EXPECT_EQ(walk("alpha", 100), (Paths{"alpha/a.md", "alpha/deep/z.md"}));
}

TEST_F(WalkFiles, SortsByRawBytesAndKeepsHiddenFiles) {
  write("a.md", "");
  write("B.md", "");
  write(".hidden.md", "");
  write("\xC3\xA9.md", "");
  write("z.md", "");
  // Raw byte order: '.' (0x2E) < 'B' (0x42) < 'a' (0x61) < 'z' (0x7A) < 0xC3, the lead byte of é.
  EXPECT_EQ(walk("", 100), (Paths{".hidden.md", "B.md", "a.md", "z.md", "\xC3\xA9.md"}));
}

TEST_F(WalkFiles, FollowsLinksInsideAndSkipsLinksOutBrokenLinksAndSpecialFiles) {
  write("real/r.md", "");
  link("alias", "real");  // a second way to the same directory
  link("file-alias.md", "real/r.md");
  link("out", "../outside");
  link("secret", tmp_.path() / "docs-secret");
  link("broken.md", "nowhere.md");
  // A named pipe with a .md name, which the walk must skip as a special file.
  ASSERT_EQ(::mkfifo((docs() / "pipe.md").c_str(), 0600), 0);
  // The file link is reported under its target's path; the directory reached twice is walked once.
  EXPECT_EQ(walk("", 100), (Paths{"real/r.md", "real/r.md"}));
}

TEST_F(WalkFiles, EndsOnALinkToAnAncestor) {
  write("a.md", "");
  write("sub/b.md", "");
  link("sub/loop", "..");
  link("sub/self", ".");
  link("sub/top", docs());
  EXPECT_EQ(walk("", 1000), (Paths{"a.md", "sub/b.md"}));
  // From below, a link up to the root walks the root, but nothing twice.
  EXPECT_EQ(walk("sub", 1000), (Paths{"sub/b.md", "a.md"}));
}

TEST_F(WalkFiles, EndsOnACycleThatHoldsNoFiles) {
  mkdir("empty/inner");
  link("empty/inner/back", "../..");
  EXPECT_EQ(walk("", 1000), Paths{});
}

TEST_F(WalkFiles, FailsWithListingWhenTheStartIsNotADirectory) {
  const fs::path file = write("a.md", "");
  const DocsRoot docs_root = root();
  EXPECT_EQ(message_of(walk_files(docs_root, fs::canonical(file), 10)), "listing " + fs::canonical(file).string());
}

// Run as root this skips; the unprivileged run of tests/cpp/tools/CMakeLists.txt runs it.
TEST_F(WalkFiles, FailsWithListingWhenADirectoryCannotBeOpened) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  write("a.md", "");
  const fs::path locked = mkdir("locked");
  write("locked/x.md", "");
  // With no permissions the directory cannot be listed, and the error names it.
  fs::permissions(locked, fs::perms::none);
  const DocsRoot docs_root = root();
  EXPECT_EQ(message_of(walk_files(docs_root, docs_root.root(), 10)), "listing " + locked.string());
}

}  // namespace
}  // namespace zorv::docs
