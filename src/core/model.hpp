/*
 * Defines the types of a model call. A request is a list of context blocks, each a role plus
 * content parts, together with tool schemas, sampling params and a free-form extra. An output
 * carries text, optional reasoning, tool calls and a stop reason, and streaming delivers the same
 * content as a sequence of deltas. Usage counts tokens on each side. Every structure compares
 * member by member, and each of the main types has a written JSON form and a reader that returns a
 * Result.
 */
#pragma once
// The provider-neutral vocabulary of model calls.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace zorv::core {

enum class Role { System, User, Assistant, Tool };

namespace content {
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct ToolUse {
  std::string id;
  std::string name;
  Json args;
  bool operator==(const ToolUse&) const = default;
};
struct ToolResult {
  std::string id;
  Json result;
  bool operator==(const ToolResult&) const = default;
};
// Stands in for content left out of the context.
struct Ref {
  std::string reference;
  std::string summary;
  // Defaults to 0, so a Ref built without an estimate counts for nothing in token sums.
  std::uint32_t est_tokens = 0;
  bool operator==(const Ref&) const = default;
};
}  // namespace content

using ContentPart = std::variant<content::Text, content::ToolUse, content::ToolResult, content::Ref>;

struct ContextBlock {
  Role role = Role::User;
  std::vector<ContentPart> content;
  bool operator==(const ContextBlock&) const = default;
};

struct SamplingParams {
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;

  // Returns a modified copy and leaves this one unchanged: {max_tokens 512} becomes {temperature
  // 0.2, max_tokens 512}.
  SamplingParams with_temperature(float t) const {
    SamplingParams copy = *this;
    copy.temperature = t;
    return copy;
  }
  bool operator==(const SamplingParams&) const = default;
};

struct TokenBudget {
  // A default-built budget allows 128000 tokens; callers that halve it get 64000.
  static constexpr std::uint64_t kDefaultMaxTokens = 128000;
  std::uint64_t max_tokens = kDefaultMaxTokens;
  bool operator==(const TokenBudget&) const = default;
};

// How a tool's arguments name a versioned object.
struct ToolVersioning {
  // Both fields are argument names, not values; the second may be absent.
  std::string object_arg;
  std::optional<std::string> expected_version_arg;
  bool operator==(const ToolVersioning&) const = default;
};

struct ToolSchema {
  std::string name;
  std::string description;
  Json parameters;
  // Left empty for a tool whose arguments name no versioned object.
  std::optional<ToolVersioning> versioning;
  bool operator==(const ToolSchema&) const = default;
};

struct ModelRequest {
  std::vector<ContextBlock> blocks;
  std::vector<ToolSchema> tools;
  SamplingParams params;
  Json extra;  // null unless the request's builder sets it
  bool operator==(const ModelRequest&) const = default;
};

// Which model to use: a model or tier name.
struct ModelSelector {
  std::string name;
  // Takes the name by value and moves it in, so a temporary string is not copied again.
  static ModelSelector named(std::string name) { return ModelSelector{std::move(name)}; }
  bool operator==(const ModelSelector&) const = default;
};

// Named("small"), the name quoted like a string literal.
std::string debug_form(const ModelSelector& selector);

struct ToolCall {
  std::string id;
  std::string name;
  Json args;
  bool operator==(const ToolCall&) const = default;
};

namespace stop {
struct EndTurn {
  bool operator==(const EndTurn&) const = default;
};
struct ToolUse {
  bool operator==(const ToolUse&) const = default;
};
struct MaxTokens {
  bool operator==(const MaxTokens&) const = default;
};
struct Other {
  // Holds the reason as text when it is none of the three named kinds.
  std::string reason;
  bool operator==(const Other&) const = default;
};
}  // namespace stop

using StopReason = std::variant<stop::EndTurn, stop::ToolUse, stop::MaxTokens, stop::Other>;

struct ModelOutput {
  std::string text;
  // Empty optional and empty string differ: the first means no reasoning was given at all.
  std::optional<std::string> reasoning;
  std::vector<ToolCall> tool_calls;
  StopReason stop;
  bool operator==(const ModelOutput&) const = default;
};

namespace delta {
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct Reasoning {
  std::string text;
  bool operator==(const Reasoning&) const = default;
};
struct ToolCallStart {
  std::string id;
  std::string name;
  bool operator==(const ToolCallStart&) const = default;
};
// Unlike Text and Reasoning, these carry an id, so pieces of several tool calls can be told apart;
// the fragment is raw text, not parsed Json.
struct ToolCallArgsDelta {
  std::string id;
  std::string json_fragment;
  bool operator==(const ToolCallArgsDelta&) const = default;
};
struct ToolCallEnd {
  std::string id;
  bool operator==(const ToolCallEnd&) const = default;
};
}  // namespace delta

using ModelDelta =
    std::variant<delta::Text, delta::Reasoning, delta::ToolCallStart, delta::ToolCallArgsDelta, delta::ToolCallEnd>;

struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  Json extra;  // provider-specific figures such as cost

  // Replaces, not merges, the extra figures and returns a copy; the token counts carry over.
  Usage with_extra(Json value) const {
    Usage copy = *this;
    copy.extra = std::move(value);
    return copy;
  }
  bool operator==(const Usage&) const = default;
};

// Written forms: structures as objects in field order, variants tagged by name (core/wire/).
OrderedJson write_json(const ModelSelector& selector);
OrderedJson write_json(const SamplingParams& params);
OrderedJson write_json(const TokenBudget& budget);
OrderedJson write_json(const ToolVersioning& versioning);
OrderedJson write_json(const ToolSchema& schema);
OrderedJson write_json(const ToolCall& call);
OrderedJson write_json(const StopReason& stop);
OrderedJson write_json(const ModelOutput& output);
OrderedJson write_json(const ModelDelta& delta);
OrderedJson write_json(const Usage& usage);

// Reading the written forms back (the rules are in core/wire/log_read.hpp). Unknown members are
// ignored; a structure may also be given as an array of its member values in field order.
Result<ModelSelector> read_model_selector(const Json& doc);
Result<SamplingParams> read_sampling_params(const Json& doc);
Result<TokenBudget> read_token_budget(const Json& doc);
Result<ToolVersioning> read_tool_versioning(const Json& doc);
Result<ToolSchema> read_tool_schema(const Json& doc);
Result<ToolCall> read_tool_call(const Json& doc);
Result<StopReason> read_stop_reason(const Json& doc);
Result<ModelOutput> read_model_output(const Json& doc);
Result<ModelDelta> read_model_delta(const Json& doc);
Result<Usage> read_usage(const Json& doc);

}  // namespace zorv::core

// Hashes only the name, the same single member that operator== compares, so equal selectors hash
// equally and can key unordered containers.
template <>
struct std::hash<zorv::core::ModelSelector> {
  std::size_t operator()(const zorv::core::ModelSelector& selector) const noexcept {
    return std::hash<std::string>{}(selector.name);
  }
};
