/*
 * Exposes the docs tools outside a run. tool_definitions lists each entry of kDocsTools with its
 * schema. open checks the docs root once and builds the capabilities. call looks one up by name
 * and invokes it directly.
 */
#include "app/toolbox.hpp"

#include <algorithm>
#include <stop_token>
#include <utility>

#include "host/tasks/runtime.hpp"
#include "tools/capabilities.hpp"
#include "tools/table/definitions.hpp"

namespace zorv::docs {

OrderedJson tool_definitions() {
  OrderedJson definitions = OrderedJson::array();
  for (const ToolDefinition* tool : kDocsTools) {
    definitions.push_back(OrderedJson{
        {"name", tool->name}, {"description", tool->description}, {"parameters", parameters_schema(*tool)}});
  }
  return definitions;
}

Result<DocsToolbox> DocsToolbox::open(const std::filesystem::path& docs) {
  auto root = DocsRoot::make(docs);
  if (!root) return std::unexpected(std::move(root.error()));
  return DocsToolbox(docs_tools(*root));
}

Result<ToolOutcome> DocsToolbox::call(std::string_view name, Json args) const {
  // Linear search; the first capability with a matching name wins.
  const auto found = std::ranges::find_if(tools_, [&](const auto& tool) { return tool->name() == name; });
  if (found == tools_.end()) return fail("unknown tool: " + std::string(name));
  // The docs tools stream nothing: their partial-output channel has no reader.
  auto [sender, receiver] = host::make_channel<core::Event>();
  host::ChunkSink sink{core::OpId{0}, std::move(sender)};
  // A default-constructed stop_token has no stop state, so the call cannot be cancelled and runs
  // to its end.
  auto result = (*found)->invoke(std::move(args), sink, std::stop_token{});
  if (!result) return ToolOutcome{std::move(result.error()), true};
  return ToolOutcome{std::move(*result), false};
}

}  // namespace zorv::docs
