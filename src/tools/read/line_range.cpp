#include "tools/read/line_range.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include "base/text.hpp"
#include "tools/confinement/doc_files.hpp"
#include "tools/confinement/path_text.hpp"
#include "tools/table/args.hpp"

namespace zorv::docs {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunkBytes = 256 * 1024;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Streams a file's bytes, counting its lines and keeping the decoded text of the lines numbered
// `first` to `last` joined by line feeds, of which only the first `cap` bytes or so.
//
// Lines end at line feeds; a carriage return right before a line feed is dropped; a final line
// feed does not start another line. A line feed never occurs inside a UTF-8 sequence, so
// decoding each line on its own gives the same text as decoding the whole file first.
class LineWindow {
 public:
  LineWindow(std::uint64_t first, std::uint64_t last, std::size_t cap) : first_(first), last_(last), cap_(cap) {}

  void feed(std::string_view chunk) {
    std::size_t at = 0;
    while (at < chunk.size()) {
      const std::uint64_t number = completed_ + 1;
      const bool selected = number >= first_ && number <= last_;
      const void* found = std::memchr(chunk.data() + at, '\n', chunk.size() - at);
      const std::size_t end =
          found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data()) : chunk.size();
      if (selected) take(chunk.substr(at, end - at), found != nullptr);
      if (end > at) line_open_ = true;
      if (found == nullptr) break;
      if (selected) {
        held_cr_ = false;  // it stood right before the line feed
        if (content_.size() < cap_) repair_.finish(content_);
      }
      ++completed_;
      line_open_ = false;
      began_ = false;
      at = end + 1;
    }
  }

  void finish() {
    if (held_cr_) put("\r");  // the last line has no line feed, so its carriage return stays
    held_cr_ = false;
    if (began_ && content_.size() < cap_) repair_.finish(content_);
    if (line_open_) ++completed_;
    line_open_ = false;
  }

  std::string& content() { return content_; }
  std::uint64_t selected() const { return selected_; }
  std::uint64_t total_lines() const { return completed_; }

 private:
  // A piece of a selected line, up to its line feed when `terminated`.
  void take(std::string_view piece, bool terminated) {
    if (!began_) {
      if (selected_ > 0 && content_.size() < cap_) content_ += '\n';
      ++selected_;
      began_ = true;
    }
    if (piece.empty()) return;
    if (held_cr_) put("\r");  // more of the line follows, so it was not a line ending
    held_cr_ = false;
    if (piece.back() == '\r') {
      piece.remove_suffix(1);
      // Whether this one ends the line is known only once the next byte arrives.
      held_cr_ = !terminated;
    }
    put(piece);
  }

  void put(std::string_view bytes) {
    if (content_.size() < cap_) repair_.feed(bytes, content_, cap_);
  }

  std::uint64_t first_;
  std::uint64_t last_;
  std::size_t cap_;
  std::string content_;
  Utf8Repair repair_;
  std::uint64_t completed_ = 0;
  std::uint64_t selected_ = 0;
  bool line_open_ = false;  // the current line has at least one byte
  bool began_ = false;      // the current line has been counted as selected
  bool held_cr_ = false;    // a carriage return ended the last chunk
};

}  // namespace

Result<Json> read_range_document(const DocsRoot& docs_root, std::string_view rel_text, std::uint64_t start_line,
                                 std::optional<std::uint64_t> end_line, std::uint64_t max_lines,
                                 std::uint64_t max_bytes) {
  if (start_line == 0) return fail("start_line must be at least 1");
  if (end_line && *end_line < start_line) return fail("end_line must be >= start_line");
  auto path = docs_root.resolve_existing(rel_text);
  if (!path) return std::unexpected(std::move(path.error()));
  const OpenedRoot root = docs_root.open();
  const auto status = root.stat_beneath(*path);
  if (!status || !S_ISREG(status->st_mode)) return fail("docs_read_range path must be a file");
  auto rel = docs_root.rel_path(*path);
  if (!rel) return std::unexpected(std::move(rel.error()));

  const std::uint64_t window_end = saturating_add(start_line, max_lines) - 1;
  const std::uint64_t requested_end = end_line.value_or(window_end);
  const std::uint64_t capped_end = std::min(requested_end, window_end);

  auto fd = open_regular_file(root, *path);
  if (!fd) return std::unexpected(std::move(fd.error()).context("reading " + display_path(*path)));
  // One byte past the limit tells whether the content is longer.
  const std::size_t cap =
      static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, std::numeric_limits<std::size_t>::max() - 1) + 1);
  LineWindow window{start_line, capped_end, cap};
  const auto buffer = std::make_unique<char[]>(kChunkBytes);
  for (;;) {
    const ssize_t got = ::read(fd->get(), buffer.get(), kChunkBytes);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error{os_error_text(errno)}.context("reading " + display_path(*path)));
    }
    if (got == 0) break;
    window.feed(std::string_view{buffer.get(), static_cast<std::size_t>(got)});
  }
  window.finish();

  const std::uint64_t total_lines = window.total_lines();
  const bool line_truncated = capped_end < requested_end || (!end_line && capped_end < total_lines);
  const std::uint64_t last_selected = start_line + window.selected() - 1;
  TextPrefix content =
      truncate_utf8_prefix(window.content(), static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, cap - 1)));

  Json document = Json::object();
  document["bytes_returned"] = content.text.size();
  document["content"] = std::move(content.text);
  document["end_line"] = last_selected;
  document["is_index"] = is_ai_index(*rel);
  document["path"] = std::move(*rel);
  document["start_line"] = start_line;
  document["total_lines"] = total_lines;
  document["truncated"] = line_truncated || content.truncated;
  return document;
}

Result<Json> read_range_impl(const DocsRoot& root, Json args) {
  const auto path = text_arg(args, read_range_args::kPath.name);
  if (!path) return fail("docs_read_range requires string `path`");
  const auto start_line = count_arg(args, read_range_args::kStartLine.name);
  if (!start_line) return fail("docs_read_range requires integer `start_line`");
  const auto end_line = count_arg(args, read_range_args::kEndLine.name);
  const std::uint64_t max_lines = bounded_count(args, read_range_args::kMaxLines);
  const std::uint64_t max_bytes = bounded_count(args, read_range_args::kMaxBytes);
  return read_range_document(root, *path, *start_line, end_line, max_lines, max_bytes);
}

Result<Json> read_range_many_impl(const DocsRoot& root, Json args) {
  const Json* ranges = list_arg(args, read_range_many_args::kRanges.name);
  if (ranges == nullptr) return fail("docs_read_range_many requires array `ranges`");
  if (ranges->empty()) return fail("docs_read_range_many ranges cannot be empty");
  const std::uint64_t max_ranges = bounded_count(args, read_range_many_args::kMaxRanges);
  const std::uint64_t max_bytes = bounded_count(args, read_range_many_args::kMaxBytesPerRange);

  Json documents = Json::array();
  Json errors = Json::array();
  const std::size_t count = std::min<std::size_t>(ranges->size(), static_cast<std::size_t>(max_ranges));
  for (std::size_t index = 0; index < count; ++index) {
    const Json& range = (*ranges)[index];
    if (!range.is_object()) {
      errors.push_back(Json{{"error", "range must be an object"}, {"range", range}});
      continue;
    }
    const auto path = text_arg(range, read_range_many_args::kPath.name);
    if (!path) {
      errors.push_back(Json{{"error", "range path must be a string"}, {"range", range}});
      continue;
    }
    const auto start_line = count_arg(range, read_range_many_args::kStartLine.name);
    if (!start_line) {
      errors.push_back(Json{{"error", "start_line must be an integer"}, {"path", *path}});
      continue;
    }
    const auto end_line = count_arg(range, read_range_many_args::kEndLine.name);
    const std::uint64_t max_lines = bounded_count(range, read_range_many_args::kMaxLines);
    auto document = read_range_document(root, *path, *start_line, end_line, max_lines, max_bytes);
    if (document) {
      documents.push_back(std::move(*document));
    } else {
      errors.push_back(Json{{"error", document.error().message()}, {"path", *path}});
    }
  }
  const bool truncated = ranges->size() > max_ranges;
  return Json{{"documents", std::move(documents)}, {"errors", std::move(errors)}, {"truncated", truncated}};
}

}  // namespace zorv::docs
