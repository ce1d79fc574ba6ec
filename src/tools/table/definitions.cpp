/*
 * Turns the argument table into the JSON Schema objects shown to the model, and looks tools up by
 * name. `object_schema` and `property` call each other, so an ObjectArray argument's items get
 * their own nested object schema.
 */
#include "tools/table/definitions.hpp"

#include <string>
#include <utility>

namespace zorv::docs {
namespace {

// Declared ahead because `property` needs it for ObjectArray items before its definition.
Json object_schema(std::span<const ArgDefinition> members);

std::string described(const ArgDefinition& arg) {
  std::string text(arg.description);
  // Only a set fallback is appended. kMaxMatches gives "Maximum matches to return. Defaults to
  // 50.", while kMaxEntries gets nothing because its default is unstated.
  if (arg.fallback && !arg.default_unstated) text += " Defaults to " + std::to_string(*arg.fallback) + ".";
  return text;
}

Json property(const ArgDefinition& arg) {
  switch (arg.kind) {
    case ArgKind::String: return Json{{"type", "string"}, {"description", described(arg)}};
    case ArgKind::Boolean: return Json{{"type", "boolean"}, {"description", described(arg)}};
    case ArgKind::Integer: {
      Json property{{"type", "integer"}, {"description", described(arg)}};
      if (arg.minimum) property["minimum"] = *arg.minimum;
      if (arg.maximum) property["maximum"] = *arg.maximum;
      return property;
    }
    case ArgKind::StringArray:
    case ArgKind::ObjectArray: {
      Json items = arg.kind == ArgKind::StringArray ? Json{{"type", "string"}} : object_schema(arg.item_members);
      Json property{{"type", "array"}, {"description", described(arg)}, {"items", std::move(items)}};
      if (arg.minimum) property["minItems"] = *arg.minimum;
      if (arg.maximum) property["maxItems"] = *arg.maximum;
      return property;
    }
  }
  // Reached only for a kind value outside the enumerators, and yields JSON null.
  return Json();
}

Json object_schema(std::span<const ArgDefinition> members) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const ArgDefinition& arg : members) {
    properties[std::string(arg.name)] = property(arg);
    if (arg.required) required.push_back(arg.name);
  }
  // With additionalProperties false, the schema admits no keys beyond the listed properties.
  Json schema{{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

}  // namespace

const ToolDefinition* find_tool_definition(std::string_view name) {
  for (const ToolDefinition* tool : kDocsTools) {
    // A linear scan of the seven pointers; the first exact name match wins.
    if (tool->name == name) return tool;
  }
  return nullptr;
}

Json parameters_schema(const ToolDefinition& tool) { return object_schema(tool.args); }

}  // namespace zorv::docs
