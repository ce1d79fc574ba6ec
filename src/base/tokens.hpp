#pragma once
// Token estimates: cheap, deterministic stand-ins for a tokenizer.

#include <cstdint>
#include <limits>
#include <string_view>

#include "base/json.hpp"

namespace zorv {

// A text's byte length divided by 4, rounded up, at least 1; saturates at the largest u32.
inline std::uint32_t estimate_text_tokens(std::string_view text) {
  const std::uint64_t quarters = (static_cast<std::uint64_t>(text.size()) + 3) / 4;
  if (quarters == 0) return 1;
  if (quarters > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(quarters);
}

// The text estimate of a JSON string's contents, or of any other value's compact JSON.
inline std::uint32_t estimate_value_tokens(const Json& value) {
  if (value.is_string()) return estimate_text_tokens(value.get_ref<const std::string&>());
  return estimate_text_tokens(compact(value));
}

}  // namespace zorv
