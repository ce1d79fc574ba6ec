/*
 * Checks markdown_heading line by line through a parameterized suite, then tests outline_impl on a
 * DocsTree fixture. The outline tests cover which files are searched and reported, the size limit,
 * the max_headings and max_documents cuts with their per-document and overall truncated flags,
 * link cycles, and path errors.
 */
#include "tools/outline/body.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fixture.hpp"

namespace zorv::docs {
namespace {

using testing::DocsTree;
using testing::message_of;

struct HeadingCase {
  const char* line;
  std::optional<Heading> heading;
};

class MarkdownHeading : public ::testing::TestWithParam<HeadingCase> {};

TEST_P(MarkdownHeading, Recognizes) {
  // Both sides are std::optional, so a line that is not a heading must give nullopt.
  EXPECT_EQ(markdown_heading(GetParam().line), GetParam().heading) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MarkdownHeading,
    ::testing::Values(HeadingCase{"## Setup", Heading{2, "Setup"}}, HeadingCase{"   ## Setup", Heading{2, "Setup"}},
                      HeadingCase{"### Title ###", Heading{3, "Title"}}, HeadingCase{"#\tTabbed", Heading{1, "Tabbed"}},
                      HeadingCase{"###### Six", Heading{6, "Six"}}, HeadingCase{"# Using C#", Heading{1, "Using C"}},
                      HeadingCase{"#\xC2\xA0Wide", Heading{1, "Wide"}},  // a no-break space counts as white space
                      HeadingCase{"#Title", std::nullopt}, HeadingCase{"####### Seven", std::nullopt},
                      HeadingCase{"#", std::nullopt}, HeadingCase{"## ##", std::nullopt},
                      HeadingCase{"text # not", std::nullopt}, HeadingCase{"", std::nullopt}));

class DocsOutline : public DocsTree {
 protected:
  // Wraps outline_impl so a failure is reported and null is returned in place of a result.
  Json outline(Json args) {
    auto result = outline_impl(root(), std::move(args));
    if (!result) {
      ADD_FAILURE() << result.error().describe();
      return nullptr;
    }
    return *result;
  }
};

Json heading(std::uint64_t level, std::uint64_t line, const char* text) {
  return Json{{"level", level}, {"line", line}, {"text", text}};
}

Json outline_doc(const char* path, Json headings, bool truncated = false, bool is_index = false) {
  return Json{{"headings", std::move(headings)}, {"is_index", is_index}, {"path", path}, {"truncated", truncated}};
}

TEST_F(DocsOutline, ListsHeadingsOfDocumentsThatHaveThem) {
  write("a.md", "# A\ntext\n```\n## In code\n```\n");
  write("plain.txt", "no headings\n");
  write("guide/AI_INDEX.md", "### Index ###\n");
  write("skip.png", "# Not text\n");
  EXPECT_EQ(outline(Json::object()),
            (Json{{"documents",
                   Json::array({outline_doc("a.md", Json::array({heading(1, 1, "A"), heading(2, 4, "In code")})),
                                outline_doc("guide/AI_INDEX.md", Json::array({heading(3, 1, "Index")}), false, true)})},
                  {"searched_files", 3},
                  {"truncated", false}}));
}

TEST_F(DocsOutline, ReportsASingleFileEvenWithoutHeadings) {
  write("plain.md", "nothing\n");
  // The file is over the size limit, so it is neither searched nor reported, even when named
  // directly.
  write("cut.md", "# Top\n" + std::string(512000, 'x'));  // over the size limit: skipped
  EXPECT_EQ(outline(Json{{"path", "plain.md"}}),
            (Json{{"documents", Json::array({outline_doc("plain.md", Json::array())})},
                  {"searched_files", 1},
                  {"truncated", false}}));
  EXPECT_EQ(outline(Json{{"path", "cut.md"}}),
            (Json{{"documents", Json::array()}, {"searched_files", 0}, {"truncated", false}}));
}

TEST_F(DocsOutline, DirectoryWithoutHeadingsCountsItsTextFiles) {
  write("a.md", "x\n");
  write("b.txt", "y\n");
  EXPECT_EQ(outline(Json::object()), (Json{{"documents", Json::array()}, {"searched_files", 2}, {"truncated", false}}));
}

TEST_F(DocsOutline, StopsAtMaxHeadings) {
  write("a.md", "# One\n# Two\n");
  write("b.md", "# Three\n# Four\n");
  // The third heading allowed is the first one in b.md, so b.md and the whole result are both
  // marked truncated.
  EXPECT_EQ(
      outline(Json{{"max_headings", 3}}),
      (Json{{"documents", Json::array({outline_doc("a.md", Json::array({heading(1, 1, "One"), heading(1, 2, "Two")})),
                                       outline_doc("b.md", Json::array({heading(1, 1, "Three")}), true)})},
            {"searched_files", 2},
            {"truncated", true}}));
  // Exactly as many headings as allowed is not a cut.
  EXPECT_EQ(outline(Json{{"max_headings", 4}})["truncated"], false);
}

TEST_F(DocsOutline, StopsAtMaxDocuments) {
  write("a.md", "# A\n");
  write("b.md", "# B\n");
  const Json result = outline(Json{{"max_documents", 1}});
  EXPECT_EQ(result["searched_files"], 1);
  EXPECT_EQ(result["truncated"], true);
  EXPECT_EQ(result["documents"], Json::array({outline_doc("a.md", Json::array({heading(1, 1, "A")}))}));
  EXPECT_EQ(outline(Json{{"max_documents", 2}})["truncated"], false);
  // Any candidate left after the limit sets the flag, even one that would have been skipped.
  write("c.png", "");
  EXPECT_EQ(outline(Json{{"max_documents", 2}, {"path", "."}})["truncated"], true);
}

TEST_F(DocsOutline, EndsOnALinkCycle) {
  write("sub/a.md", "# A\n");
  link("sub/loop", "..");
  // The loop link is not followed forever; only sub/a.md is reported.
  EXPECT_EQ(outline(Json::object())["documents"],
            Json::array({outline_doc("sub/a.md", Json::array({heading(1, 1, "A")}))}));
}

TEST_F(DocsOutline, Fails) {
  struct Case {
    Json args;
    std::string message;
  };
  for (const Case& c : {Case{{{"path", "missing"}}, "path does not exist inside docs root: missing"},
                        Case{{{"path", "/etc"}}, "path must be relative to docs root"},
                        Case{{{"path", "a/../.."}}, "path escapes docs root"}}) {
    EXPECT_EQ(message_of(outline_impl(root(), c.args)), c.message) << c.args;
  }
}

}  // namespace
}  // namespace zorv::docs
