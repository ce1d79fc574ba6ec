#pragma once
// What a user may see of a run: every display callback of the engine, each doing nothing by
// default so that a frontend implements only what it shows.

#include <string_view>

#include "base/json.hpp"
#include "core/command.hpp"
#include "core/event.hpp"
#include "core/model.hpp"

namespace zorv::host {

// Called only from the engine's driving thread.
class Frontend {
 public:
  virtual ~Frontend() = default;

  // Output as the terminal shows it: a model's streamed text joined into one piece per run of it.
  virtual void on_output(const core::OutputEvent& /*event*/) {}
  // Every output as the kernel emits it, before any joining: each streamed piece of text as it
  // arrives, for a frontend that forwards the run live.
  virtual void on_output_piece(const core::OutputEvent& /*event*/) {}
  virtual void on_notice(std::string_view /*message*/) {}
  virtual void on_model_start(core::OpId /*op*/, const core::ModelSelector& /*selector*/) {}
  virtual void on_model_end(core::OpId /*op*/, const core::Usage& /*usage*/) {}
  virtual void on_tool_start(core::OpId /*op*/, std::string_view /*name*/, const Json& /*args*/) {}
  virtual void on_tool_end(core::OpId /*op*/, std::string_view /*name*/, const Json& /*result*/, bool /*is_error*/) {}
  virtual void on_permission(std::string_view /*capability*/, const core::Decision& /*decision*/) {}
  virtual void on_done(const core::DoneReason& /*reason*/) {}
  virtual void on_session_end() {}
};

}  // namespace zorv::host
