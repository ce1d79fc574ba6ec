/*
 * Declares what the brain queues for its host, each command an alternative of the Command variant.
 * Commands that start or cancel work carry the OpId the host must quote in its answering events;
 * Emit wraps user-visible output, while Checkpoint and Done carry no op. Done's reason says how
 * the turn ended. Every type compares by defaulted member-wise equality, and visitors over
 * Command, OutputEvent and DoneReason must handle any alternative added here.
 */
#pragma once
// Commands: what the kernel asks the host to do. Transient, so they have no written form.

#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "core/model.hpp"
#include "core/primitives.hpp"
#include "core/record.hpp"

namespace zorv::core {

struct UserPrompt {
  std::string message;
  Json detail;
  bool operator==(const UserPrompt&) const = default;
};

struct PermissionRequest {
  std::string capability;
  Json args;
  bool operator==(const PermissionRequest&) const = default;
};

namespace output {
// Streamed model text, tied to the op of the call producing it.
struct ModelText {
  OpId op;
  std::string text;
  bool operator==(const ModelText&) const = default;
};
struct ModelReasoning {
  OpId op;
  std::string text;
  bool operator==(const ModelReasoning&) const = default;
};
// Announces a tool call by its call id and tool name under the model op.
struct ToolCallStarted {
  OpId op;
  std::string id;
  std::string name;
  bool operator==(const ToolCallStarted&) const = default;
};
struct ToolChunk {
  OpId op;
  Json chunk;
  bool operator==(const ToolChunk&) const = default;
};
struct Notice {
  std::string text;
  bool operator==(const Notice&) const = default;
};
}  // namespace output

using OutputEvent =
    std::variant<output::ModelText, output::ModelReasoning, output::ToolCallStarted, output::ToolChunk, output::Notice>;

namespace done {
struct EndTurn {
  bool operator==(const EndTurn&) const = default;
};
struct Cancelled {
  bool operator==(const Cancelled&) const = default;
};
// Only the error reason carries data, a message that to_string quotes.
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
}  // namespace done

using DoneReason = std::variant<done::EndTurn, done::Cancelled, done::Error>;

// EndTurn, Cancelled, or Error("message") with the message quoted like a string literal.
std::string to_string(const DoneReason& reason);

namespace command {
// The selector picks the model; the request carries blocks, sampling and metadata, as built for
// compaction in brain_compaction.cpp.
struct StartModelCall {
  OpId op;
  ModelSelector model;
  ModelRequest request;
  bool operator==(const StartModelCall&) const = default;
};
struct StartCapability {
  OpId op;
  std::string name;
  Json args;
  bool operator==(const StartCapability&) const = default;
};
struct StartAgent {
  OpId op;
  Json config;
  // Log entries the child starts from: empty, a prefix up to a fork point, or the whole parent
  // log.
  std::vector<LogEntry> seed;
  bool operator==(const StartAgent&) const = default;
};
struct AskUser {
  OpId op;
  UserPrompt prompt;
  bool operator==(const AskUser&) const = default;
};
// Holds the capability name and its unstamped arguments while the op waits for a decision.
struct RequestPermission {
  OpId op;
  PermissionRequest request;
  bool operator==(const RequestPermission&) const = default;
};
struct Cancel {
  OpId op;
  bool operator==(const Cancel&) const = default;
};
struct Emit {
  OutputEvent output;
  bool operator==(const Emit&) const = default;
};
struct Checkpoint {
  bool operator==(const Checkpoint&) const = default;
};
struct Done {
  DoneReason reason;
  bool operator==(const Done&) const = default;
};
}  // namespace command

using Command =
    std::variant<command::StartModelCall, command::StartCapability, command::StartAgent, command::AskUser,
                 command::RequestPermission, command::Cancel, command::Emit, command::Checkpoint, command::Done>;

}  // namespace zorv::core
