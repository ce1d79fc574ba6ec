#pragma once
// Permission decisions and questions to the user.

#include <string>
#include <string_view>

#include "core/command.hpp"
#include "core/event.hpp"
#include "host/tasks/runtime.hpp"

namespace zorv::host {

// Answers permission requests. Shared by the engine and its child agents, so it must be safe to
// use from several threads. `decide` runs on the engine's driving thread and may block.
class Policy {
 public:
  virtual ~Policy() = default;
  virtual core::Decision decide(const core::PermissionRequest& request) = 0;
};

// Allows everything, at once.
class AllowAll final : public Policy {
 public:
  core::Decision decide(const core::PermissionRequest& /*request*/) override { return core::decision::Allow{}; }
};

// Writes the message and one space to `output_fd`, then reads one line from `input_fd` on the
// runtime's blocking pool. The answer is that line trimmed of surrounding whitespace; a failed
// write is ignored, and a failed read or end of input answers what was read (usually nothing).
std::string ask_user(Runtime& runtime, std::string_view message, int input_fd = 0, int output_fd = 1);

}  // namespace zorv::host
