/*
 * Checks the seven read-only docs tools that docs_tools builds over a fixture docs tree, comparing
 * them with hand-written expectations. Schemas are compared both as Json values and through
 * compact(). The kDocsTools table and find_tool_definition are checked against registration order.
 * Each tool is called through invoke, which wraps success as {"ok": ...} and failure as {"err":
 * ...}, so one equality covers either outcome. Later tests pick tools by index, so they rely on
 * the order the first test pins down.
 */
#include "tools/capabilities.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <string_view>

#include "fixture.hpp"
#include "host/tasks/runtime.hpp"

namespace zorv::docs {
namespace {

using testing::DocsTree;

// Builds the smallest property schema, holding only type and description; the overloads below add
// keys on top of it.
Json param(const char* type, const char* description) { return Json{{"type", type}, {"description", description}}; }

// Adds only a lower bound, so for example param("integer", "...", 1) yields
// {"type":"integer","description":"...","minimum":1} with no maximum key.
Json param(const char* type, const char* description, std::uint64_t minimum) {
  Json p = param(type, description);
  p["minimum"] = minimum;
  return p;
}

// Adds maximum on top of the minimum overload, so both bounds appear; bounds are unsigned, so a
// negative limit cannot be written with these helpers.
Json param(const char* type, const char* description, std::uint64_t minimum, std::uint64_t maximum) {
  Json p = param(type, description, minimum);
  p["maximum"] = maximum;
  return p;
}

// One expected tool: name and description are matched against the schema's fields, and parameters
// against the full JSON schema object.
struct ToolCase {
  const char* name;
  const char* description;
  Json parameters;
};

// The schemas as the model must be shown them.
std::vector<ToolCase> expected_tools() {
  // Element schema for the ranges array of docs_read_range_many. Unlike docs_read_range it has no
  // max_bytes, because that limit sits at the top level as max_bytes_per_range, and its end_line
  // description lacks the omitted-window sentence.
  const Json range_item{
      {"type", "object"},
      {"properties",
       {{"path", param("string", "Document path relative to the docs root.")},
        {"start_line", param("integer", "First line to read, 1-based.", 1)},
        {"end_line", param("integer", "Last line to read, inclusive.", 1)},
        {"max_lines", param("integer", "Maximum lines to return for this range. Defaults to 200.", 1, 5000)}}},
      {"required", {"path", "start_line"}},
      {"additionalProperties", false}};
  // The vector's order is the expected registration order, which later tests index by: 0
  // docs_list, 1 docs_search, 2 docs_read, 3 docs_read_range, 4 docs_read_many, 5
  // docs_read_range_many, 6 docs_outline.
  return {
      {"docs_list", "List files and directories under the docs root. Paths are relative to the docs root.",
       Json{{"type", "object"},
            {"properties",
             {{"path", param("string", "Relative directory path. Defaults to the root.")},
              {"recursive", param("boolean", "Whether to list recursively. Defaults to false.")},
              {"max_entries", param("integer", "Maximum entries to return.", 1, 2000)}}},
            {"additionalProperties", false}}},
      {"docs_search",
       "Search text documents under the docs root for a case-insensitive substring. Returns snippets with relative "
       "paths and line numbers.",
       Json{{"type", "object"},
            {"properties",
             {{"query", param("string", "Case-insensitive substring to search for.")},
              {"path", param("string", "Optional relative directory or file to search within.")},
              {"max_matches", param("integer", "Maximum matches to return. Defaults to 50.", 1, 500)}}},
            {"required", {"query"}},
            {"additionalProperties", false}}},
      {"docs_read",
       "Read one text document under the docs root. This is read-only and cannot access paths outside the docs root.",
       Json{{"type", "object"},
            {"properties",
             {{"path", param("string", "Document path relative to the docs root.")},
              {"max_bytes", param("integer", "Maximum bytes to return. Defaults to 200000.", 1, 1000000)}}},
            {"required", {"path"}},
            {"additionalProperties", false}}},
      {"docs_read_range",
       "Read a line range from one text document under the docs root. Line numbers are 1-based and inclusive.",
       Json{{"type", "object"},
            {"properties",
             {{"path", param("string", "Document path relative to the docs root.")},
              {"start_line", param("integer", "First line to read, 1-based.", 1)},
              {"end_line",
               param("integer", "Last line to read, inclusive. If omitted, max_lines controls the window.", 1)},
              {"max_lines",
               param("integer", "Maximum lines to return when end_line is omitted or too large. Defaults to 200.", 1,
                     5000)},
              {"max_bytes", param("integer", "Maximum bytes of content to return. Defaults to 200000.", 1, 1000000)}}},
            {"required", {"path", "start_line"}},
            {"additionalProperties", false}}},
      {"docs_read_many", "Read multiple text documents under the docs root in one call.",
       Json{{"type", "object"},
            {"properties",
             {{"paths",
               {{"type", "array"},
                {"description", "Document paths relative to the docs root."},
                {"items", {{"type", "string"}}},
                {"minItems", 1},
                {"maxItems", 50}}},
              {"max_bytes_per_document",
               param("integer", "Maximum bytes to return per document. Defaults to 200000.", 1, 1000000)},
              {"max_documents", param("integer", "Maximum documents to read from paths. Defaults to 50.", 1, 50)}}},
            {"required", {"paths"}},
            {"additionalProperties", false}}},
      {"docs_read_range_many", "Read line ranges from multiple text documents under the docs root in one call.",
       Json{{"type", "object"},
            {"properties",
             {{"ranges",
               {{"type", "array"},
                {"description", "Line ranges to read."},
                {"items", range_item},
                {"minItems", 1},
                {"maxItems", 50}}},
              {"max_bytes_per_range",
               param("integer", "Maximum bytes to return per range. Defaults to 200000.", 1, 1000000)},
              {"max_ranges", param("integer", "Maximum ranges to read. Defaults to 50.", 1, 50)}}},
            {"required", {"ranges"}},
            {"additionalProperties", false}}},
      {"docs_outline", "Return markdown-style headings for one text document or for text documents under a directory.",
       Json{{"type", "object"},
            {"properties",
             {{"path", param("string", "Optional relative file or directory path. Defaults to the docs root.")},
              {"max_documents", param("integer", "Maximum text documents to inspect. Defaults to 100.", 1, 1000)},
              {"max_headings",
               param("integer", "Maximum headings to return across all inspected documents. Defaults to 1000.", 1,
                     5000)}}},
            {"additionalProperties", false}}},
  };
}

// Fixture that adds only a way to call a tool and capture its result in one comparable Json value.
class ToolSet : public DocsTree {
 protected:
  // Each call gets a fresh channel and a sink tagged OpId 1, and rx stays alive until return. The
  // stop source is never asked to stop, so the tool runs uncancelled. Anything sent through the
  // sink is ignored; only the returned value is checked.
  Json invoke(host::Capability& tool, Json args) {
    auto [tx, rx] = host::make_channel<core::Event>();
    host::ChunkSink sink{core::OpId{1}, tx};
    std::stop_source stop;
    auto result = tool.invoke(std::move(args), sink, stop.get_token());
    // Wrapping both branches in single-key objects lets one EXPECT_EQ check a success or an error
    // and print the whole outcome when it fails.
    return result ? Json{{"ok", *result}} : Json{{"err", result.error()}};
  }
};

// Pins the count, order, names, descriptions and parameter schemas, plus the behaviour flags, of
// every tool docs_tools returns.
TEST_F(ToolSet, HasTheSevenToolsInOrderWithTheirSchemas) {
  const auto tools = docs_tools(root());
  const auto expected = expected_tools();
  ASSERT_EQ(tools.size(), expected.size());
  for (std::size_t index = 0; index < tools.size(); ++index) {
    const auto& tool = *tools[index];
    SCOPED_TRACE(expected[index].name);
    EXPECT_EQ(tool.name(), expected[index].name);
    const core::ToolSchema schema = tool.schema();
    EXPECT_EQ(schema.name, tool.name());
    EXPECT_EQ(schema.description, expected[index].description);
    EXPECT_EQ(schema.parameters, expected[index].parameters);
    EXPECT_EQ(compact(schema.parameters), compact(expected[index].parameters));
    // Every schema must reject unknown arguments, checked directly in case both sides ever drop
    // the key.
    EXPECT_EQ(schema.parameters["additionalProperties"], false);
    // No docs tool is versioned, needs permission or runs in the background; the registry test
    // below relies on the last two.
    EXPECT_FALSE(schema.versioning);
    EXPECT_FALSE(tool.requires_permission());
    EXPECT_FALSE(tool.runs_in_background());
  }
}

// The tool table is what the schemas, the bodies and the answer's read sets are made from: every
// tool has exactly its own definition, and each says where its result names the documents read.
TEST_F(ToolSet, EachToolHasItsDefinitionWithWhereItsResultNamesDocuments) {
  // Where each result names its documents: listing and search name none, single reads name their
  // own path, and the batch reads and outline list the documents they read.
  const std::map<std::string_view, ResultDocuments> expected = {
      {"docs_list", ResultDocuments::None},        {"docs_search", ResultDocuments::None},
      {"docs_read", ResultDocuments::Itself},      {"docs_read_range", ResultDocuments::Itself},
      {"docs_read_many", ResultDocuments::Listed}, {"docs_read_range_many", ResultDocuments::Listed},
      {"docs_outline", ResultDocuments::Listed},
  };
  const auto tools = docs_tools(root());
  // The table must match the registered tools in length, or the per-index comparison below would
  // fall out of step.
  ASSERT_EQ(tools.size(), kDocsTools.size());
  for (std::size_t index = 0; index < tools.size(); ++index) {
    const std::string_view name = tools[index]->name();
    SCOPED_TRACE(std::string(name));
    EXPECT_EQ(kDocsTools[index]->name, name) << "the table lists the tools in the order they are registered";
    const ToolDefinition* definition = find_tool_definition(name);
    ASSERT_NE(definition, nullptr);
    EXPECT_EQ(definition->name, name);
    // The schema built from the table entry must equal the constructed tool's schema, so the table
    // and the tools cannot drift apart.
    EXPECT_EQ(compact(parameters_schema(*definition)), compact(tools[index]->schema().parameters));
    ASSERT_TRUE(expected.contains(name));
    EXPECT_EQ(definition->documents, expected.at(name));
  }
  // Lookup is exact: a near-miss name and the empty string both return nullptr.
  EXPECT_EQ(find_tool_definition("docs_lists"), nullptr);
  EXPECT_EQ(find_tool_definition(""), nullptr);
}

TEST_F(ToolSet, RegistryOfDocsToolsHasNoPermissionedNames) {
  host::CapabilityRegistry registry;
  for (auto& tool : docs_tools(root())) registry.register_capability(tool);
  // Seven distinct names give seven entries; both filtered name lists stay empty, matching the
  // flags asserted for each tool.
  EXPECT_EQ(registry.size(), 7u);
  EXPECT_TRUE(registry.permissioned_names().empty());
  EXPECT_TRUE(registry.background_names().empty());
}

TEST_F(ToolSet, EachToolRunsItsBody) {
  // One two-line file is the whole tree, so list, search and outline each find exactly one item.
  write("a.md", "# Title\nbody text\n");
  const auto tools = docs_tools(root());
  struct Case {
    std::size_t tool;
    Json args;
    Json result_member;  // a member of the result that only that body produces
    const char* key;
  };
  for (const Case& c : {Case{0, Json::object(), 1, "entries"}, Case{1, {{"query", "body"}}, 1, "matches"},
                        Case{2, {{"path", "a.md"}}, "# Title\nbody text\n", "content"},
                        Case{3, {{"path", "a.md"}, {"start_line", 2}}, "body text", "content"},
                        Case{4, {{"paths", {"a.md"}}}, 1, "documents"},
                        Case{5, {{"ranges", {{{"path", "a.md"}, {"start_line", 1}, {"end_line", 1}}}}}, 1, "documents"},
                        Case{6, Json::object(), 1, "documents"}}) {
    const Json outcome = invoke(*tools[c.tool], c.args);
    ASSERT_TRUE(outcome.contains("ok")) << tools[c.tool]->name() << ": " << outcome;
    const Json& member = outcome["ok"][c.key];
    // The size is wrapped in Json so it compares with the Json-typed expected value such as 1.
    if (member.is_array()) {
      EXPECT_EQ(Json(member.size()), c.result_member) << tools[c.tool]->name();
    } else {
      EXPECT_EQ(member, c.result_member) << tools[c.tool]->name();
    }
  }
}

TEST_F(ToolSet, FailureIsAnErrorObjectWithTheOutermostMessageOnly) {
  mkdir("dir");
  // A named pipe in the docs tree is neither a regular file nor a directory, which makes the
  // search fail while listing it.
  ASSERT_EQ(::mkfifo((docs() / "pipe").c_str(), 0600), 0);
  const auto tools = docs_tools(root());
  // Reading a directory is refused with a message naming the tool, with no system error attached.
  EXPECT_EQ(invoke(*tools[2], Json{{"path", "dir"}}), (Json{{"err", {{"error", "docs_read path must be a file"}}}}));
  // "listing {}" wraps the operating-system error; only the outer message reaches the model.
  EXPECT_EQ(invoke(*tools[1], Json{{"query", "x"}, {"path", "pipe"}}),
            (Json{{"err", {{"error", "listing " + (root().root() / "pipe").string()}}}}));
  // A path that climbs above the docs root with ".." is refused, giving only the escape message.
  EXPECT_EQ(invoke(*tools[0], Json{{"path", "../x"}}), (Json{{"err", {{"error", "path escapes docs root"}}}}));
}

}  // namespace
}  // namespace zorv::docs
