#include "tools/utf8.hpp"

namespace zorv::docs {

TextPrefix truncate_utf8_prefix(std::string_view text, std::size_t limit) {
  if (limit >= text.size()) return {std::string(text), false};
  std::size_t cut = limit;
  // Steps back over continuation bytes to the start of the character the limit falls in.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return {std::string(text.substr(0, cut)), true};
}

}  // namespace zorv::docs
