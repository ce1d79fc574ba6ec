#pragma once
// Model adapters: the host's connection to a language model, and the registry of them.

#include <memory>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/error.hpp"
#include "core/event.hpp"
#include "core/model.hpp"
#include "host/tasks/runtime.hpp"

namespace zorv::host {

// Turns each streamed increment of one model call into an event on the engine's channel.
// Sends never block; once the engine has gone away they do nothing.
struct ModelSink {
  core::OpId op;
  Sender<core::Event> tx;

  void delta(core::ModelDelta delta) const { tx.send(core::event::ModelDelta{op, std::move(delta)}); }
  void text(std::string text) const { delta(core::delta::Text{std::move(text)}); }
  void reasoning(std::string text) const { delta(core::delta::Reasoning{std::move(text)}); }
  void tool_call_start(std::string id, std::string name) const {
    delta(core::delta::ToolCallStart{std::move(id), std::move(name)});
  }
  void tool_call_args(std::string id, std::string json_fragment) const {
    delta(core::delta::ToolCallArgsDelta{std::move(id), std::move(json_fragment)});
  }
  void tool_call_end(std::string id) const { delta(core::delta::ToolCallEnd{std::move(id)}); }
};

using ModelCallResult = Result<std::pair<core::ModelOutput, core::Usage>>;

// Adapters are shared between the registry, its copies and running calls, and `call` may run on
// several threads at once.
class ModelAdapter {
 public:
  virtual ~ModelAdapter() = default;

  // Performs one streamed call on the calling task's thread, reporting increments through
  // `sink`. Returns early once `stop` is raised; the engine then drops the result.
  virtual ModelCallResult call(core::ModelRequest request, ModelSink& sink, std::stop_token stop) = 0;
};

// Adapters by selector. A value: copies share the adapters.
class ModelRegistry {
 public:
  // Stores the adapter under the selector, replacing one registered under an equal selector.
  void register_adapter(core::ModelSelector selector, std::shared_ptr<ModelAdapter> adapter) {
    map_.insert_or_assign(std::move(selector), std::move(adapter));
  }

  std::shared_ptr<ModelAdapter> get(const core::ModelSelector& selector) const {
    const auto it = map_.find(selector);
    return it == map_.end() ? nullptr : it->second;
  }

  bool contains(const core::ModelSelector& selector) const { return map_.contains(selector); }

 private:
  std::unordered_map<core::ModelSelector, std::shared_ptr<ModelAdapter>> map_;
};

}  // namespace zorv::host
