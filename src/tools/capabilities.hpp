#pragma once
// The seven docs tools as capabilities: each wraps one tool body with its definition (name,
// description and arguments, from which the schema the model is shown is made), and turns a
// failure into {"error": message}.

#include <memory>
#include <stop_token>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/model.hpp"
#include "host/registries/capability.hpp"
#include "tools/confinement/docs_root.hpp"
#include "tools/table/definitions.hpp"

namespace zorv::docs {

// The tool error value: the failure's outermost message only.
Json tool_error(const Error& error);

// One docs tool over a copy of the root. Holds nothing that changes, so one object serves any
// number of concurrent calls.
class DocsTool : public host::Capability {
 public:
  using Body = Result<Json> (*)(const DocsRoot&, Json);

  std::string_view name() const override { return definition_->name; }
  core::ToolSchema schema() const override;
  bool requires_permission() const override { return false; }
  // Runs the body to its end: it blocks on file-system calls and is not cancelled half-way.
  host::InvokeResult invoke(Json args, host::ChunkSink& sink, std::stop_token stop) override;

  const DocsRoot& root() const { return root_; }

 protected:
  DocsTool(DocsRoot root, const ToolDefinition& definition, Body body)
      : root_(std::move(root)), definition_(&definition), body_(body) {}

 private:
  DocsRoot root_;
  const ToolDefinition* definition_;  // one of the static definitions in tools/table/definitions.hpp
  Body body_;
};

class DocsList final : public DocsTool {
 public:
  explicit DocsList(DocsRoot root);
};

class DocsRead final : public DocsTool {
 public:
  explicit DocsRead(DocsRoot root);
};

class DocsSearch final : public DocsTool {
 public:
  explicit DocsSearch(DocsRoot root);
};

class DocsOutline final : public DocsTool {
 public:
  explicit DocsOutline(DocsRoot root);
};

class DocsReadMany final : public DocsTool {
 public:
  explicit DocsReadMany(DocsRoot root);
};

class DocsReadRange final : public DocsTool {
 public:
  explicit DocsReadRange(DocsRoot root);
};

class DocsReadRangeMany final : public DocsTool {
 public:
  explicit DocsReadRangeMany(DocsRoot root);
};

// The seven docs tools over copies of `root`, in the order docs_list, docs_search, docs_read,
// docs_read_range, docs_read_many, docs_read_range_many, docs_outline.
std::vector<std::shared_ptr<host::Capability>> docs_tools(const DocsRoot& root);

}  // namespace zorv::docs
