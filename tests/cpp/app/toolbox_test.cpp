// The docs tools called by name outside a run: the run's definitions, its bodies and its errors.
#include "app/toolbox.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "tools/capabilities.hpp"

namespace zorv::docs {
namespace {

using testing::DocsTree;

// Adds guide.md inside the docs tree and escape.md, a link to a file outside it, for the refusal
// cases.
class Toolbox : public DocsTree {
 protected:
  void SetUp() override {
    DocsTree::SetUp();
    write("guide.md", "# Guide\nThe port is 8080.\n");
    link("escape.md", tmp_.path() / "outside/passwd.md");
  }

  // Throws the described error if the tree cannot be opened, so a broken fixture fails the test
  // loudly instead of yielding an empty result.
  DocsToolbox toolbox() const {
    auto opened = DocsToolbox::open(docs());
    if (!opened) throw std::runtime_error(opened.error().describe());
    return std::move(*opened);
  }
};

// The toolbox's definitions must match docs_tools(root()) index by index: the same count, and the
// same name, description and parameters.
TEST_F(Toolbox, DefinitionsAreTheRunsToolSchemasInRegistrationOrder) {
  const auto definitions = tool_definitions();
  const auto tools = docs_tools(root());
  ASSERT_EQ(definitions.size(), tools.size());
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const auto schema = tools[i]->schema();
    EXPECT_EQ(definitions[i]["name"], schema.name);
    EXPECT_EQ(definitions[i]["description"], schema.description);
    // Wrapped in Json so both sides compare as JSON values.
    EXPECT_EQ(Json(definitions[i]["parameters"]), schema.parameters);
  }
}

// A successful call's value holds the file's full content under "content".
TEST_F(Toolbox, ACallReturnsTheToolsResult) {
  const auto outcome = toolbox().call("docs_read", Json{{"path", "guide.md"}});
  ASSERT_TRUE(outcome) << outcome.error().describe();
  EXPECT_FALSE(outcome->is_error);
  EXPECT_EQ(outcome->value["content"], "# Guide\nThe port is 8080.\n");
}

struct RefusedCall {
  const char* label;
  const char* tool;
  Json args;
};

class ToolboxRefuses : public Toolbox, public ::testing::WithParamInterface<RefusedCall> {};

// Whatever a client sends, a path outside the root is the tool's own error outcome, as in a run.
TEST_P(ToolboxRefuses, WithTheToolsOwnError) {
  const auto& call = GetParam();
  const auto outcome = toolbox().call(call.tool, call.args);
  ASSERT_TRUE(outcome) << outcome.error().describe();
  EXPECT_TRUE(outcome->is_error);
  ASSERT_TRUE(outcome->value.contains("error"));
  EXPECT_TRUE(outcome->value["error"].is_string());
  // The check covers the whole dumped outcome, error text included.
  EXPECT_EQ(outcome->value.dump().find("root:x"), std::string::npos);
}

// The cases include malformed arguments, a missing path and an array instead of an object; these
// too must come back as error outcomes, not as failed calls.
INSTANTIATE_TEST_SUITE_P(
    Calls, ToolboxRefuses,
    ::testing::Values(RefusedCall{"parent", "docs_read", Json{{"path", "../docs-secret/secret.md"}}},
                      RefusedCall{"absolute", "docs_read", Json{{"path", "/etc/passwd"}}},
                      RefusedCall{"link_out", "docs_read", Json{{"path", "escape.md"}}},
                      RefusedCall{"search_parent", "docs_search", Json{{"query", "root"}, {"path", ".."}}},
                      RefusedCall{"list_absolute", "docs_list", Json{{"path", "/"}}},
                      RefusedCall{"missing_argument", "docs_read", Json::object()},
                      RefusedCall{"not_an_object", "docs_read", Json::array({"guide.md"})}),
    [](const auto& info) { return std::string(info.param.label); });

// An unknown name is a failure of the call itself, with no outcome at all, unlike the refused
// calls above.
TEST_F(Toolbox, AnUnknownToolFailsTheCall) {
  const auto outcome = toolbox().call("docs_write", Json::object());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "unknown tool: docs_write");
}

// Opening fails when the root directory does not exist.
TEST_F(Toolbox, AMissingRootFailsToOpen) { EXPECT_FALSE(DocsToolbox::open(docs() / "missing")); }

}  // namespace
}  // namespace zorv::docs
