/*
 * Tests list_impl on a DocsTree fixture. Each test builds files, directories and links under the
 * docs root, calls the tool through list(), and compares the JSON result or the error text. The
 * tests cover ordering, breadth-first recursion, link cycles, clamping max_entries, and the
 * failures for bad paths.
 */
#include "tools/list/body.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fixture.hpp"

namespace zorv::docs {
namespace {

using testing::DocsTree;
using testing::message_of;
namespace fs = std::filesystem;

// Directories pass null as bytes; the keys are written in the order the JSON objects compare in.
Json entry(const std::string& path, const char* kind, Json bytes, bool is_index = false) {
  return Json{{"bytes", std::move(bytes)}, {"is_index", is_index}, {"kind", kind}, {"path", path}};
}

class DocsList : public DocsTree {
 protected:
  Json list(Json args) {
    // A failed call is reported as a test failure and returns null, so the comparison that follows
    // fails instead of crashing.
    auto result = list_impl(root(), std::move(args));
    if (!result) {
      ADD_FAILURE() << result.error().describe();
      return nullptr;
    }
    return *result;
  }
};

TEST_F(DocsList, ListsTheRootsEntriesByNameWithDirectoriesAsDir) {
  write("b.md", "12345");
  write("AI_INDEX.md", "idx");
  write("guide/intro.md", "x");
  link("top", ".");  // a link to the root itself
  link("out.md", "../outside/passwd.md");
  link("broken.md", "nowhere");
  // The expected list drops out.md, which leads outside the root, and broken.md, which has no
  // target; the link to the root itself appears as a directory with an empty path.
  const Json expected = Json{{"entries", Json::array({entry("AI_INDEX.md", "file", 3, true), entry("b.md", "file", 5),
                                                      entry("guide", "dir", nullptr), entry("", "dir", nullptr)})},
                             {"truncated", false}};
  EXPECT_EQ(list(Json::object()), expected);
  EXPECT_EQ(list(nullptr), expected);  // arguments that are not an object count as absent
}

TEST_F(DocsList, RecursiveListsFilesOnlyBreadthFirst) {
  write("z.md", "zz");
  write("guide/AI_INDEX.md", "i");
  write("guide/deep/d.md", "");
  mkdir("empty/inner");
  // z.md at the top level comes before the files in guide; the directories without files add
  // nothing.
  EXPECT_EQ(list(Json{{"recursive", true}}),
            (Json{{"entries", Json::array({entry("z.md", "file", 2), entry("guide/AI_INDEX.md", "file", 1, true),
                                           entry("guide/deep/d.md", "file", 0)})},
                  {"truncated", false}}));
  EXPECT_EQ(list(Json{{"recursive", true}, {"path", "guide"}})["entries"].size(), 2u);
}

TEST_F(DocsList, RecursiveOverDirectoriesWithoutFilesIsEmpty) {
  mkdir("a/b/c");
  mkdir("d");
  EXPECT_EQ(list(Json{{"recursive", true}}), (Json{{"entries", Json::array()}, {"truncated", false}}));
}

TEST_F(DocsList, RecursiveEndsOnALinkCycle) {
  write("sub/a.md", "a");
  link("sub/loop", "..");
  const Json result = list(Json{{"recursive", true}});
  // The link back to the parent is not followed forever; only the one real file is listed.
  EXPECT_EQ(result["entries"], Json::array({entry("sub/a.md", "file", 1)}));
}

TEST_F(DocsList, ClampsMaxEntriesAndSetsTruncatedAtTheLimit) {
  for (int index = 0; index < 3; ++index) write("f" + std::to_string(index) + ".md", "");
  struct Case {
    Json max_entries;
    std::size_t count;
    bool truncated;
  };
  // 0 is raised to 1. Reaching the limit exactly, as with three files and a limit of 3, counts as
  // truncated. Negative, fractional and string values fall back to the default.
  for (const Case& c : {Case{0, 1, true}, Case{2, 2, true}, Case{3, 3, true}, Case{4, 3, false}, Case{9999, 3, false},
                        Case{-5, 3, false}, Case{2.5, 3, false}, Case{"2", 3, false}}) {
    const Json result = list(Json{{"max_entries", c.max_entries}});
    EXPECT_EQ(result["entries"].size(), c.count) << c.max_entries;
    EXPECT_EQ(result["truncated"], c.truncated) << c.max_entries;
  }
}

TEST_F(DocsList, CutsBeforeDroppingEntriesThatLeadOutside) {
  link("a-out.md", "../outside/passwd.md");
  write("b.md", "");
  write("c.md", "");
  // The cut to two keeps a-out.md and b.md; a-out.md is then dropped.
  EXPECT_EQ(list(Json{{"max_entries", 2}}),
            (Json{{"entries", Json::array({entry("b.md", "file", 0)})}, {"truncated", false}}));
}

TEST_F(DocsList, MaxEntriesAboveTheCapIsTwoThousand) {
  // 2001 files are one more than the cap, so the cap is reached.
  for (int index = 0; index < 2001; ++index) write("f" + std::to_string(index) + ".md", "");
  const Json result = list(Json{{"max_entries", 9999}});
  EXPECT_EQ(result["entries"].size(), 2000u);
  EXPECT_EQ(result["truncated"], true);
  EXPECT_EQ(list(Json::object())["entries"].size(), 500u);  // the default
}

TEST_F(DocsList, Fails) {
  write("a.md", "");
  // A FIFO is neither a regular file nor a directory.
  ASSERT_EQ(::mkfifo((docs() / "pipe").c_str(), 0600), 0);
  struct Case {
    Json args;
    std::string message;
  };
  for (const Case& c : {Case{{{"path", "a.md"}}, "docs_list path must be a directory"},
                        Case{{{"path", "pipe"}}, "docs_list path must be a directory"},
                        Case{{{"path", "missing"}}, "path does not exist inside docs root: missing"},
                        Case{{{"path", "../outside"}}, "path escapes docs root"},
                        Case{{{"path", "/"}}, "path must be relative to docs root"}}) {
    // The raw result goes to message_of so the error text itself is compared.
    EXPECT_EQ(message_of(list_impl(root(), c.args)), c.message) << c.args;
  }
}

}  // namespace
}  // namespace zorv::docs
