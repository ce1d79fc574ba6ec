/*
 * Wraps each docs tool body as a host capability. DocsTool pairs a DocsRoot with a name, a
 * description, a function that builds the parameter schema, and the body that runs a call. The
 * schemas here are assembled by hand from Param lists through `properties` and `object_schema`,
 * with `array_property` for the two array arguments. `invoke` hands the arguments straight to the
 * body and turns an Error into an {error: message} object. `docs_tools` builds one capability of
 * each kind over the same root.
 */
#include "tools/tool_set.hpp"

#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>

#include "tools/docs_list.hpp"
#include "tools/docs_outline.hpp"
#include "tools/docs_read.hpp"
#include "tools/docs_search.hpp"
#include "tools/read_range.hpp"

namespace zorv::docs {
namespace {

// One scalar schema property. Minimum and maximum are emitted only when set, so start_line gets a
// minimum of 1 and no maximum.
struct Param {
  const char* name;
  const char* type;
  const char* description;
  std::optional<std::uint64_t> minimum = std::nullopt;
  std::optional<std::uint64_t> maximum = std::nullopt;
};

Json property(const Param& param) {
  Json property{{"type", param.type}, {"description", param.description}};
  if (param.minimum) property["minimum"] = *param.minimum;
  if (param.maximum) property["maximum"] = *param.maximum;
  return property;
}

// {type: "object", properties, required (only when not empty), additionalProperties: false}.
Json object_schema(Json properties, std::initializer_list<const char*> required) {
  Json schema{{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  // An empty list leaves "required" out entirely rather than writing an empty array, as happens
  // for docs_list and docs_outline.
  if (required.size() > 0) {
    Json names = Json::array();
    for (const char* name : required) names.push_back(name);
    schema["required"] = std::move(names);
  }
  return schema;
}

Json properties(std::initializer_list<Param> params) {
  Json object = Json::object();
  // A later Param with the same name replaces an earlier one in the object.
  for (const Param& param : params) object[param.name] = property(param);
  return object;
}

// An array parameter: type, description, items, minItems and maxItems.
Json array_property(const char* description, Json items, std::uint64_t min_items, std::uint64_t max_items) {
  // Both item bounds are always written, unlike Param bounds, which are optional.
  return Json{{"type", "array"}, {"description", description}, {"items", std::move(items)}, {"minItems", min_items}, {"maxItems", max_items}};
}

// No argument is required. max_entries shows its bounds but no default in its description.
Json list_parameters() {
  return object_schema(properties({
                           {"path", "string", "Relative directory path. Defaults to the root."},
                           {"recursive", "boolean", "Whether to list recursively. Defaults to false."},
                           {"max_entries", "integer", "Maximum entries to return.", 1, 2000},
                       }),
                       {});
}

Json read_parameters() {
  return object_schema(properties({
                           {"path", "string", "Document path relative to the docs root."},
                           {"max_bytes", "integer", "Maximum bytes to return. Defaults to 200000.", 1, 1000000},
                       }),
                       {"path"});
}

// Only query is required; path may name a directory or a single file.
Json search_parameters() {
  return object_schema(properties({
                           {"query", "string", "Case-insensitive substring to search for."},
                           {"path", "string", "Optional relative directory or file to search within."},
                           {"max_matches", "integer", "Maximum matches to return. Defaults to 50.", 1, 500},
                       }),
                       {"query"});
}

Json outline_parameters() {
  return object_schema(
      properties({
          {"path", "string", "Optional relative file or directory path. Defaults to the docs root."},
          {"max_documents", "integer", "Maximum text documents to inspect. Defaults to 100.", 1, 1000},
          {"max_headings", "integer", "Maximum headings to return across all inspected documents. Defaults to 1000.", 1, 5000},
      }),
      {});
}

// The scalar members go through `properties`, and then "paths" is added as an array of 1 to 50
// strings.
Json read_many_parameters() {
  Json props = properties({
      {"max_bytes_per_document", "integer", "Maximum bytes to return per document. Defaults to 200000.", 1, 1000000},
      {"max_documents", "integer", "Maximum documents to read from paths. Defaults to 50.", 1, 50},
  });
  props["paths"] = array_property("Document paths relative to the docs root.", Json{{"type", "string"}}, 1, 50);
  return object_schema(std::move(props), {"paths"});
}

Json read_range_parameters() {
  return object_schema(
      properties({
          {"path", "string", "Document path relative to the docs root."},
          {"start_line", "integer", "First line to read, 1-based.", 1},
          {"end_line", "integer", "Last line to read, inclusive. If omitted, max_lines controls the window.", 1},
          {"max_lines", "integer", "Maximum lines to return when end_line is omitted or too large. Defaults to 200.", 1, 5000},
          {"max_bytes", "integer", "Maximum bytes of content to return. Defaults to 200000.", 1, 1000000},
      }),
      {"path", "start_line"});
}

// Each range item is itself a closed object schema requiring path and start_line, nested as the
// items of the "ranges" array.
Json read_range_many_parameters() {
  Json range = object_schema(properties({
                                 {"path", "string", "Document path relative to the docs root."},
                                 {"start_line", "integer", "First line to read, 1-based.", 1},
                                 {"end_line", "integer", "Last line to read, inclusive.", 1},
                                 {"max_lines", "integer", "Maximum lines to return for this range. Defaults to 200.", 1, 5000},
                             }),
                             {"path", "start_line"});
  Json props = properties({
      {"max_bytes_per_range", "integer", "Maximum bytes to return per range. Defaults to 200000.", 1, 1000000},
      {"max_ranges", "integer", "Maximum ranges to read. Defaults to 50.", 1, 50},
  });
  props["ranges"] = array_property("Line ranges to read.", std::move(range), 1, 50);
  return object_schema(std::move(props), {"ranges"});
}

}  // namespace

// The result of a failed call: the error's message under a single "error" key.
Json tool_error(const Error& error) { return Json{{"error", error.message()}}; }

// Calls parameters_ on every request, so the schema is rebuilt each time rather than cached. The
// last field is passed as std::nullopt.
core::ToolSchema DocsTool::schema() const {
  return core::ToolSchema{std::string(name_), std::string(description_), parameters_(), std::nullopt};
}

// Runs the body synchronously on the calling thread. Nothing is written to the sink and the stop
// token is never checked, so a call runs until the body returns.
host::InvokeResult DocsTool::invoke(Json args, host::ChunkSink& /*sink*/, std::stop_token /*stop*/) {
  auto result = body_(root_, std::move(args));
  // std::unexpected carries the error object as the failure value, and a successful body's Json is
  // moved out as the result.
  if (!result) return std::unexpected(tool_error(result.error()));
  return std::move(*result);
}

// Each constructor only fixes the name, description, schema builder and body; the root is moved
// into the base.
DocsList::DocsList(DocsRoot root)
    : DocsTool(std::move(root), "docs_list", "List files and directories under the docs root. Paths are relative to the docs root.",
               list_parameters, list_impl) {}

DocsRead::DocsRead(DocsRoot root)
    : DocsTool(std::move(root), "docs_read",
               "Read one text document under the docs root. This is read-only and cannot access paths outside the docs root.",
               read_parameters, read_impl) {}

DocsSearch::DocsSearch(DocsRoot root)
    : DocsTool(std::move(root), "docs_search",
               "Search text documents under the docs root for a case-insensitive substring. Returns snippets with relative paths and "
               "line numbers.",
               search_parameters, search_impl) {}

DocsOutline::DocsOutline(DocsRoot root)
    : DocsTool(std::move(root), "docs_outline",
               "Return markdown-style headings for one text document or for text documents under a directory.", outline_parameters,
               outline_impl) {}

DocsReadMany::DocsReadMany(DocsRoot root)
    : DocsTool(std::move(root), "docs_read_many", "Read multiple text documents under the docs root in one call.",
               read_many_parameters, read_many_impl) {}

DocsReadRange::DocsReadRange(DocsRoot root)
    : DocsTool(std::move(root), "docs_read_range",
               "Read a line range from one text document under the docs root. Line numbers are 1-based and inclusive.",
               read_range_parameters, read_range_impl) {}

DocsReadRangeMany::DocsReadRangeMany(DocsRoot root)
    : DocsTool(std::move(root), "docs_read_range_many",
               "Read line ranges from multiple text documents under the docs root in one call.", read_range_many_parameters,
               read_range_many_impl) {}

// One capability per tool, in the same order as kDocsTools. Each constructor receives its own
// DocsRoot value built from `root`.
std::vector<std::shared_ptr<host::Capability>> docs_tools(const DocsRoot& root) {
  return {
      std::make_shared<DocsList>(root),      std::make_shared<DocsSearch>(root),   std::make_shared<DocsRead>(root),
      std::make_shared<DocsReadRange>(root), std::make_shared<DocsReadMany>(root), std::make_shared<DocsReadRangeMany>(root),
      std::make_shared<DocsOutline>(root),
  };
}

}  // namespace zorv::docs
