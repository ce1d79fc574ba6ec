// Skills as tools: the tool name derived from a skill id, and the schema offered to the model.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "core/policy/turn.hpp"

namespace zorv::core {
namespace {

constexpr std::string_view kToolNamePrefix = "skill__";
constexpr std::string_view kEmptyIdName = "skill";

bool is_kept_ascii(unsigned char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || byte == '_' ||
         byte == '-';
}

}  // namespace

// One '_' per character, not per byte, so "ç" (two bytes) becomes a single '_'. A byte that
// starts no well-formed sequence counts as one character of its own.
std::string sanitize_skill_id(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  std::size_t pos = 0;
  while (pos < id.size()) {
    const std::size_t length = utf8_sequence_length(id, pos);
    const auto byte = static_cast<unsigned char>(id[pos]);
    out.push_back(length == 1 && is_kept_ascii(byte) ? static_cast<char>(byte) : '_');
    pos += length == 0 ? 1 : length;
  }
  if (out.empty()) return std::string(kEmptyIdName);
  return out;
}

std::string SkillDescriptor::tool_name() const { return std::string(kToolNamePrefix) + sanitize_skill_id(id); }

ToolSchema SkillDescriptor::tool_schema() const {
  std::string description = "Activate the `" + title + "` skill";
  if (summary && !summary->empty()) {
    description += ": " + *summary;
  } else {
    description += ".";
  }
  // No arguments, and none admitted: the call itself is the activation.
  Json parameters = {{"additionalProperties", false}, {"properties", Json::object()}, {"type", "object"}};
  return ToolSchema{tool_name(), std::move(description), std::move(parameters), std::nullopt};
}

}  // namespace zorv::core
