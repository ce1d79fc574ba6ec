#pragma once
// The terminal frontend: a compact, optionally coloured transcript on standard output (turn errors
// on standard error), a one-line status of what is running, and a footer with the session's totals.
//
// Configuration comes from the environment: colour is on when standard output is a terminal and
// "NO_COLOR" is not set at all (an empty value turns it off too); "ZORV_FULL_OUTPUT" set to a true
// value shows tool results in full instead of their first 8 lines.
//
// Calls that never end. The engine reports no end for a model call that fails, nor for a model
// call, tool call or child agent that is cancelled. Such calls are not kept listed for ever:
// - starting a model call drops any model call still listed, because an engine runs one model call
//   at a time, so one that is still listed has failed or was cancelled;
// - `on_done` closes the turn on the display: every call still listed (model or tool) is dropped
//   together with its start time, before the end-of-turn status line is written.
// Dropped calls add no duration to the metrics. A call whose end is reported after all (a
// background tool that outlives the model error ending its turn) is shown and counted as usual,
// with no duration.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"
#include "core/command.hpp"
#include "core/event.hpp"
#include "core/model.hpp"
#include "host/display/frontend.hpp"

namespace zorv::host {

// Running totals of a session, shown in its footer.
struct Metrics {
  double elapsed_secs = 0.0;  // model and tool calls, overlapping calls each counted in full
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  double cost = 0.0;  // US dollars
  bool saw_cost = false;

  // Adds the duration, both token counts and the usage's cost, if it has one.
  void add_model(const core::Usage& usage, double elapsed_secs);
  void add_tool(double elapsed_secs);
  // "Σ 1.50s elapsed · 10 in / 5 out tokens · $0.0123", or nothing when the session measured at
  // most 0.01 seconds, counted no token and saw no cost.
  std::optional<std::string> footer() const;
};

class StdoutFrontend final : public Frontend {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Standard output and error, the steady clock, and the environment's colour and full-output
  // settings.
  StdoutFrontend();
  // Writes the transcript to `out` and turn errors to `err`; both must outlive the frontend.
  StdoutFrontend(
      std::FILE* out, std::FILE* err, bool color, bool full_output,
      Clock clock = [] { return std::chrono::steady_clock::now(); });

  void on_output(const core::OutputEvent& event) override;
  void on_notice(std::string_view message) override;
  void on_model_start(core::OpId op, const core::ModelSelector& selector) override;
  void on_model_end(core::OpId op, const core::Usage& usage) override;
  void on_tool_start(core::OpId op, std::string_view name, const Json& args) override;
  void on_tool_end(core::OpId op, std::string_view name, const Json& result, bool is_error) override;
  void on_permission(std::string_view capability, const core::Decision& decision) override;
  void on_done(const core::DoneReason& reason) override;
  void on_session_end() override;

  // "status: model gpt op:1 · tools idle": the running calls, each part sorted as text.
  std::string status_text() const;

  bool color() const { return color_; }
  bool full_output() const { return full_output_; }
  bool streaming() const { return streaming_; }
  const Metrics& metrics() const { return metrics_; }

 private:
  std::string paint(std::string_view code, std::string_view text) const;
  void line(std::string_view text);
  void break_stream();
  void write(std::FILE* stream, std::string_view text);
  void status_line();
  double take_elapsed(core::OpId op);
  std::vector<std::string> tool_end_block(std::string_view name, const Json& result, bool is_error) const;

  std::FILE* out_;
  std::FILE* err_;
  Clock clock_;
  bool color_;
  bool streaming_ = false;
  bool full_output_;
  std::unordered_map<core::OpId, std::chrono::steady_clock::time_point> started_;
  std::unordered_map<core::OpId, std::string> active_models_;
  std::unordered_map<core::OpId, std::string> active_tools_;
  Metrics metrics_;
};

}  // namespace zorv::host
