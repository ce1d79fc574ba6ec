/*
 * Turns each engine display callback into one named JSON event handed straight to the sink. Model
 * calls are numbered by a counter kept for the frontend's lifetime. Tool results shrink to one
 * line via tool_result_summary, which joins a short form of each member and truncates the whole.
 */
#include "app/event_frontend.hpp"

#include <fmt/format.h>

#include <string>
#include <variant>
#include <vector>

#include "host/display/terminal_text.hpp"

namespace zorv::docs {

namespace {

constexpr std::size_t kSummaryChars = 200;
constexpr std::size_t kShownTextChars = 60;

std::string member_summary(std::string_view key, const Json& value) {
  // Containers show only their size: an array of 3 gives "files: 3 items", and an array of 1 gives
  // "item".
  if (value.is_array()) return fmt::format("{}: {} {}", key, value.size(), value.size() == 1 ? "item" : "items");
  if (value.is_object()) return fmt::format("{}: {} members", key, value.size());
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // Size is counted in bytes, so an 80-byte string, or any multi-line one, becomes "text: N
    // bytes" instead of its content.
    if (text.size() > kShownTextChars || text.find('\n') != std::string::npos) {
      return fmt::format("{}: {} bytes", key, text.size());
    }
    return fmt::format("{}: {}", key, text);
  }
  return fmt::format("{}: {}", key, compact(value));
}

}  // namespace

std::string tool_result_summary(const Json& result, bool is_error) {
  std::string line;
  // Only an error with a string "error" member shows its bare message; other error results are
  // summarised like ordinary ones.
  if (is_error && result.is_object() && result.contains("error") && result["error"].is_string()) {
    line = result["error"].get<std::string>();
  } else if (result.is_object()) {
    std::vector<std::string> parts;
    for (const auto& [key, value] : result.items()) parts.push_back(member_summary(key, value));
    line = fmt::format("{}", fmt::join(parts, ", "));
  } else {
    line = compact(result);
  }
  // Joining comes before truncation and Json objects iterate in key order, so the alphabetically
  // last members are the ones cut.
  return host::terminal::truncate(line, kSummaryChars);
}

void EventFrontend::on_output(const core::OutputEvent& event) {
  // Joined model text is dropped here, since on_output_piece has already sent it piece by piece.
  if (const auto* notice = std::get_if<core::output::Notice>(&event)) on_notice(notice->text);
}

void EventFrontend::on_output_piece(const core::OutputEvent& event) {
  if (const auto* text = std::get_if<core::output::ModelText>(&event)) {
    sink_("text", OrderedJson{{"delta", text->text}});
  }
}

void EventFrontend::on_notice(std::string_view message) { sink_("notice", OrderedJson{{"message", message}}); }

void EventFrontend::on_model_start(core::OpId /*op*/, const core::ModelSelector& /*selector*/) {
  // Pre-increment makes the first model call report 1.
  sink_("model_start", OrderedJson{{"call", ++model_calls_}});
}

void EventFrontend::on_model_end(core::OpId /*op*/, const core::Usage& usage) {
  sink_("model_end", OrderedJson{{"tokens_in", usage.input_tokens}, {"tokens_out", usage.output_tokens}});
}

void EventFrontend::on_tool_start(core::OpId /*op*/, std::string_view name, const Json& args) {
  sink_("tool_call", OrderedJson{{"name", name}, {"arguments", args}});
}

void EventFrontend::on_tool_end(core::OpId /*op*/, std::string_view name, const Json& result, bool is_error) {
  sink_("tool_result",
        OrderedJson{{"name", name}, {"ok", !is_error}, {"summary", tool_result_summary(result, is_error)}});
}

}  // namespace zorv::docs
