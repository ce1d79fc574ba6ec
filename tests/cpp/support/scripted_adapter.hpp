#pragma once
// A model adapter that plays scripted calls, for the host's suites (which link the host).

#include <deque>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "core/model.hpp"
#include "host/registries/model.hpp"

namespace zorv::host::testing {

// One model call of a script: what the model answers and the usage it reports.
struct ScriptedCall {
  core::ModelOutput output;
  core::Usage usage{100, 0, Json()};
};

// Plays scripted calls in order. Each call streams the output's reasoning, a start notice per tool
// call, and its text in two pieces; an exhausted script fails the call.
class ScriptedAdapter final : public ModelAdapter {
 public:
  explicit ScriptedAdapter(std::vector<ScriptedCall> calls = {}) : calls_(calls.begin(), calls.end()) {}
  // Each output reporting 100 tokens in.
  explicit ScriptedAdapter(const std::vector<core::ModelOutput>& outputs) {
    for (const auto& output : outputs) calls_.push_back({output});
  }

  ModelCallResult call(core::ModelRequest request, ModelSink& sink, std::stop_token) override {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    if (calls_.empty()) return std::unexpected(Error("script exhausted").context("adapter failed"));
    ScriptedCall next = calls_.front();
    calls_.pop_front();
    const core::ModelOutput& output = next.output;
    if (output.reasoning) sink.reasoning(*output.reasoning);
    for (const core::ToolCall& call : output.tool_calls) sink.tool_call_start(call.id, call.name);
    if (!output.text.empty()) {
      const std::size_t half = output.text.size() / 2;
      sink.text(output.text.substr(0, half));
      sink.text(output.text.substr(half));
    }
    return std::pair{output, next.usage};
  }

  std::vector<core::ModelRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::deque<ScriptedCall> calls_;
  std::vector<core::ModelRequest> requests_;
};

}  // namespace zorv::host::testing
