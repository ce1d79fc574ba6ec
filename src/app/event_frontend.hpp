#pragma once
// A run's progress as a stream of small JSON events, for front ends that forward it (server-sent
// events, MCP progress notifications): each display callback of the engine becomes one event,
// handed to a sink as it happens.

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/json.hpp"
#include "host/display/frontend.hpp"

namespace zorv::docs {

// The kinds of events and their payloads:
//   "model_start"  {"call": N}                         the run's Nth model call starts
//   "model_end"    {"tokens_in": N, "tokens_out": N}   it ended
//   "tool_call"    {"name", "arguments"}               a tool call starts
//   "tool_result"  {"name", "ok", "summary"}           it ended; the summary is one short line
//   "text"         {"delta"}                           a piece of the model's streamed text, as it arrives
//   "notice"       {"message"}                         the engine's notices (a retry, a cap)
using RunEventSink = std::function<void(std::string_view kind, const OrderedJson& payload)>;

class EventFrontend final : public host::Frontend {
 public:
  explicit EventFrontend(RunEventSink sink) : sink_(std::move(sink)) {}

  // Text is forwarded piece by piece as it streams; the joined output is not forwarded again.
  void on_output(const core::OutputEvent& event) override;
  void on_output_piece(const core::OutputEvent& event) override;
  void on_notice(std::string_view message) override;
  void on_model_start(core::OpId op, const core::ModelSelector& selector) override;
  void on_model_end(core::OpId op, const core::Usage& usage) override;
  void on_tool_start(core::OpId op, std::string_view name, const Json& args) override;
  void on_tool_end(core::OpId op, std::string_view name, const Json& result, bool is_error) override;

 private:
  RunEventSink sink_;
  std::size_t model_calls_ = 0;
};

// One line about a tool's result: the error's message, or each member of a result object as
// "name: value", with arrays as their item count and long text as its length. At most 200
// characters.
std::string tool_result_summary(const Json& result, bool is_error);

}  // namespace zorv::docs
