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

#include "core/command.hpp"
#include "core/event.hpp"
#include "core/json.hpp"
#include "core/model.hpp"
#include "host/frontend.hpp"

namespace zorv::host {

// Terminal colour codes: the escape character followed by a select-graphic-rendition code.
namespace ansi {
inline constexpr std::string_view dim = "\x1b[2m";
inline constexpr std::string_view bold = "\x1b[1m";
inline constexpr std::string_view grey = "\x1b[90m";
inline constexpr std::string_view green = "\x1b[32m";
inline constexpr std::string_view red = "\x1b[31m";
inline constexpr std::string_view yellow = "\x1b[33m";
inline constexpr std::string_view cyan = "\x1b[36m";
inline constexpr std::string_view reset = "\x1b[0m";
}  // namespace ansi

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

// Texts of the transcript, usable on their own.
namespace terminal {

// False if the variable is unset, not valid UTF-8, or blank; false for "0", "false" and "no" in
// any letter case with blanks around them; true otherwise.
bool env_truthy(const char* name);

// Whether a transcript on a stream that is (or is not) a terminal is coloured: only on a terminal,
// and only when "NO_COLOR" is not set at all.
bool wants_color(bool is_terminal);

// The finite number under "cost" in `usage.extra`, if there is one.
std::optional<double> usage_cost(const core::Usage& usage);

// "1.23s".
std::string fmt_elapsed(double secs);

// "$0.001234" for a non-zero cost below a cent in absolute value, "$0.5000" otherwise.
std::string fmt_cost(double cost);

// Line breaks become spaces; a text longer than `max` characters (Unicode scalar values; a byte
// that starts no valid UTF-8 sequence counts as one) keeps its first `max` followed by "…".
std::string truncate(std::string_view text, std::size_t max);

// "→ " and the line truncated to 160 characters.
std::string arrow(std::string_view first_line);

// A string's text; an object as "key: value" lines in key order, a string member holding a line
// break as "key:" followed by its lines; anything else as compact JSON. No trailing line break.
std::string render_result(const Json& value);

}  // namespace terminal

class StdoutFrontend final : public Frontend {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Standard output and error, the steady clock, and the environment's colour and full-output
  // settings.
  StdoutFrontend();
  // Writes the transcript to `out` and turn errors to `err`; both must outlive the frontend.
  StdoutFrontend(std::FILE* out, std::FILE* err, bool color, bool full_output,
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
