/*
 * Buffers streamed text and reasoning pieces under one (operation, kind) key and releases them as
 * one joined event. The release happens when the key changes, when a non-text event arrives, or on
 * flush. There is a single buffer, so interleaved pieces from two operations come out as
 * alternating runs and are not merged per operation.
 */
#include "host/display/coalesce.hpp"

namespace zorv::host {

std::vector<core::OutputEvent> Coalescer::push(core::OutputEvent event) {
  if (auto* text = std::get_if<core::output::ModelText>(&event)) {
    return push_text(text->op, TextKind::Text, std::move(text->text));
  }
  if (auto* reasoning = std::get_if<core::output::ModelReasoning>(&event)) {
    return push_text(reasoning->op, TextKind::Reasoning, std::move(reasoning->text));
  }
  // Held text is released ahead of the event so the display order matches the arrival order.
  std::vector<core::OutputEvent> shown = flush();
  shown.push_back(std::move(event));
  return shown;
}

std::vector<core::OutputEvent> Coalescer::push_text(core::OpId op, TextKind kind, std::string text) {
  std::vector<core::OutputEvent> shown;
  const std::pair<core::OpId, TextKind> key{op, kind};
  // A change of operation or of kind closes the run: text A, text A, reasoning A yields one
  // ModelText holding both pieces before the reasoning is buffered.
  if (pending_ != key) {
    shown = flush();
    pending_ = key;
  }
  buf_ += text;
  return shown;
}

std::vector<core::OutputEvent> Coalescer::flush() {
  const auto pending = std::exchange(pending_, std::nullopt);
  // A key whose pieces were all empty releases nothing; the key is cleared either way.
  if (!pending || buf_.empty()) {
    buf_.clear();
    return {};
  }
  std::string text = std::exchange(buf_, std::string());
  if (pending->second == TextKind::Text) return {core::output::ModelText{pending->first, std::move(text)}};
  return {core::output::ModelReasoning{pending->first, std::move(text)}};
}

}  // namespace zorv::host
