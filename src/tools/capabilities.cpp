/*
 * Each concrete docs tool only pairs one static tool definition with one body function. The shared
 * DocsTool base builds the schema from that definition. On invoke, it passes the held root and the
 * call's arguments to the body and turns a failed result into an error object. docs_tools makes
 * one shared instance of each tool, each over its own copy of the same root.
 */
#include "tools/capabilities.hpp"

#include <memory>
#include <utility>

#include "tools/list/body.hpp"
#include "tools/outline/body.hpp"
#include "tools/read/documents.hpp"
#include "tools/read/line_range.hpp"
#include "tools/search/body.hpp"

namespace zorv::docs {

// Only message() is used, so any context added around the failure is not part of what the tool
// returns.
Json tool_error(const Error& error) { return Json{{"error", error.message()}}; }

core::ToolSchema DocsTool::schema() const {
  return core::ToolSchema{std::string(definition_->name), std::string(definition_->description),
                          parameters_schema(*definition_), std::nullopt};
}

// The sink is never written to: the body's whole JSON comes back as the single result. The stop
// token is not consulted, so a cancelled call still returns whatever the body produces.
host::InvokeResult DocsTool::invoke(Json args, host::ChunkSink& /*sink*/, std::stop_token /*stop*/) {
  auto result = body_(root_, std::move(args));
  if (!result) return std::unexpected(tool_error(result.error()));
  return std::move(*result);
}

DocsList::DocsList(DocsRoot root) : DocsTool(std::move(root), kListTool, list_impl) {}
DocsRead::DocsRead(DocsRoot root) : DocsTool(std::move(root), kReadTool, read_impl) {}
DocsSearch::DocsSearch(DocsRoot root) : DocsTool(std::move(root), kSearchTool, search_impl) {}
DocsOutline::DocsOutline(DocsRoot root) : DocsTool(std::move(root), kOutlineTool, outline_impl) {}
DocsReadMany::DocsReadMany(DocsRoot root) : DocsTool(std::move(root), kReadManyTool, read_many_impl) {}
DocsReadRange::DocsReadRange(DocsRoot root) : DocsTool(std::move(root), kReadRangeTool, read_range_impl) {}
DocsReadRangeMany::DocsReadRangeMany(DocsRoot root)
    : DocsTool(std::move(root), kReadRangeManyTool, read_range_many_impl) {}

std::vector<std::shared_ptr<host::Capability>> docs_tools(const DocsRoot& root) {
  return {
      std::make_shared<DocsList>(root),     std::make_shared<DocsSearch>(root),
      std::make_shared<DocsRead>(root),     std::make_shared<DocsReadRange>(root),
      std::make_shared<DocsReadMany>(root), std::make_shared<DocsReadRangeMany>(root),
      std::make_shared<DocsOutline>(root),
  };
}

}  // namespace zorv::docs
