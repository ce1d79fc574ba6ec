#pragma once
// Events: everything that happens to the kernel from outside.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/model.hpp"
#include "core/primitives.hpp"
#include "core/record.hpp"

namespace zorv::core {

namespace decision {
struct Allow {
  bool operator==(const Allow&) const = default;
};
// The reason becomes part of the permission_denied result the model receives.
struct Deny {
  std::string reason;
  bool operator==(const Deny&) const = default;
};
}  // namespace decision

using Decision = std::variant<decision::Allow, decision::Deny>;

// What user input does while operations are in flight.
enum class SteerMode { Queue, Interrupt, AppendAndContinue };

namespace event {
struct UserInput {
  Json content;
  // Unless set, input waits its turn while operations are in flight.
  SteerMode mode = SteerMode::Queue;
  std::uint32_t est_tokens = 0;
  bool operator==(const UserInput&) const = default;
};
struct UserAbort {
  bool operator==(const UserAbort&) const = default;
};
struct CompactContext {
  bool operator==(const CompactContext&) const = default;
};
struct ModelOverride {
  std::optional<ModelSelector> selector;
  bool operator==(const ModelOverride&) const = default;
};
struct PlanAccepted {
  std::string text;
  std::uint32_t est_tokens = 0;
  bool operator==(const PlanAccepted&) const = default;
};
struct TodoUpdated {
  std::vector<TodoItem> items;
  std::uint32_t est_tokens = 0;
  bool operator==(const TodoUpdated&) const = default;
};
struct HookFired {
  HookPhase phase = HookPhase::SessionStart;
  std::string name;
  Json result;
  std::uint32_t est_tokens = 0;
  bool operator==(const HookFired&) const = default;
};
// Wraps a core::ModelDelta; the same name exists in both namespaces, so the member type is
// qualified.
struct ModelDelta {
  OpId op;
  core::ModelDelta delta;
  bool operator==(const ModelDelta&) const = default;
};
// Final output of a model call, with provider usage and a token estimate of the output.
struct ModelDone {
  OpId op;
  core::ModelOutput output;
  Usage usage;
  std::uint32_t est_tokens = 0;
  bool operator==(const ModelDone&) const = default;
};
struct ModelError {
  OpId op;
  Json error;
  bool operator==(const ModelError&) const = default;
};
struct CapabilityChunk {
  OpId op;
  Json chunk;
  bool operator==(const CapabilityChunk&) const = default;
};
struct CapabilityDone {
  OpId op;
  Json result;
  // Reported version of the object the capability touched, if any.
  std::optional<VersionRef> version;
  std::uint32_t est_tokens = 0;
  bool operator==(const CapabilityDone&) const = default;
};
// `conflict` names the object's current version when the failure was a version conflict.
struct CapabilityError {
  OpId op;
  Json error;
  // Empty for failures that are not version conflicts.
  std::optional<VersionRef> conflict;
  std::uint32_t est_tokens = 0;
  bool operator==(const CapabilityError&) const = default;
};
struct AgentDone {
  OpId op;
  Json result;
  std::uint32_t est_tokens = 0;
  bool operator==(const AgentDone&) const = default;
};
struct AgentError {
  OpId op;
  Json error;
  std::uint32_t est_tokens = 0;
  bool operator==(const AgentError&) const = default;
};
struct UserAnswer {
  OpId op;
  Json answer;
  std::uint32_t est_tokens = 0;
  bool operator==(const UserAnswer&) const = default;
};
struct PermissionDecision {
  OpId op;
  Decision decision;
  std::uint32_t est_tokens = 0;
  bool operator==(const PermissionDecision&) const = default;
};
// The host's confirmation that a cancelled op has stopped; the brain ends the op only on this
// event.
struct OpCancelled {
  OpId op;
  bool operator==(const OpCancelled&) const = default;
};
struct Tick {
  // The host supplies time, since the brain reads no clock.
  Timestamp now;
  bool operator==(const Tick&) const = default;
};
}  // namespace event

using Event =
    std::variant<event::UserInput, event::UserAbort, event::CompactContext, event::ModelOverride, event::PlanAccepted,
                 event::TodoUpdated, event::HookFired, event::ModelDelta, event::ModelDone, event::ModelError,
                 event::CapabilityChunk, event::CapabilityDone, event::CapabilityError, event::AgentDone,
                 event::AgentError, event::UserAnswer, event::PermissionDecision, event::OpCancelled, event::Tick>;

// The mode's own name, e.g. "AppendAndContinue".
std::string_view to_string(SteerMode mode);

OrderedJson write_json(const Decision& decision);
OrderedJson write_json(SteerMode mode);
// Writers of the JSON forms that the read_ functions below parse back.
OrderedJson write_json(const Event& event);

// Reading the written forms back (core/wire/log_read.hpp).
Result<Decision> read_decision(const Json& doc);
// Accepts only a mode's bare name; any other string or non-string fails.
Result<SteerMode> read_steer_mode(const Json& doc);
Result<Event> read_event(const Json& doc);

}  // namespace zorv::core
