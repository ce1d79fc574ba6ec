#include "base/text.hpp"

#include <algorithm>

namespace zorv {

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the sequence a lead byte starts, or 0 when the byte cannot start one.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether `byte` may follow `lead` as the second byte of its sequence. The narrowed ranges
// exclude overlong forms, surrogates and code points above U+10FFFF.
bool valid_second(unsigned char lead, unsigned char byte) {
  switch (lead) {
    case 0xE0: return byte >= 0xA0 && byte <= 0xBF;
    case 0xED: return byte >= 0x80 && byte <= 0x9F;
    case 0xF0: return byte >= 0x90 && byte <= 0xBF;
    case 0xF4: return byte >= 0x80 && byte <= 0x8F;
    default: return is_continuation(byte);
  }
}

}  // namespace

// ---- UTF-8 ----

Utf8Char decode_utf8_at(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  const std::size_t length = sequence_length(lead);
  if (length == 1) return {lead, 1};
  if (length == 0) return {std::nullopt, 1};
  char32_t code_point = lead & (0xFF >> (length + 1));
  for (std::size_t index = 1; index < length; ++index) {
    if (pos + index >= text.size()) return {std::nullopt, index};
    const auto byte = static_cast<unsigned char>(text[pos + index]);
    const bool ok = index == 1 ? valid_second(lead, byte) : is_continuation(byte);
    if (!ok) return {std::nullopt, index};
    code_point = (code_point << 6) | (byte & 0x3F);
  }
  return {code_point, length};
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
  const Utf8Char decoded = decode_utf8_at(text, pos);
  return decoded.code_point ? decoded.length : 0;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t length = utf8_sequence_length(text, pos);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

void Utf8Repair::feed(std::string_view bytes, std::string& out, std::size_t cap) {
  std::size_t at = 0;
  while (at < bytes.size() && out.size() < cap) {
    const auto byte = static_cast<unsigned char>(bytes[at]);
    if (pending_len_ == 0) {
      if (byte < 0x80) {
        // A run of ASCII goes out in one piece.
        std::size_t end = at + 1;
        while (end < bytes.size() && static_cast<unsigned char>(bytes[end]) < 0x80) ++end;
        if (cap != std::string::npos) end = std::min(end, at + (cap - out.size()));
        out.append(bytes.substr(at, end - at));
        at = end;
        continue;
      }
      const std::size_t length = sequence_length(byte);
      if (length == 0) {
        out.append(kReplacementCharacter);
      } else {
        pending_[0] = byte;
        pending_len_ = 1;
        needed_ = length;
      }
      ++at;
      continue;
    }
    const bool ok = pending_len_ == 1 ? valid_second(pending_[0], byte) : is_continuation(byte);
    if (!ok) {
      // The broken-off sequence is one replacement; the byte is looked at again on its own.
      out.append(kReplacementCharacter);
      pending_len_ = 0;
      continue;
    }
    pending_[pending_len_++] = byte;
    ++at;
    if (pending_len_ == needed_) {
      out.append(reinterpret_cast<const char*>(pending_), pending_len_);
      pending_len_ = 0;
    }
  }
}

void Utf8Repair::finish(std::string& out) {
  if (pending_len_ > 0) out.append(kReplacementCharacter);
  pending_len_ = 0;
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  Utf8Repair repair;
  repair.feed(bytes, out);
  repair.finish(out);
  return out;
}

// ---- white space ----

std::string_view trim_ascii_space(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_space_start(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const Utf8Char decoded = decode_utf8_at(text, at);
    if (!decoded.code_point || !is_unicode_space(*decoded.code_point)) break;
    at += decoded.length;
  }
  return text.substr(at);
}

std::string_view trim_space_end(std::string_view text) {
  // Walks forward so that invalid bytes are never mistaken for part of a character.
  std::size_t keep = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const Utf8Char decoded = decode_utf8_at(text, at);
    at += decoded.length;
    if (!decoded.code_point || !is_unicode_space(*decoded.code_point)) keep = at;
  }
  return text.substr(0, keep);
}

std::string_view trim_space(std::string_view text) { return trim_space_end(trim_space_start(text)); }

bool starts_with_space(std::string_view text) {
  if (text.empty()) return false;
  const Utf8Char decoded = decode_utf8_at(text, 0);
  return decoded.code_point && is_unicode_space(*decoded.code_point);
}

// ---- lines and case ----

std::optional<std::string_view> LineCursor::next() {
  if (at_ >= text_.size()) return std::nullopt;
  std::size_t end = text_.find('\n', at_);
  const bool terminated = end != std::string_view::npos;
  if (!terminated) end = text_.size();
  std::string_view line = text_.substr(at_, end - at_);
  at_ = end + 1;
  const bool drop_cr = terminated || final_cr_ == FinalCarriageReturn::Dropped;
  if (drop_cr && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::vector<std::string_view> split_lines(std::string_view text, FinalCarriageReturn final_cr) {
  std::vector<std::string_view> lines;
  LineCursor cursor(text, final_cr);
  while (const std::optional<std::string_view> line = cursor.next()) lines.push_back(*line);
  return lines;
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

TextPrefix truncate_utf8_prefix(std::string_view text, std::size_t limit) {
  if (limit >= text.size()) return {std::string(text), false};
  std::size_t cut = limit;
  // Steps back over continuation bytes to the start of the character the limit falls in.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return {std::string(text.substr(0, cut)), true};
}

// ---- Secrets ----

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

}  // namespace zorv
