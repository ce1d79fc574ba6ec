#pragma once
// UTF-8 text helpers for the docs tools: lossy decoding of file bytes, white-space trimming and
// prefix cuts that never split a character.

#include <cstddef>
#include <string>
#include <string_view>

namespace zorv::docs {

// A prefix of a text, and whether anything was cut off.
struct TextPrefix {
  std::string text;
  bool truncated = false;
  bool operator==(const TextPrefix&) const = default;
};

// Decodes bytes as UTF-8 incrementally, replacing every maximal invalid subpart (a byte that
// cannot start a sequence, or a sequence broken off early) with U+FFFD. Bytes may arrive in any
// number of pieces; the output is the same as for one piece holding them all.
class Utf8Repair {
 public:
  // Appends the decoded form of `bytes` to `out`, holding back an incomplete final sequence.
  // Stops early, without consuming the rest, once `out` holds at least `cap` bytes.
  void feed(std::string_view bytes, std::string& out, std::size_t cap = std::string::npos);
  // Ends the input: a held incomplete sequence becomes U+FFFD.
  void finish(std::string& out);

 private:
  unsigned char pending_[4] = {};
  std::size_t pending_len_ = 0;
  std::size_t needed_ = 0;
};

// `bytes` decoded with invalid sequences replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

// Unicode White_Space.
bool is_unicode_space(char32_t code_point);

// `text` without Unicode white space at its start, its end, or both.
std::string_view trim_space_start(std::string_view text);
std::string_view trim_space_end(std::string_view text);
std::string_view trim_space(std::string_view text);

// True when `text` begins with a Unicode white-space character.
bool starts_with_space(std::string_view text);

// `text` with the ASCII letters lower-cased and every other byte unchanged.
std::string ascii_lower(std::string_view text);

// The longest prefix of `text` that is at most `limit` bytes and ends on a character boundary;
// `truncated` tells whether anything was cut.
TextPrefix truncate_utf8_prefix(std::string_view text, std::size_t limit);

}  // namespace zorv::docs
