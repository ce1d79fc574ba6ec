#pragma once
// Joins streamed text of one operation into whole runs before it is shown.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/command.hpp"

namespace zorv::host {

enum class TextKind { Text, Reasoning };

class Coalescer {
 public:
  // Text and reasoning are held; anything else releases what is held, then itself.
  std::vector<core::OutputEvent> push(core::OutputEvent event);
  std::vector<core::OutputEvent> push_text(core::OpId op, TextKind kind, std::string text);
  // The held text as one event, if there is any.
  std::vector<core::OutputEvent> flush();

 private:
  std::optional<std::pair<core::OpId, TextKind>> pending_;
  std::string buf_;
};

}  // namespace zorv::host
