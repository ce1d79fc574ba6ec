#pragma once
// Test helpers: a sink whose deltas can be read back, and compact renderings of deltas and
// outputs for readable comparisons.

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/overloaded.hpp"
#include "core/event.hpp"
#include "core/model.hpp"
#include "host/registries/model.hpp"
#include "host/tasks/runtime.hpp"

namespace zorv::providers::testing {

// "text:Hi", "reasoning:…", "start:{id}:{name}", "args:{id}:{fragment}", "end:{id}".
inline std::string describe(const core::ModelDelta& delta) {
  return std::visit(overloaded{
                        [](const core::delta::Text& d) { return "text:" + d.text; },
                        [](const core::delta::Reasoning& d) { return "reasoning:" + d.text; },
                        [](const core::delta::ToolCallStart& d) { return "start:" + d.id + ":" + d.name; },
                        [](const core::delta::ToolCallArgsDelta& d) { return "args:" + d.id + ":" + d.json_fragment; },
                        [](const core::delta::ToolCallEnd& d) { return "end:" + d.id; },
                    },
                    delta);
}

// The output in its written form, fields in declaration order.
inline std::string describe(const core::ModelOutput& output) { return compact(core::write_json(output)); }

// A sink whose deltas the test reads back in send order.
class SinkProbe {
 public:
  SinkProbe() : SinkProbe(host::make_channel<core::Event>()) {}

  host::ModelSink& sink() { return sink_; }

  // The deltas sent since the last call, described.
  std::vector<std::string> take() {
    std::vector<std::string> seen;
    while (auto event = rx_.try_recv()) {
      if (const auto* delta = std::get_if<core::event::ModelDelta>(&*event)) seen.push_back(describe(delta->delta));
    }
    return seen;
  }

  // Waits for the next delta; empty if none came within `limit`.
  std::string next(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto event = rx_.try_recv()) {
        if (const auto* delta = std::get_if<core::event::ModelDelta>(&*event)) return describe(delta->delta);
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {};
  }

 private:
  explicit SinkProbe(std::pair<host::Sender<core::Event>, host::Receiver<core::Event>> channel)
      : rx_(std::move(channel.second)), sink_{core::OpId{7}, std::move(channel.first)} {}

  host::Receiver<core::Event> rx_;
  host::ModelSink sink_;
};

}  // namespace zorv::providers::testing
