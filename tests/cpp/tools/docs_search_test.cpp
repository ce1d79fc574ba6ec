/*
 * Tests `search_impl`, which scans document files under the docs root, or the single file named by
 * `path`, for lines containing a query. Each hit reports the root-relative path, the 1-based line
 * number, the trimmed line as a snippet and whether the file is an AI index. The result also
 * echoes the trimmed query, counts the files searched and says whether the match cap cut the
 * search short. The cases cover case folding, the match cap, a single named file, symlink cycles
 * and the argument errors.
 */
#include "tools/search/body.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fixture.hpp"

namespace zorv::docs {
namespace {

using testing::DocsTree;
using testing::message_of;

Json match(const char* path, std::uint64_t line, const char* snippet, bool is_index = false) {
  return Json{{"is_index", is_index}, {"line", line}, {"path", path}, {"snippet", snippet}};
}

class DocsSearch : public DocsTree {
 protected:
  // Records a test failure and returns null instead of aborting. A later comparison against the
  // expected JSON then fails with a readable diff.
  Json search(Json args) {
    auto result = search_impl(root(), std::move(args));
    if (!result) {
      ADD_FAILURE() << result.error().describe();
      return nullptr;
    }
    return *result;
  }
};

TEST_F(DocsSearch, FindsLinesCaseInsensitivelyInWalkOrder) {
  write("a.md", "x\nfoo here\r\nnothing\n  The FOO and foo again  \n");
  write("guide/AI_INDEX.md", "fOo in the index\n");
  write("notes.txt", "\xC3\x89t\xC3\xA9 foo\n");
  write("image.png", "foo\n");
  // The expected `searched_files` of 3 and the missing match show that neither this large file nor
  // "image.png" is searched.
  write("big.md", std::string(600000, 'x') + "\nfoo\n");
  // The expected order puts the root's files before the file in "guide".
  EXPECT_EQ(search(Json{{"query", "  Foo "}}),
            (Json{{"matches", Json::array({match("a.md", 2, "foo here"), match("a.md", 4, "The FOO and foo again"),
                                           match("notes.txt", 1, "\xC3\x89t\xC3\xA9 foo"),
                                           match("guide/AI_INDEX.md", 1, "fOo in the index", true)})},
                  {"query", "Foo"},
                  {"searched_files", 3},
                  {"truncated", false}}));
}

TEST_F(DocsSearch, FoldsOnlyAsciiCase) {
  // The query matches only the first line. The second line differs from it only in non-ASCII case,
  // so it is not folded to match.
  write("a.md", "\xC3\xA9t\xC3\xA9\n\xC3\x89T\xC3\x89\n");
  const Json result = search(Json{{"query", "\xC3\xA9t\xC3\xA9"}});
  EXPECT_EQ(result["matches"], Json::array({match("a.md", 1, "\xC3\xA9t\xC3\xA9")}));
}

TEST_F(DocsSearch, StopsAtMaxMatchesAndSaysSo) {
  write("a.md", "hit 1\nhit 2\nmiss\n");
  write("b.md", "hit 3\n");
  struct Case {
    Json max_matches;
    std::size_t count;
    bool truncated;
    std::uint64_t searched;
  };
  // At a cap of 3 there are exactly 3 hits, yet `truncated` is true because the search stops on
  // reaching the cap. At 4 it runs out of files first. A cap of 0 acts as 1, and -1 acts as if no
  // cap were given. `searched` counts only the files opened before the stop.
  for (const Case& c :
       {Case{2, 2, true, 1}, Case{3, 3, true, 2}, Case{4, 3, false, 2}, Case{0, 1, true, 1}, Case{-1, 3, false, 2}}) {
    const Json result = search(Json{{"query", "hit"}, {"max_matches", c.max_matches}});
    EXPECT_EQ(result["matches"].size(), c.count) << c.max_matches;
    EXPECT_EQ(result["truncated"], c.truncated) << c.max_matches;
    EXPECT_EQ(result["searched_files"], c.searched) << c.max_matches;
  }
}

TEST_F(DocsSearch, SearchesOnlyTheNamedFile) {
  write("a.md", "needle\n");
  write("b.md", "needle\n");
  write("pic.png", "needle\n");
  EXPECT_EQ(search(Json{{"query", "needle"}, {"path", "b.md"}}),
            (Json{{"matches", Json::array({match("b.md", 1, "needle")})},
                  {"query", "needle"},
                  {"searched_files", 1},
                  {"truncated", false}}));
  // A named file that is not textual is skipped without an error and counts as zero files
  // searched.
  EXPECT_EQ(search(Json{{"query", "needle"}, {"path", "pic.png"}}),
            (Json{{"matches", Json::array()}, {"query", "needle"}, {"searched_files", 0}, {"truncated", false}}));
}

TEST_F(DocsSearch, EndsOnALinkCycle) {
  write("sub/a.md", "needle\n");
  // "loop" and "self" point back up the tree. The search must still end and report "sub/a.md" only
  // once.
  link("sub/loop", "..");
  link("sub/self", ".");
  EXPECT_EQ(search(Json{{"query", "needle"}})["matches"], Json::array({match("sub/a.md", 1, "needle")}));
}

TEST_F(DocsSearch, Fails) {
  write("a.md", "x\n");
  // The pipe makes a single-file search fail while listing it, and the error quotes the full path
  // under the root.
  ASSERT_EQ(::mkfifo((docs() / "pipe").c_str(), 0600), 0);
  struct Case {
    Json args;
    std::string message;
  };
  for (const Case& c : {Case{Json::object(), "docs_search requires string `query`"},
                        Case{{{"query", 5}}, "docs_search requires string `query`"},
                        Case{{{"query", "   "}}, "docs_search query cannot be empty"},
                        Case{{{"query", "x"}, {"path", "../outside"}}, "path escapes docs root"},
                        Case{{{"query", "x"}, {"path", "pipe"}}, "listing " + (root().root() / "pipe").string()}}) {
    EXPECT_EQ(message_of(search_impl(root(), c.args)), c.message) << c.args;
  }
}

}  // namespace
}  // namespace zorv::docs
