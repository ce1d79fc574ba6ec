#pragma once
// docs_search's matching over one document's bytes: a substring search that folds ASCII case
// only, and the line rule applied to a whole document at once.
//
// The rule is stated line by line: split the UTF-8-repaired text at line feeds (a
// carriage return right before a line feed dropped, no empty last line after a final line feed),
// lower-case the ASCII letters of each line, and keep the lines that contain the lower-cased
// needle. Here the document is searched once for the needle; a match is mapped to its line only
// when there is one, by counting line feeds since the previous match. The result is the same.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace zorv::docs {

namespace detail {

// The ways `AsciiFoldedFinder` can scan. `Portable` uses only the C library; the others are
// x86-64 vector code and are offered only where the processor has them.
enum class FindKernel { Portable, Sse2, Avx2 };

// The kernels this processor can run, the best last.
std::vector<FindKernel> available_kernels();

}  // namespace detail

// Finds a needle in bytes where ASCII letters match regardless of case and every other byte must
// be equal. The scan looks for the needle's two rarest bytes (by a fixed table of byte
// frequencies in English prose and Markdown) at their distance in the needle, in both cases at
// once, many positions per step, and compares the whole needle only where both are found.
class AsciiFoldedFinder {
 public:
  // `needle` may hold any bytes; it is kept with its ASCII letters lower-cased.
  explicit AsciiFoldedFinder(std::string_view needle);
  AsciiFoldedFinder(std::string_view needle, detail::FindKernel kernel);

  // The needle, ASCII-lower-cased.
  const std::string& needle() const { return needle_; }

  // The first position at or after `from` where the needle occurs in `haystack`, or npos. An
  // empty needle occurs at every position up to and including the end.
  std::size_t find(std::string_view haystack, std::size_t from = 0) const;

 private:
  std::string needle_;
  detail::FindKernel kernel_;
  // The two positions of the needle that the scan looks for (equal for a one-byte needle), and
  // for each the lower-case byte and the bit that folds its case (0x20 for a letter, else 0).
  std::size_t first_ = 0;
  std::size_t second_ = 0;
  unsigned char first_byte_ = 0;
  unsigned char first_fold_ = 0;
  unsigned char second_byte_ = 0;
  unsigned char second_fold_ = 0;

  bool matches_at(const char* at) const;
  std::size_t find_portable(const char* data, std::size_t size, std::size_t from) const;
  std::size_t find_sse2(const char* data, std::size_t size, std::size_t from) const;
  std::size_t find_avx2(const char* data, std::size_t size, std::size_t from) const;
};

// How many times `byte` occurs in `text`.
std::size_t count_byte(std::string_view text, char byte);

// The snippet docs_search shows for a line: the line with invalid UTF-8 replaced by U+FFFD and
// white space trimmed from both ends.
std::string search_snippet(std::string_view line);

// docs_search's line rule over whole documents. Documents come as their raw bytes (at most the
// byte limit, not repaired); the rule is applied to their repaired text. For a needle that is
// valid UTF-8 and holds no U+FFFD, matching the raw bytes is the same as matching the repaired
// text: such a needle begins with a byte that is not a continuation byte, so the repair is at a
// character boundary where a raw match begins and copies the needle's characters unchanged, and
// every character the repair copies unchanged is the same bytes in both. Any other needle (one
// that could match a U+FFFD that the repair puts in) is matched against the repaired text, made
// in a buffer the searcher keeps.
class LineSearcher {
 public:
  explicit LineSearcher(std::string_view needle);

  const AsciiFoldedFinder& finder() const { return finder_; }

  // Calls `on_match(number, line)` for each line of the document that holds the needle, in
  // order, until `on_match` returns false: `number` counts from 1, `line` is the line without its
  // line break (raw bytes, or repaired text; `search_snippet` gives its snippet either way). The
  // line views stay valid until the next call of `search`.
  template <class OnMatch>
  void search(std::string_view bytes, OnMatch&& on_match);

 private:
  AsciiFoldedFinder finder_;
  bool repair_ = false;
  std::string repaired_;
};

// Calls `on_match(number, line)` for each line of `text` (split as `split_lines` splits) whose
// ASCII-lower-cased form contains the finder's needle, in order, until `on_match` returns false.
template <class OnMatch>
void for_each_matching_line(std::string_view text, const AsciiFoldedFinder& finder, OnMatch&& on_match) {
  const std::string& needle = finder.needle();
  // No line holds a line feed.
  if (needle.find('\n') != std::string::npos) return;
  std::uint64_t number = 1;
  std::size_t line_start = 0;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = finder.find(text, from);
    // Only an empty needle is found at the end, where a line starts: there is no line there (an
    // empty text has none, and a final line feed does not start one).
    if (at == std::string_view::npos || at == text.size()) return;
    const std::size_t breaks = count_byte(text.substr(line_start, at - line_start), '\n');
    if (breaks != 0) {
      number += breaks;
      const void* last_break = ::memrchr(text.data() + line_start, '\n', at - line_start);
      line_start = static_cast<std::size_t>(static_cast<const char*>(last_break) - text.data()) + 1;
    }
    const void* next_break = std::memchr(text.data() + at, '\n', text.size() - at);
    const std::size_t end = next_break == nullptr
                                ? text.size()
                                : static_cast<std::size_t>(static_cast<const char*>(next_break) - text.data());
    std::size_t content_end = end;
    if (next_break != nullptr && end > line_start && text[end - 1] == '\r') --content_end;
    if (at + needle.size() > content_end) {
      // The match takes in the carriage return that the line loses before its line feed.
      from = at + 1;
      continue;
    }
    if (!on_match(number, text.substr(line_start, content_end - line_start))) return;
    if (next_break == nullptr) return;
    line_start = from = end + 1;
    ++number;
  }
}

template <class OnMatch>
void LineSearcher::search(std::string_view bytes, OnMatch&& on_match) {
  if (!repair_) {
    for_each_matching_line(bytes, finder_, on_match);
    return;
  }
  repaired_.clear();
  Utf8Repair repair;
  repair.feed(bytes, repaired_);
  repair.finish(repaired_);
  for_each_matching_line(repaired_, finder_, on_match);
}

}  // namespace zorv::docs
