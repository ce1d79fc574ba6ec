#pragma once
// Capabilities: the tools a model can call, and the registry the engine finds them in.

#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"
#include "core/event.hpp"
#include "core/model.hpp"
#include "host/tasks/runtime.hpp"

namespace zorv::host {

// The per-invocation handle through which a capability may stream partial output.
struct ChunkSink {
  core::OpId op;
  Sender<core::Event> tx;

  // Sends a piece of partial output; ignored once the engine has gone away.
  void chunk(Json value) const { tx.send(core::event::CapabilityChunk{op, std::move(value)}); }
};

// A tool result, or the tool's own error value.
using InvokeResult = std::expected<Json, Json>;

// Implementations are shared between the registry, its copies and running invocations, and may
// be called from several threads at once.
class Capability {
 public:
  virtual ~Capability() = default;

  virtual std::string_view name() const = 0;
  virtual core::ToolSchema schema() const = 0;
  virtual bool requires_permission() const = 0;
  virtual bool runs_in_background() const { return false; }

  // Runs on a task thread of its own. A long invocation should watch `stop` and return early
  // once it is raised; whatever it returns then is dropped.
  virtual InvokeResult invoke(Json args, ChunkSink& sink, std::stop_token stop) = 0;

  virtual std::optional<core::VersionRef> result_version(const Json& /*result*/) const { return std::nullopt; }
  virtual std::optional<core::VersionRef> conflict_version(const Json& /*error*/) const { return std::nullopt; }
};

// Capabilities by name. A value: copies share the capability objects.
class CapabilityRegistry {
 public:
  // Stores the capability under its name, replacing one registered under the same name.
  void register_capability(std::shared_ptr<Capability> capability);

  std::shared_ptr<Capability> get(std::string_view name) const;

  // The whole registry without a set; with one, exactly the registered names it holds.
  CapabilityRegistry subset(const std::optional<std::set<std::string>>& allow) const;

  // The listings visit the map in its own order; callers must not rely on any order.
  std::vector<core::ToolSchema> schemas() const;
  std::vector<std::string> background_names() const;
  std::vector<std::string> permissioned_names() const;

  std::size_t size() const { return map_.size(); }

 private:
  std::unordered_map<std::string, std::shared_ptr<Capability>> map_;
};

}  // namespace zorv::host
