#pragma once
// The seven docs tools called one at a time by name, outside any run: what the servers of the
// Python package (the HTTP API, the MCP server) offer their clients. Each call runs the tool's own
// body through its capability, so confinement, limits, defaults and error texts are the run's.

#include <memory>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "host/registries/capability.hpp"
#include "tools/confinement/docs_root.hpp"

namespace zorv::docs {

// A tool's result as the run's model sees it: the result value, or the tool's error value
// ({"error": message}) with `is_error` set.
struct ToolOutcome {
  Json value;
  bool is_error = false;
};

// The name, description and parameter schema of each docs tool, in the run's registration order:
// [{"name", "description", "parameters"}].
OrderedJson tool_definitions();

class DocsToolbox {
 public:
  // Opens the docs root once; fails as a run does for a directory that is missing or not one.
  static Result<DocsToolbox> open(const std::filesystem::path& docs);

  // Calls the tool named `name` with `args`. Fails only for a name that is not a docs tool;
  // anything wrong with the arguments or the paths is the tool's own error outcome. Safe to call
  // from several threads at once.
  Result<ToolOutcome> call(std::string_view name, Json args) const;

 private:
  explicit DocsToolbox(std::vector<std::shared_ptr<host::Capability>> tools) : tools_(std::move(tools)) {}

  std::vector<std::shared_ptr<host::Capability>> tools_;
};

}  // namespace zorv::docs
