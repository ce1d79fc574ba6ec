/*
 * Renders text as an escaped, double-quoted literal and a double as fixed-point text with a set
 * number of decimals, without locale or formatting libraries.
 */
#include "base/literal.hpp"

#include <charconv>
#include <system_error>

namespace zorv {

std::string quote_literal(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '"';
  for (const char ch : text) {
    switch (ch) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      case '\0': quoted += "\\0"; break;
      default: {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x20 || byte == 0x7f) {
          quoted += "\\u{";
          if (byte >= 0x10) quoted += kHex[byte >> 4];
          quoted += kHex[byte & 0xf];
          quoted += '}';
        } else {
          quoted += ch;
        }
      }
    }
  }
  quoted += '"';
  return quoted;
}

std::string format_fixed(double value, int decimals) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  // A value whose fixed form does not fit the 64-byte buffer makes to_chars report an error, and
  // "nan" is returned.
  if (ec != std::errc{}) return "nan";
  return std::string(buffer, end);
}

}  // namespace zorv
