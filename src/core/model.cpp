#include "core/model.hpp"

#include <cmath>
#include <limits>

#include "base/json_read.hpp"
#include "base/literal.hpp"
#include "base/overloaded.hpp"
#include "core/wire/json_write.hpp"
#include "core/wire/wire_fields.hpp"
#include "core/wire/wire_names.hpp"

namespace zorv::core {

namespace {

Result<Json> read_any(const Json& value) { return value; }

}  // namespace

std::string debug_form(const ModelSelector& selector) { return "Named(" + quote_literal(selector.name) + ")"; }

OrderedJson write_json(const ModelSelector& selector) { return tagged("Named", selector.name); }

OrderedJson write_json(const SamplingParams& params) {
  return {
      {"temperature", nullable(params.temperature)},
      {"max_tokens", nullable(params.max_tokens)},
  };
}

OrderedJson write_json(const TokenBudget& budget) { return {{"max_tokens", budget.max_tokens}}; }

OrderedJson write_json(const ToolVersioning& versioning) {
  return {
      {"object_arg", versioning.object_arg},
      {"expected_version_arg", nullable(versioning.expected_version_arg)},
  };
}

OrderedJson write_json(const ToolSchema& schema) {
  OrderedJson out = {
      {"name", schema.name},
      {"description", schema.description},
      {"parameters", embed(schema.parameters)},
  };
  // Tools without versioned objects leave the key out altogether.
  if (schema.versioning) out["versioning"] = write_json(*schema.versioning);
  return out;
}

OrderedJson write_json(const ToolCall& call) { return wire::write_fields(call); }

OrderedJson write_json(const StopReason& stop) {
  return std::visit(
      overloaded{
          [](const stop::EndTurn&) { return OrderedJson(std::string(wire_name_of<StopReason, stop::EndTurn>)); },
          [](const stop::ToolUse&) { return OrderedJson(std::string(wire_name_of<StopReason, stop::ToolUse>)); },
          [](const stop::MaxTokens&) { return OrderedJson(std::string(wire_name_of<StopReason, stop::MaxTokens>)); },
          [](const stop::Other& o) { return tagged(wire_name_of<StopReason, stop::Other>, o.reason); },
      },
      stop);
}

OrderedJson write_json(const ModelOutput& output) { return wire::write_fields(output); }

OrderedJson write_json(const ModelDelta& delta) {
  return std::visit(
      overloaded{
          [](const delta::Text& d) { return tagged(wire_name_of<ModelDelta, delta::Text>, d.text); },
          [](const delta::Reasoning& d) { return tagged(wire_name_of<ModelDelta, delta::Reasoning>, d.text); },
          [](const delta::ToolCallStart& d) {
            return tagged(wire_name_of<ModelDelta, delta::ToolCallStart>, wire::write_fields(d));
          },
          [](const delta::ToolCallArgsDelta& d) {
            return tagged(wire_name_of<ModelDelta, delta::ToolCallArgsDelta>, wire::write_fields(d));
          },
          [](const delta::ToolCallEnd& d) {
            return tagged(wire_name_of<ModelDelta, delta::ToolCallEnd>, wire::write_fields(d));
          },
      },
      delta);
}

OrderedJson write_json(const Usage& usage) { return wire::write_fields(usage); }

Result<ModelSelector> read_model_selector(const Json& doc) {
  // A tagged variant is an object with exactly one member, named after the variant.
  if (!doc.is_object() || doc.size() != 1) return fail("ModelSelector: expected an object with one member, \"Named\"");
  const auto member = doc.begin();
  if (member.key() != "Named")
    return fail("ModelSelector: unknown variant " + quote_literal(member.key()) + ", expected \"Named\"");
  auto name = read_string(member.value());
  if (!name) return std::unexpected(std::move(name.error()).context("ModelSelector: invalid variant \"Named\""));
  return ModelSelector::named(std::move(*name));
}

Result<SamplingParams> read_sampling_params(const Json& doc) {
  auto reader = StructReader::open(doc, "SamplingParams", {"temperature", "max_tokens"});
  if (!reader) return std::unexpected(reader.error());
  auto temperature = read_nullable(*reader, "temperature", read_f32);
  if (!temperature) return std::unexpected(temperature.error());
  auto max_tokens = read_nullable(*reader, "max_tokens", read_u32);
  if (!max_tokens) return std::unexpected(max_tokens.error());
  SamplingParams params;
  params.temperature = *temperature;
  if (*max_tokens) params.max_tokens = **max_tokens;
  return params;
}

Result<TokenBudget> read_token_budget(const Json& doc) {
  auto reader = StructReader::open(doc, "TokenBudget", {"max_tokens"});
  if (!reader) return std::unexpected(reader.error());
  auto max_tokens = read_required(*reader, "max_tokens", [](const Json& v) { return read_unsigned(v); });
  if (!max_tokens) return std::unexpected(max_tokens.error());
  return TokenBudget{*max_tokens};
}

Result<ToolVersioning> read_tool_versioning(const Json& doc) {
  auto reader = StructReader::open(doc, "ToolVersioning", {"object_arg", "expected_version_arg"});
  if (!reader) return std::unexpected(reader.error());
  auto object_arg = read_required(*reader, "object_arg", read_string);
  if (!object_arg) return std::unexpected(object_arg.error());
  auto expected = read_nullable(*reader, "expected_version_arg", read_string);
  if (!expected) return std::unexpected(expected.error());
  return ToolVersioning{std::move(*object_arg), std::move(*expected)};
}

Result<ToolSchema> read_tool_schema(const Json& doc) {
  auto reader = StructReader::open(doc, "ToolSchema", {"name", "description", "parameters", "versioning"});
  if (!reader) return std::unexpected(reader.error());
  auto name = read_required(*reader, "name", read_string);
  if (!name) return std::unexpected(name.error());
  auto description = read_required(*reader, "description", read_string);
  if (!description) return std::unexpected(description.error());
  auto parameters = read_required(*reader, "parameters", read_any);
  if (!parameters) return std::unexpected(parameters.error());
  auto versioning = read_nullable(*reader, "versioning", read_tool_versioning);
  if (!versioning) return std::unexpected(versioning.error());
  return ToolSchema{std::move(*name), std::move(*description), std::move(*parameters), std::move(*versioning)};
}

}  // namespace zorv::core
