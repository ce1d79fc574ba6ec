/*
 * Renders engine callbacks as a line-based terminal transcript. Streamed model text and tool
 * chunks are written as they come and set streaming_; every whole line first calls break_stream so
 * it starts on a fresh line. Start callbacks record a start time and list the call. End callbacks
 * take the elapsed time, unlist the call, add it to Metrics, and print a summary and the status
 * line. Tool results are rendered as key/value text and cut to kShortResultLines unless full
 * output is on, and the totals are printed as a footer at session end.
 */
#include "host/display/stdout_frontend.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <variant>

#include "base/overloaded.hpp"
#include "base/text.hpp"
#include "core/primitives.hpp"
#include "host/display/terminal_text.hpp"

namespace zorv::host {

namespace {

// Code points shown inline for tool arguments and for the first line of a result before an
// ellipsis.
constexpr std::size_t kMaxInlineChars = 160;
constexpr std::size_t kShortResultLines = 8;

std::string_view trim_trailing_breaks(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// "name op:N" for every entry, sorted as text and joined by ", ".
std::string list_entries(const std::unordered_map<core::OpId, std::string>& entries) {
  std::vector<std::string> shown;
  shown.reserve(entries.size());
  for (const auto& [op, name] : entries) shown.push_back(fmt::format("{} {}", name, core::to_string(op)));
  // Sorting the formatted strings makes the status independent of the map's iteration order; the
  // name comes first, so entries group by name.
  std::ranges::sort(shown);
  return fmt::format("{}", fmt::join(shown, ", "));
}

}  // namespace

// ---- Metrics ----

void Metrics::add_model(const core::Usage& usage, double elapsed) {
  elapsed_secs += elapsed;
  input_tokens += usage.input_tokens;
  output_tokens += usage.output_tokens;
  // Only costs the usage reports are added; saw_cost tells a reported total of zero apart from no
  // cost at all.
  if (const auto reported = terminal::usage_cost(usage)) {
    cost += *reported;
    saw_cost = true;
  }
}

void Metrics::add_tool(double elapsed) { elapsed_secs += elapsed; }

std::optional<std::string> Metrics::footer() const {
  const bool counted = input_tokens != 0 || output_tokens != 0;
  // Example: a session of 0.005 seconds with no tokens and no cost prints no footer.
  if (elapsed_secs <= 0.01 && !counted && !saw_cost) return std::nullopt;
  std::vector<std::string> parts{fmt::format("{} elapsed", terminal::fmt_elapsed(elapsed_secs))};
  if (counted) parts.push_back(fmt::format("{} in / {} out tokens", input_tokens, output_tokens));
  if (saw_cost) parts.push_back(terminal::fmt_cost(cost));
  return fmt::format("Σ {}", fmt::join(parts, " · "));
}

// ---- texts ----

namespace terminal {

bool env_truthy(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return false;
  const std::string_view value = raw;
  // Unset, invalid UTF-8, blank, or "0", "false" or "no" in any case count as false; " FALSE " is
  // false and "yes" or "2" is true.
  if (!is_valid_utf8(value)) return false;
  const std::string_view trimmed = trim_ascii_space(value);
  if (trimmed.empty()) return false;
  const std::string lowered = ascii_lower(trimmed);
  return lowered != "0" && lowered != "false" && lowered != "no";
}

// Any NO_COLOR value, even an empty one, turns colour off.
bool wants_color(bool is_terminal) { return is_terminal && std::getenv("NO_COLOR") == nullptr; }

std::optional<double> usage_cost(const core::Usage& usage) {
  if (!usage.extra.is_object()) return std::nullopt;
  const auto found = usage.extra.find("cost");
  if (found == usage.extra.end() || !found->is_number()) return std::nullopt;
  const double cost = found->get<double>();
  // A figure that is not finite would turn every later total into nan.
  if (!std::isfinite(cost)) return std::nullopt;
  return cost;
}

std::string fmt_elapsed(double secs) { return fmt::format("{:.2f}s", secs); }

std::string fmt_cost(double cost) {
  // Example: 0.0042 prints "$0.004200", 0.5 prints "$0.5000" and zero prints "$0.0000".
  if (cost != 0.0 && std::fabs(cost) < 0.01) return fmt::format("${:.6f}", cost);
  return fmt::format("${:.4f}", cost);
}

// Each line break, a CRLF counted as one, becomes a space; a lone CR is kept. The rest counts code
// points: with max 3, "abcd" gives "abc…" and "abc" is returned whole.
std::string truncate(std::string_view text, std::size_t max) {
  std::string flat;
  flat.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // one break, one space
    flat.push_back(text[i] == '\n' ? ' ' : text[i]);
  }
  std::size_t chars = 0;
  for (std::size_t i = 0; i < flat.size(); ++chars) {
    if (chars == max) return flat.substr(0, i) + "…";
    // Taking at least 1 makes the index advance even when a byte reports a sequence length of
    // zero.
    i += std::max<std::size_t>(utf8_sequence_length(flat, i), 1);
  }
  return flat;
}

std::string arrow(std::string_view first_line) { return fmt::format("→ {}", truncate(first_line, kMaxInlineChars)); }

// Strings are shown raw and other non-objects compact. Each object member gets its own line, and a
// multi-line string value goes below its key.
std::string render_result(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_object()) return zorv::compact(value);
  std::string text;
  for (const auto& [key, member] : value.items()) {
    if (member.is_string() && member.get_ref<const std::string&>().find('\n') != std::string::npos) {
      text += fmt::format("{}:\n{}\n", key, trim_trailing_breaks(member.get_ref<const std::string&>()));
    } else {
      text += fmt::format("{}: {}\n", key, stringify(member));
    }
  }
  return std::string(trim_trailing_breaks(text));
}

}  // namespace terminal

// ---- StdoutFrontend ----

StdoutFrontend::StdoutFrontend()
    : StdoutFrontend(stdout, stderr, terminal::wants_color(::isatty(::fileno(stdout)) == 1),
                     terminal::env_truthy("ZORV_FULL_OUTPUT")) {}

StdoutFrontend::StdoutFrontend(std::FILE* out, std::FILE* err, bool color, bool full_output, Clock clock)
    : out_(out), err_(err), clock_(std::move(clock)), color_(color), full_output_(full_output) {}

std::string StdoutFrontend::paint(std::string_view code, std::string_view text) const {
  if (!color_) return std::string(text);
  return fmt::format("{}{}{}", code, text, ansi::reset);
}

// Flushing after each write makes streamed text appear at once.
void StdoutFrontend::write(std::FILE* stream, std::string_view text) {
  // Failures to write a transcript are not the run's failures; they are ignored.
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void StdoutFrontend::break_stream() {
  if (!streaming_) return;
  write(out_, "\n");
  streaming_ = false;
}

void StdoutFrontend::line(std::string_view text) {
  break_stream();
  write(out_, fmt::format("{}\n", text));
}

std::string StdoutFrontend::status_text() const {
  const std::string models =
      active_models_.empty() ? "model idle" : fmt::format("model {}", list_entries(active_models_));
  const std::string tools = active_tools_.empty() ? "tools idle" : fmt::format("tools {}", list_entries(active_tools_));
  return fmt::format("status: {} · {}", models, tools);
}

void StdoutFrontend::status_line() { line(paint(ansi::dim, status_text())); }

// An op with no recorded start, such as one dropped by on_done or by a later model start, yields
// 0, so it adds no duration.
double StdoutFrontend::take_elapsed(core::OpId op) {
  const auto found = started_.find(op);
  if (found == started_.end()) return 0.0;
  const std::chrono::duration<double> elapsed = clock_() - found->second;
  started_.erase(found);
  return elapsed.count();
}

void StdoutFrontend::on_output(const core::OutputEvent& event) {
  std::visit(overloaded{
                 [&](const core::output::ModelText& text) {
                   write(out_, text.text);
                   streaming_ = true;
                 },
                 [&](const core::output::ToolChunk& chunk) {
                   break_stream();
                   write(out_, paint(ansi::grey, stringify(chunk.chunk)));
                   streaming_ = true;
                 },
                 [&](const core::output::Notice& notice) { line(paint(ansi::grey, notice.text)); },
                 [](const core::output::ModelReasoning&) {},
                 [](const core::output::ToolCallStarted&) {},
             },
             event);
}

void StdoutFrontend::on_notice(std::string_view message) { line(paint(ansi::grey, message)); }

void StdoutFrontend::on_model_start(core::OpId op, const core::ModelSelector& selector) {
  // One model call runs at a time; one still listed failed or was cancelled without an end.
  for (const auto& [earlier, name] : active_models_) started_.erase(earlier);
  active_models_.clear();

  // The clock is read before the line is printed, so the measured time excludes this frontend's
  // own output.
  started_[op] = clock_();
  active_models_[op] = selector.name;
  line(fmt::format("{} {}", paint(ansi::cyan, "●"),
                   paint(ansi::dim, fmt::format("model [{}] {}", selector.name, core::to_string(op)))));
  status_line();
}

void StdoutFrontend::on_model_end(core::OpId op, const core::Usage& usage) {
  // The elapsed time is taken before the op is unlisted; an op already dropped counts zero seconds
  // but is still reported.
  const double elapsed = take_elapsed(op);
  active_models_.erase(op);
  metrics_.add_model(usage, elapsed);

  std::vector<std::string> parts;
  if (const auto cost = terminal::usage_cost(usage)) parts.push_back(terminal::fmt_cost(*cost));
  if (usage.input_tokens != 0 || usage.output_tokens != 0) {
    parts.push_back(fmt::format("{} in / {} out tokens", usage.input_tokens, usage.output_tokens));
  }
  // Durations of 10 ms or less are left out of the summary.
  if (elapsed > 0.01) parts.push_back(terminal::fmt_elapsed(elapsed));
  if (!parts.empty()) line(paint(ansi::grey, fmt::format("  ↳ {}", fmt::join(parts, " · "))));
  status_line();
}

void StdoutFrontend::on_tool_start(core::OpId op, std::string_view name, const Json& args) {
  started_[op] = clock_();
  active_tools_[op] = std::string(name);
  line(fmt::format("{} {} {} {}", paint(ansi::yellow, "⚙"), paint(ansi::bold, name),
                   paint(ansi::dim, terminal::truncate(stringify(args), kMaxInlineChars)),
                   paint(ansi::grey, core::to_string(op))));
  status_line();
}

std::vector<std::string> StdoutFrontend::tool_end_block(std::string_view name, const Json& result,
                                                        bool is_error) const {
  const std::string_view colour = is_error ? ansi::red : ansi::green;
  const std::string header = paint(colour, fmt::format("  {} {}", is_error ? "✗" : "✓", name));

  const std::string body = terminal::render_result(result);
  const std::vector<std::string_view> lines = split_lines(body, FinalCarriageReturn::Dropped);
  const std::size_t shown = full_output_ ? lines.size() : std::min(lines.size(), kShortResultLines);

  std::vector<std::string> block;
  const std::string_view first = lines.empty() ? std::string_view() : lines.front();
  block.push_back(fmt::format("{} {}", header, paint(ansi::grey, terminal::arrow(first))));
  for (std::size_t i = 1; i < shown; ++i) block.push_back(paint(ansi::grey, fmt::format("    {}", lines[i])));
  // shown never exceeds lines.size(), so hidden is the number of lines past it, and 0 in
  // full-output mode.
  if (const std::size_t hidden = lines.size() - shown; hidden > 0) {
    block.push_back(paint(ansi::dim, fmt::format("    … +{} lines (set ZORV_FULL_OUTPUT=1 to expand)", hidden)));
  }
  return block;
}

void StdoutFrontend::on_tool_end(core::OpId op, std::string_view name, const Json& result, bool is_error) {
  const double elapsed = take_elapsed(op);
  active_tools_.erase(op);
  metrics_.add_tool(elapsed);
  for (const std::string& text : tool_end_block(name, result, is_error)) line(text);
  if (elapsed > 0.01) line(paint(ansi::grey, fmt::format("    {}", terminal::fmt_elapsed(elapsed))));
  status_line();
}

void StdoutFrontend::on_permission(std::string_view capability, const core::Decision& decision) {
  std::visit(
      overloaded{
          [&](const core::decision::Allow&) { line(paint(ansi::green, fmt::format("  ↳ allowed `{}`", capability))); },
          [&](const core::decision::Deny& deny) {
            line(paint(ansi::red, fmt::format("  ↳ denied `{}`: {}", capability, deny.reason)));
          },
      },
      decision);
}

void StdoutFrontend::on_done(const core::DoneReason& reason) {
  // The stream is ended first so that the status or outcome starts its own line; an error goes to
  // err_ while the break goes to out_.
  break_stream();
  // The turn is over on the display: calls still listed never reported an end.
  started_.clear();
  active_models_.clear();
  active_tools_.clear();
  std::visit(
      overloaded{
          [&](const core::done::EndTurn&) { status_line(); },
          [&](const core::done::Cancelled&) { write(out_, fmt::format("{}\n", paint(ansi::yellow, "⚠ cancelled"))); },
          [&](const core::done::Error& error) {
            write(err_, fmt::format("{}\n", paint(ansi::red, fmt::format("✗ error: {}", error.message))));
          },
      },
      reason);
}

void StdoutFrontend::on_session_end() {
  if (const auto footer = metrics_.footer()) line(paint(ansi::dim, *footer));
}

}  // namespace zorv::host
