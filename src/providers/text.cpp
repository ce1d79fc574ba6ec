#include "providers/text.hpp"

#include <string_view>

namespace zorv::providers {

namespace {

// A key shorter than this is a placeholder (the "local" a local server is given), not a secret:
// blotting it out would only mangle the words that hold it ("localhost").
constexpr std::size_t kShortestSecret = 8;
constexpr std::string_view kMark = "[redacted]";

// Letters, digits and the bytes of non-ASCII characters: what a word goes on with.
bool in_word(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || byte >= 0x80;
}

}  // namespace

std::string redact(std::string text, std::string_view secret) {
  if (secret.size() < kShortestSecret) return text;
  const std::string_view original = text;
  std::string out;
  std::size_t copied = 0;
  std::size_t at = original.find(secret);
  while (at != std::string_view::npos) {
    // Copies of the key back to back stand as one token.
    std::size_t end = at + secret.size();
    std::size_t copies = 1;
    for (; original.substr(end).starts_with(secret); end += secret.size()) ++copies;
    const bool starts_token = at == 0 || !(in_word(original[at - 1]) && in_word(secret.front()));
    const bool ends_token = end == original.size() || !(in_word(secret.back()) && in_word(original[end]));
    if (starts_token && ends_token) {
      out.append(original.substr(copied, at - copied));
      for (; copies > 0; --copies) out.append(kMark);
      copied = end;
      at = original.find(secret, end);
    } else {
      at = original.find(secret, at + 1);
    }
  }
  if (copied == 0) return text;
  out.append(original.substr(copied));
  return out;
}

}  // namespace zorv::providers
