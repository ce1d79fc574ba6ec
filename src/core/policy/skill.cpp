// Skills as tools: the tool name derived from a skill id, and the schema offered to the model.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/policy/turn_policy.hpp"

namespace zorv::core {
namespace {

constexpr std::string_view kToolNamePrefix = "skill__";
constexpr std::string_view kEmptyIdName = "skill";

bool is_continuation(unsigned char byte) { return (byte & 0xC0U) == 0x80U; }

// Length of the well-formed UTF-8 sequence that starts at `pos`, or 0 when the byte there starts
// none (a stray continuation byte, an overlong form, a surrogate, a value past U+10FFFF, or a
// sequence cut short). Only the standard's table of well-formed sequences is accepted.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char lead = at(0);
  std::size_t length = 0;
  unsigned char second_min = 0x80;
  unsigned char second_max = 0xBF;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_min = 0xA0;  // overlong
    if (lead == 0xED) second_max = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_min = 0x90;  // overlong
    if (lead == 0xF4) second_max = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  if (text.size() - pos < length) return 0;
  if (at(1) < second_min || at(1) > second_max) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!is_continuation(at(i))) return 0;
  }
  return length;
}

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
