#pragma once
// The text toolkit every library shares: UTF-8 validation and lossy decoding, white-space
// trimming (ASCII and Unicode), line splitting and ASCII case folding. Pure; it depends on
// nothing but the standard library.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv {

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// ---- UTF-8 ----

// The character that starts at `text[pos]`: its code point, or nothing when no well-formed
// sequence starts there (a stray continuation byte, an overlong form, a surrogate, a value past
// U+10FFFF, or a sequence cut short). `length` is the bytes the character takes, or for an
// invalid sequence its maximal invalid subpart (at least 1). `pos` must be inside `text`.
struct Utf8Char {
  std::optional<char32_t> code_point;
  std::size_t length = 1;
};
Utf8Char decode_utf8_at(std::string_view text, std::size_t pos);

// Length of the well-formed UTF-8 sequence that starts at `text[pos]`, or 0 when none does.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

// Whether all of `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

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

// `bytes` as UTF-8, each maximal invalid subpart replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

// ---- white space ----

// Space, tab, line feed, vertical tab, form feed and carriage return.
constexpr bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// `text` without ASCII white space at either end.
std::string_view trim_ascii_space(std::string_view text);

// Unicode White_Space.
bool is_unicode_space(char32_t code_point);

// `text` without Unicode white space at its start, its end, or both. Invalid bytes are never
// white space.
std::string_view trim_space_start(std::string_view text);
std::string_view trim_space_end(std::string_view text);
std::string_view trim_space(std::string_view text);

// True when `text` begins with a Unicode white-space character.
bool starts_with_space(std::string_view text);

// ---- lines and case ----

// What happens to a carriage return that ends the text without a line feed after it.
enum class FinalCarriageReturn {
  Kept,     // it is part of the last line: only "\r\n" and "\n" end lines
  Dropped,  // it ends the last line too, as a terminal shows it
};

// The lines of `text` one at a time, without their "\n" or "\r\n" ends. A final line end
// starts no empty line; an empty text has no lines.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text, FinalCarriageReturn final_cr = FinalCarriageReturn::Kept)
      : text_(text), final_cr_(final_cr) {}
  // The next line, or nothing after the last.
  std::optional<std::string_view> next();

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  FinalCarriageReturn final_cr_;
};

// All the lines LineCursor gives, at once.
std::vector<std::string_view> split_lines(std::string_view text,
                                          FinalCarriageReturn final_cr = FinalCarriageReturn::Kept);

// `text` with the ASCII letters lower-cased and every other byte unchanged.
std::string ascii_lower(std::string_view text);

// A prefix of a text, and whether anything was cut off.
struct TextPrefix {
  std::string text;
  bool truncated = false;
  bool operator==(const TextPrefix&) const = default;
};

// The longest prefix of `text` that is at most `limit` bytes and ends on a character boundary;
// `truncated` tells whether anything was cut.
TextPrefix truncate_utf8_prefix(std::string_view text, std::size_t limit);

// `text` with `secret` replaced by "[redacted]" wherever it stands as a whole token (no letter or
// digit of a word runs on into it). A secret shorter than eight characters is a placeholder, not a
// secret, and is left alone, as is the empty one.
std::string redact(std::string text, std::string_view secret);

}  // namespace zorv
