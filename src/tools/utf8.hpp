#pragma once
// UTF-8 prefix cuts for the docs tools, beside the shared text toolkit they are used with.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace zorv::docs {

// A prefix of a text, and whether anything was cut off.
struct TextPrefix {
  std::string text;
  bool truncated = false;
  bool operator==(const TextPrefix&) const = default;
};

// The longest prefix of `text` that is at most `limit` bytes and ends on a character boundary;
// `truncated` tells whether anything was cut.
TextPrefix truncate_utf8_prefix(std::string_view text, std::size_t limit);

}  // namespace zorv::docs
