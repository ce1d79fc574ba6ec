#pragma once
// Text helpers of the provider: lossy UTF-8 decoding and ASCII white space.

#include <string>
#include <string_view>

namespace zorv::providers {

// `bytes` as UTF-8, each maximal invalid subpart (a byte that cannot start a sequence, or a
// sequence broken off early) replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Space, tab, line feed, vertical tab, form feed and carriage return.
constexpr bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// `text` without white space at either end.
std::string_view trim_ascii_space(std::string_view text);

// `text` with every occurrence of `secret` replaced by "[redacted]"; unchanged for an empty secret.
std::string redact(std::string text, std::string_view secret);

}  // namespace zorv::providers
