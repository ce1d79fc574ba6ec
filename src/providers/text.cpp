#include "providers/text.hpp"

#include <cstddef>
#include <cstdint>

namespace zorv::providers {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct LeadByte {
  std::size_t continuation = 0;   // bytes that follow the lead
  std::uint8_t second_low = 0x80;  // range allowed for the byte after the lead
  std::uint8_t second_high = 0xBF;
};

// The shape of the sequence a byte starts, or nothing for a byte that starts none.
bool classify(std::uint8_t b, LeadByte& lead) {
  if (b >= 0xC2 && b <= 0xDF) {
    lead = {1, 0x80, 0xBF};
  } else if (b == 0xE0) {
    lead = {2, 0xA0, 0xBF};
  } else if (b == 0xED) {
    lead = {2, 0x80, 0x9F};  // no surrogates
  } else if (b >= 0xE1 && b <= 0xEF) {
    lead = {2, 0x80, 0xBF};
  } else if (b == 0xF0) {
    lead = {3, 0x90, 0xBF};
  } else if (b >= 0xF1 && b <= 0xF3) {
    lead = {3, 0x80, 0xBF};
  } else if (b == 0xF4) {
    lead = {3, 0x80, 0x8F};  // nothing above U+10FFFF
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    if (b < 0x80) {
      // Runs of ASCII are the common case: copy them in one go.
      std::size_t end = i + 1;
      while (end < n && static_cast<std::uint8_t>(bytes[end]) < 0x80) ++end;
      out.append(bytes.substr(i, end - i));
      i = end;
      continue;
    }
    LeadByte lead;
    if (!classify(b, lead)) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool complete = true;
    for (std::size_t k = 0; k < lead.continuation; ++k, ++j) {
      if (j >= n) {
        complete = false;
        break;
      }
      const auto c = static_cast<std::uint8_t>(bytes[j]);
      const std::uint8_t low = k == 0 ? lead.second_low : 0x80;
      const std::uint8_t high = k == 0 ? lead.second_high : 0xBF;
      if (c < low || c > high) {
        complete = false;
        break;
      }
    }
    if (complete) {
      out.append(bytes.substr(i, j - i));
    } else {
      out.append(kReplacement);
    }
    i = j;
  }
  return out;
}

std::string_view trim_ascii_space(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string redact(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  constexpr std::string_view kMark = "[redacted]";
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMark.size())) {
    text.replace(at, secret.size(), kMark);
  }
  return text;
}

}  // namespace zorv::providers
