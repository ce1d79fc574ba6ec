#include "core/model.hpp"

#include <string>
#include <string_view>

#include "base/json_read.hpp"
#include "base/literal.hpp"
#include "base/overloaded.hpp"
#include "core/wire/field_read.hpp"
#include "core/wire/json_write.hpp"
#include "core/wire/wire_fields.hpp"
#include "core/wire/wire_names.hpp"

namespace zorv::core {

namespace {

// A selector is written as a union of one alternative: {"Named": "small"}.
constexpr std::string_view kNamedVariant = "Named";

}  // namespace

std::string debug_form(const ModelSelector& selector) { return "Named(" + quote_literal(selector.name) + ")"; }

OrderedJson write_json(const ModelSelector& selector) { return tagged(kNamedVariant, selector.name); }

OrderedJson write_json(const SamplingParams& params) { return wire::write_fields(params); }

OrderedJson write_json(const TokenBudget& budget) { return wire::write_fields(budget); }

OrderedJson write_json(const ToolVersioning& versioning) { return wire::write_fields(versioning); }

OrderedJson write_json(const ToolSchema& schema) { return wire::write_fields(schema); }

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
  const std::string expected = quote_literal(kNamedVariant);
  if (!doc.is_object() || doc.size() != 1)
    return fail("ModelSelector: expected an object with one member, " + expected);
  const auto member = doc.begin();
  if (member.key() != kNamedVariant)
    return fail("ModelSelector: unknown variant " + quote_literal(member.key()) + ", expected " + expected);
  auto name = read_string(member.value());
  if (!name) return std::unexpected(std::move(name.error()).context("ModelSelector: invalid variant " + expected));
  return ModelSelector::named(std::move(*name));
}

Result<SamplingParams> read_sampling_params(const Json& doc) { return wire::read_struct<SamplingParams>(doc); }

Result<TokenBudget> read_token_budget(const Json& doc) { return wire::read_struct<TokenBudget>(doc); }

Result<ToolVersioning> read_tool_versioning(const Json& doc) { return wire::read_struct<ToolVersioning>(doc); }

Result<ToolSchema> read_tool_schema(const Json& doc) { return wire::read_struct<ToolSchema>(doc); }

}  // namespace zorv::core
