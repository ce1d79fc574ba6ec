/*
 * Tests for the `docs_read` and `docs_read_many` tools, run through `read_impl` and
 * `read_many_impl` against the scratch docs tree that `DocsTree` builds. Each test writes its
 * files first and then feeds JSON argument objects to a tool. On success the whole result object
 * is compared, and on failure only the outermost error message is compared, through `message_of`.
 * Cases sit in local tables so that one loop checks each argument shape, and each failing case is
 * tagged with its arguments.
 */
#include "tools/read/documents.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fixture.hpp"

namespace zorv::docs {
namespace {

using testing::DocsTree;
using testing::message_of;

class DocsRead : public DocsTree {};

TEST_F(DocsRead, ReadsOneDocumentCutToTheLimit) {
  write("ten.md", "0123456789");
  write("five.md", "01234");
  write("guide/AI_INDEX.md", "# Index\n");
  // The alias points at an index file, so one case can check that the result reports the link's
  // target path and sets `is_index`.
  link("alias.md", "guide/AI_INDEX.md");
  write("bin.png", "\x89PNG");
  struct Case {
    Json args;
    Json document;
  };
  // Builds an expected result and derives `bytes_returned` from the content length, so a case only
  // states content, for example "01234" gives 5.
  const auto doc = [](const char* path, std::string content, bool truncated, bool is_index = false) {
    const std::size_t bytes = content.size();
    return Json{{"bytes_returned", bytes},
                {"content", std::move(content)},
                {"is_index", is_index},
                {"path", path},
                {"truncated", truncated}};
  };
  for (const Case& c : {
           // A file exactly as long as the limit ("five.md", 5 bytes, limit 5) is not truncated. A
           // limit of 0 behaves like 1, and a negative limit behaves as if no limit were given, so
           // the whole 10 bytes come back.
           Case{{{"path", "ten.md"}, {"max_bytes", 5}}, doc("ten.md", "01234", true)},
           Case{{{"path", "five.md"}, {"max_bytes", 5}}, doc("five.md", "01234", false)},
           Case{{{"path", "ten.md"}, {"max_bytes", 0}}, doc("ten.md", "0", true)},  // clamped to 1
           Case{{{"path", "ten.md"}, {"max_bytes", -3}}, doc("ten.md", "0123456789", false)},
           Case{{{"path", " alias.md "}}, doc("guide/AI_INDEX.md", "# Index\n", false, true)},
           Case{{{"path", "bin.png"}}, doc("bin.png", "\xEF\xBF\xBDPNG", false)},  // any file reads; bytes are repaired
       }) {
    // Each case reads the same tree, so the cases are independent of one another.
    auto result = read_impl(root(), c.args);
    ASSERT_TRUE(result) << result.error().describe();
    EXPECT_EQ(*result, c.document) << c.args;
  }
}

TEST_F(DocsRead, Fails) {
  mkdir("dir");
  // A FIFO named like a document must be refused as a non-file, not opened. Opening it could block
  // the test.
  ASSERT_EQ(::mkfifo((docs() / "pipe.md").c_str(), 0600), 0);
  struct Case {
    Json args;
    std::string message;
  };
  // An empty path resolves to the docs root itself, which is a directory, so it fails with the
  // same message as "dir". A missing file instead fails inside path resolution and names the path.
  for (const Case& c :
       {Case{Json::object(), "docs_read requires string `path`"},
        Case{{{"path", 7}}, "docs_read requires string `path`"},
        Case{{{"path", "dir"}}, "docs_read path must be a file"}, Case{{{"path", ""}}, "docs_read path must be a file"},
        Case{{{"path", "pipe.md"}}, "docs_read path must be a file"},
        Case{{{"path", "missing.md"}}, "path does not exist inside docs root: missing.md"}}) {
    EXPECT_EQ(message_of(read_impl(root(), c.args)), c.message) << c.args;
  }
}

class DocsReadMany : public DocsTree {};

// "a.md" appears twice and both copies are read, so duplicates are not merged. The non-string 7
// and the missing file each become an error entry that carries the offending value under "path".
// Top-level `truncated` stays false because every element was handled, and only each document is
// cut to the 2-byte limit.
TEST_F(DocsReadMany, ReportsEachFailingElementAndGoesOn) {
  write("a.md", "alpha");
  auto result = read_many_impl(
      root(), Json{{"paths", Json::array({"a.md", 7, "missing.md", "a.md"})}, {"max_bytes_per_document", 2}});
  ASSERT_TRUE(result) << result.error().describe();
  const Json a =
      Json{{"bytes_returned", 2}, {"content", "al"}, {"is_index", false}, {"path", "a.md"}, {"truncated", true}};
  EXPECT_EQ(*result, (Json{{"documents", Json::array({a, a})},
                           {"errors", Json::array({Json{{"error", "path must be a string"}, {"path", 7}},
                                                   Json{{"error", "path does not exist inside docs root: missing.md"},
                                                        {"path", "missing.md"}}})},
                           {"truncated", false}}));
}

// Paths alternate between an existing and a missing file, so `read` counts documents plus errors.
// Failed elements count toward the cap just like successes. With no `max_documents` the cap is 50,
// 0 is raised to 1, and 99 is still held to 50. `truncated` is true only when paths were left
// unread.
TEST_F(DocsReadMany, ReadsAtMostMaxDocuments) {
  write("a.md", "a");
  struct Case {
    std::size_t paths;
    Json max_documents;
    std::size_t read;
    bool truncated;
  };
  for (const Case& c : {Case{60, nullptr, 50, true}, Case{50, nullptr, 50, false}, Case{3, 2, 2, true},
                        Case{3, 0, 1, true}, Case{60, 99, 50, true}}) {
    Json args{{"paths", Json::array()}};
    for (std::size_t index = 0; index < c.paths; ++index) args["paths"].push_back(index % 2 == 0 ? "a.md" : "nope.md");
    if (!c.max_documents.is_null()) args["max_documents"] = c.max_documents;
    auto result = read_many_impl(root(), args);
    ASSERT_TRUE(result) << result.error().describe();
    EXPECT_EQ((*result)["documents"].size() + (*result)["errors"].size(), c.read) << c.paths << " " << c.max_documents;
    EXPECT_EQ((*result)["truncated"], c.truncated);
  }
}

// An empty array and a value that is not an array fail the whole call, unlike bad elements, which
// are only reported.
TEST_F(DocsReadMany, Fails) {
  struct Case {
    Json args;
    std::string message;
  };
  for (const Case& c : {Case{{{"paths", Json::array()}}, "docs_read_many paths cannot be empty"},
                        Case{{{"paths", "a.md"}}, "docs_read_many requires array `paths`"},
                        Case{Json::object(), "docs_read_many requires array `paths`"}}) {
    EXPECT_EQ(message_of(read_many_impl(root(), c.args)), c.message) << c.args;
  }
}

}  // namespace
}  // namespace zorv::docs
