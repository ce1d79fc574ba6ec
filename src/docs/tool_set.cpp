/*
 * Wraps each docs tool body in one DocsTool form that holds a DocsRoot, a static definition and
 * the body function. schema() builds the tool's schema from the definition. invoke() runs the body
 * on the root and turns a failure into an object with an "error" member. DocsRoot::capabilities
 * hands out one instance of each of the seven tools, each built from its own copy of the root.
 */
#include "docs/tool_set.hpp"

#include <memory>
#include <utility>

#include "docs/list_read.hpp"
#include "docs/read_range.hpp"
#include "docs/search_outline.hpp"

namespace zorv::docs {

// Only the error's message reaches the model.
Json tool_error(const Error& error) { return Json{{"error", error.message()}}; }

core::ToolSchema DocsTool::schema() const {
  return core::ToolSchema{std::string(definition_->name), std::string(definition_->description), parameters_schema(*definition_), std::nullopt};
}

// The body runs to completion on the calling thread; the sink and stop token are not used, so a
// running body cannot be cancelled here.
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
DocsReadRangeMany::DocsReadRangeMany(DocsRoot root) : DocsTool(std::move(root), kReadRangeManyTool, read_range_many_impl) {}

// Each tool is constructed from a copy of *this, since every constructor takes the DocsRoot by
// value.
std::vector<std::shared_ptr<host::Capability>> DocsRoot::capabilities() const {
  return {
      std::make_shared<DocsList>(*this),      std::make_shared<DocsSearch>(*this),   std::make_shared<DocsRead>(*this),
      std::make_shared<DocsReadRange>(*this), std::make_shared<DocsReadMany>(*this), std::make_shared<DocsReadRangeMany>(*this),
      std::make_shared<DocsOutline>(*this),
  };
}

}  // namespace zorv::docs
